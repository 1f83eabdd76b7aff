#include "upnp/eventserver/BasicHTTPRequest.h"

#include "upnp/ssdp/SSDPText.h"
#include "platform/core/Text.h"

namespace upnp {

BasicHTTPRequest::BasicHTTPRequest(std::string peerIP, std::uint16_t peerPort)
    : mPeerPort(peerPort), mPeerIP(std::move(peerIP)) {}

namespace {

// Offset just past the empty line that ends the head, or npos. Lines end in
// CR LF or a bare LF (RFC 9112, 2.2 allows a recipient to accept the latter).
// The scan resumes at *lineStart, the start of the first line not yet seen
// whole, and leaves it there: a head that trickles in a byte at a time is
// read once, not once per byte.
std::size_t headEnd(std::string_view text, std::size_t* lineStart) {
    while (true) {
        const auto lf = text.find('\n', *lineStart);
        if (lf == std::string_view::npos) return std::string_view::npos;
        std::size_t length = lf - *lineStart;
        if (length > 0 && text[lf - 1] == '\r') --length;
        if (length == 0 && *lineStart > 0) return lf + 1;
        *lineStart = lf + 1;
    }
}

std::string_view trim(std::string_view text) { return platform::TrimBlanks(text); }

}  // namespace

int BasicHTTPRequest::ParseHeader(std::string_view head) {
    mHeaders.clear();
    mContentLength = -1;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < head.size()) {
        auto lf = head.find('\n', lineStart);
        if (lf == std::string_view::npos) lf = head.size();
        std::string_view line = head.substr(lineStart, lf - lineStart);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lineStart = lf + 1;
        if (line.empty()) {
            if (first) continue;  // stray empty lines before a request (RFC 9112, 2.2)
            break;
        }
        if (first) {
            first = false;
            const auto space1 = line.find(' ');
            if (space1 == std::string_view::npos) return kMalformed;
            const auto space2 = line.find(' ', space1 + 1);
            if (space2 == std::string_view::npos) return kMalformed;
            mMethod = std::string(line.substr(0, space1));
            mPath = std::string(line.substr(space1 + 1, space2 - space1 - 1));
            mVersion = std::string(trim(line.substr(space2 + 1)));
            if (mMethod.empty() || mPath.empty()) return kMalformed;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;  // not a header field
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (CaseCompare(name, "CONTENT-LENGTH") == 0) {
            // Digits only (RFC 9112, 6.3): anything else cannot frame the body.
            if (value.empty() || value.size() > 9) return value.empty() ? kMalformed : kTooLarge;
            int length = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return kMalformed;
                length = length * 10 + (c - '0');
            }
            if (mContentLength >= 0 && mContentLength != length) return kMalformed;
            mContentLength = length;
        }
        mHeaders[std::string(name)] = std::string(value);
    }
    if (first) return kMalformed;
    return static_cast<int>(head.size());
}

int BasicHTTPRequest::AddData(const char* bytes, int count) {
    if (count < 0) return kMalformed;
    if (mBuffer.size() + static_cast<std::size_t>(count) > kMaxRequestSize) return kTooLarge;
    mBuffer.append(bytes, static_cast<std::size_t>(count));
    if (mHeadPending) {
        const auto end = headEnd(mBuffer, &mHeadScanned);
        if (end == std::string::npos) return 1;
        const int parsed = ParseHeader(std::string_view(mBuffer).substr(0, end));
        if (parsed < 0) return parsed;
        mHeadPending = false;
        mHeadLength = parsed;
        if (mContentLength > 0 && static_cast<std::size_t>(mHeadLength) + mContentLength > kMaxRequestSize)
            return kTooLarge;
    }
    const int body = mContentLength > 0 ? mContentLength : 0;
    const int filled = static_cast<int>(mBuffer.size());
    if (mHeadLength + body > filled) return mHeadLength + body - filled;
    mBodyLength = body;
    return 0;
}

std::string BasicHTTPRequest::TakeRemainder() {
    if (mHeadPending) return {};
    const std::size_t end = static_cast<std::size_t>(mHeadLength) + static_cast<std::size_t>(mBodyLength);
    if (end >= mBuffer.size()) return {};
    std::string rest = mBuffer.substr(end);
    mBuffer.resize(end);
    return rest;
}

}  // namespace upnp
