#pragma once
// One HTTP request collected from the chunks of one connection: the head is
// parsed once it is complete (RFC 9112, 2.1), the body once CONTENT-LENGTH
// bytes are there; bytes beyond it belong to the next request.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace upnp {

class BasicHTTPRequest {
public:
    // Large enough for real LastChange events, which cross 4 KiB and can hold
    // whole DIDL-Lite documents; small enough that a peer cannot exhaust memory.
    static constexpr std::size_t kMaxRequestSize = 256 * 1024;
    static constexpr int kTooLarge = -9;
    static constexpr int kMalformed = -10;

    BasicHTTPRequest(std::string peerIP, std::uint16_t peerPort);

    // 0 complete; a positive count of bytes still missing (1 while the head is
    // incomplete); kTooLarge; kMalformed.
    int AddData(const char* bytes, int count);
    // Splits a complete head; returns its length, or kMalformed.
    int ParseHeader(std::string_view head);
    // Bytes received after the end of this (complete) request.
    std::string TakeRemainder();

    const std::string& method() const { return mMethod; }
    const std::string& path() const { return mPath; }
    const std::string& version() const { return mVersion; }
    const std::map<std::string, std::string>& headers() const { return mHeaders; }
    const char* body() const { return mBuffer.data() + mHeadLength; }
    int bodyLength() const { return mBodyLength; }
    int contentLength() const { return mContentLength; }
    const std::string& peerIP() const { return mPeerIP; }
    std::uint16_t peerPort() const { return mPeerPort; }

private:
    std::string mBuffer;
    bool mHeadPending = true;
    // Where the search for the end of the head resumes with the next chunk.
    std::size_t mHeadScanned = 0;
    std::uint16_t mPeerPort;
    std::string mPeerIP;
    std::string mVersion, mPath, mMethod;
    int mBodyLength = 0;
    int mContentLength = -1;
    int mHeadLength = 0;
    std::map<std::string, std::string> mHeaders;
};

}  // namespace upnp
