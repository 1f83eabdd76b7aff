/*
 * Reads one SSDP datagram line by line into a list of header views, then hands the list to the
 * message classes. The first complete line fixes the kind, every later line until an empty one
 * becomes a header, and each message whose kind and template match gets Process. ReInit must run
 * between datagrams, because both mKind and mHeaders persist across Parse calls. The free
 * functions look up a header, split a USN into views and read a CACHE-CONTROL max-age.
 */
#include "upnp/ssdp/SSDPParser.h"

#include <climits>

#include "upnp/ssdp/SSDPMessage.h"
#include "upnp/ssdp/SSDPText.h"

namespace upnp {

// The messages are tried in this order during Parse; all of them share the parser's cache pointer.
SSDPParser::SSDPParser(SSDPDB* db) : mDB(db) {
    mMessages.push_back(std::make_unique<SSDPNotifyAlive>());
    mMessages.push_back(std::make_unique<SSDPNotifyBye>());
    mMessages.push_back(std::make_unique<SSDPNotifyUpdate>());
    mMessages.push_back(std::make_unique<SSDPSearchReq>());
    mMessages.push_back(std::make_unique<SSDPSearchResp>());
    for (auto& message : mMessages) message->SetDB(db);
}

SSDPParser::~SSDPParser() = default;

// Without this, a second datagram's start line would be read as a header, because mKind is still
// set, and the old headers would stay in the list.
int SSDPParser::ReInit() {
    mHeaders.clear();
    for (auto& message : mMessages) message->ReInit();
    mKind = None;
    return 0;
}

int SSDPParser::ReadLine(std::string_view text, std::string_view* rest) {
    // Lines end in CR LF (HTTP/1.1) or, from sloppy stacks, a bare LF. A line
    // that nothing follows is not complete: a datagram's head ends with an
    // empty line, and the empty line itself ends the scan.
    const auto lf = text.find('\n');
    // For "A\r\n": lf is 2 and lf + 1 equals the size 3, so -1 is returned; a last line with
    // nothing after its LF is never read.
    if (lf == std::string_view::npos || lf + 1 >= text.size()) return -1;
    std::size_t length = lf;
    if (length > 0 && text[length - 1] == '\r') --length;
    // An empty line ends the head: -1 is returned and rest is left untouched.
    if (length == 0) return -1;
    *rest = text.substr(lf + 1);
    return static_cast<int>(length);
}

int SSDPParser::Parse(const sockaddr_in* sender, const char* data, std::size_t length) {
    std::string_view text(data, length);
    std::string_view rest;
    int lineLength;
    while ((lineLength = ReadLine(text, &rest)) >= 0) {
        std::string_view line = text.substr(0, static_cast<std::size_t>(lineLength));
        text = rest;
        // An unknown first line makes the whole datagram a no-op that returns 0 with nothing
        // stored.
        if (mKind == None) {
            if (line == "HTTP/1.1 200 OK")
                mKind = Response;
            else if (line == "NOTIFY * HTTP/1.1")
                mKind = Notify;
            else if (line == "M-SEARCH * HTTP/1.1")
                mKind = MSearch;
            else
                return 0;
            continue;
        }
        SSDPHeader header;
        const int colon = FindChar(line, ':');
        // A line without ':' is kept as a header with that name and an empty value.
        if (colon < 0) {
            header.name = line;
        } else {
            header.name = line.substr(0, static_cast<std::size_t>(colon));
            header.value = line.substr(static_cast<std::size_t>(colon) + 1);
        }
        TrimSpaces(header.name);
        TrimSpaces(header.value);
        mHeaders.push_back(header);
    }
    if (mKind == None) return 0;
    // Response is 3 and matches SSDPHTTP's type; Notify 1 and MSearch 2 match their classes in the
    // same way.
    for (auto& message : mMessages) {
        if (message->GetType() != mKind || message->CompareHeaders(mHeaders) != 1) continue;
        const int result = message->Process(sender, mHeaders);
        // A result of 1 lets later matching messages act too; any other result ends the parse with
        // it.
        if (result != 1) return result;
    }
    return 0;
}

int SSDPHeaderLookup(const SSDPHeaderList& headers, std::string_view name, std::string_view* value) {
    for (const auto& header : headers) {
        if (CaseCompare(header.name, name) == 0) {
            *value = header.value;
            return 0;
        }
    }
    return -1;
}

int ParseUSN(std::string_view usn, SSDPParsedUSN* parsed) {
    if (usn.empty()) return -1;
    // The prefix check is case-sensitive, and a value shorter than four characters also fails
    // here.
    if (usn.substr(0, 4) != "uuid") return -2;
    *parsed = SSDPParsedUSN{};
    const int first = FindNthChar(usn, ':', 1);
    // "uuid:" with nothing after the colon is rejected.
    if (first < 0 || static_cast<std::size_t>(first) == usn.size() - 1) return -1;
    // With only one ':', e.g. "uuid:1234", the whole USN is the UUID and no type is set.
    if (FindNthChar(usn, ':', 2) < 0) {
        parsed->uuid = usn;
        return 0;
    }
    // The "::" that separates the device UUID from the type (UDA 1.1, 1.1.2);
    // a UUID itself may hold single colons ("uuid:a:b::...").
    int pair = -1;
    // For "uuid:1234::urn:schemas-upnp-org:device:MediaServer:1" the second ':' is at 9 and the
    // third at 10, so pair is 9 and the UUID is "uuid:1234". If the colons run out with no
    // adjacent pair, -2 is returned.
    for (int n = 2;; ++n) {
        const int here = FindNthChar(usn, ':', n);
        const int next = FindNthChar(usn, ':', n + 1);
        if (here < 0 || next < 0) return -2;
        if (next == here + 1) {
            pair = here;
            break;
        }
    }
    parsed->uuid = usn.substr(0, static_cast<std::size_t>(pair));
    const std::string_view after = usn.substr(static_cast<std::size_t>(pair) + 2);
    if (after.substr(0, 15) == "upnp:rootdevice") {
        parsed->isroot = true;
        parsed->isdevice = true;
        parsed->type = after.substr(0, 15);
        return 0;
    }
    // urn:<domain>:<device|service>:<type>:<version>
    const int c1 = FindNthChar(after, ':', 1);
    const int c2 = FindNthChar(after, ':', 2);
    const int c3 = FindNthChar(after, ':', 3);
    const int c4 = FindNthChar(after, ':', 4);
    // Four colons are needed, and c4 >= 0 also guarantees that c1 through c3 were found. For
    // "urn:schemas-upnp-org:device:MediaServer:1" this gives domain "schemas-upnp-org", kind
    // "device", type "MediaServer" and version "1".
    if (c4 < 0) return -3;
    if (after.substr(0, static_cast<std::size_t>(c1)) != "urn") return -4;
    auto segment = [&](int from, int to) {
        return after.substr(static_cast<std::size_t>(from) + 1, static_cast<std::size_t>(to - from - 1));
    };
    parsed->urn = after;
    parsed->domain = segment(c1, c2);
    const std::string_view kind = segment(c2, c3);
    // Only a prefix is compared, so "devices" would also count as a device.
    if (kind.substr(0, 6) == "device")
        parsed->isdevice = true;
    else if (kind.substr(0, 7) == "service")
        parsed->isservice = true;
    else
        return -5;
    parsed->type = segment(c3, c4);
    parsed->version = after.substr(static_cast<std::size_t>(c4) + 1);
    // Some renderers announce RenderingControl as a device; it is a service.
    if (parsed->type == "RenderingControl") {
        parsed->isdevice = false;
        parsed->isroot = false;
        parsed->isservice = true;
    }
    return 0;
}

int ParseCacheControl(std::string_view value) {
    // The length limit is checked before trimming, so padding counts toward it.
    if (value.size() > 1023) return -1;
    TrimSpaces(value);
    if (value.size() < 7 || CaseCompare(value.substr(0, 7), "max-age") != 0) return -1;
    const int equals = FindChar(value, '=');
    if (equals < 0) return -1;
    std::string_view number = value.substr(static_cast<std::size_t>(equals) + 1);
    while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) number.remove_prefix(1);
    // "max-age=-0" still yields 0, and "max-age=" with no digits also yields 0; digits stop at the
    // first non-digit.
    bool negative = false;
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    // Saturates instead of overflowing: a huge max-age is "a long time", not a
    // negative one.
    long long seconds = 0;
    for (char c : number) {
        if (c < '0' || c > '9') break;
        seconds = seconds * 10 + (c - '0');
        // Clamping after each digit keeps the long long far from overflow: "max-age=99999999999"
        // gives INT_MAX.
        if (seconds > INT_MAX) seconds = INT_MAX;
    }
    if (negative && seconds > 0) return -1;
    return static_cast<int>(seconds);
}

}  // namespace upnp
