#pragma once
// Turns one SSDP datagram into changes of the device cache: the start line gives
// the message kind, the header list is matched against the templates of the
// message classes, and the first class that matches acts on it.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <netinet/in.h>

namespace upnp {

class SSDPDB;
class SSDPMessage;

// One header; both views point into the datagram (or into constant text for a
// template) and are never copied.
struct SSDPHeader {
    std::string_view name;
    std::string_view value;
};

using SSDPHeaderList = std::vector<SSDPHeader>;

// The parts of a USN, each a view into the USN value.
struct SSDPParsedUSN {
    std::string_view uuid, urn, domain, type, version;
    bool isdevice = false;
    bool isroot = false;
    bool isservice = false;
};

class SSDPParser {
public:
    enum Kind { None = 0, Notify = 1, MSearch = 2, Response = 3 };

    explicit SSDPParser(SSDPDB* db);
    ~SSDPParser();
    SSDPParser(const SSDPParser&) = delete;
    SSDPParser& operator=(const SSDPParser&) = delete;

    int ReInit();
    // Parses one datagram and lets the matching message act on it; 0 when
    // nothing matched, else the message's result. The headers stay valid (as
    // views into `data`) until the next ReInit.
    int Parse(const sockaddr_in* sender, const char* data, std::size_t length);

    // Length of the line at the start of `text` (without its CR LF or bare LF),
    // with the start and size of the rest; -1 when no complete line is there.
    static int ReadLine(std::string_view text, std::string_view* rest);

    int GetKind() const { return mKind; }
    const SSDPHeaderList& GetHeaders() const { return mHeaders; }

private:
    int mKind = None;
    SSDPHeaderList mHeaders;
    std::vector<std::unique_ptr<SSDPMessage>> mMessages;
    SSDPDB* mDB;
};

// 0 and the value of the first header named `name` (any letter case); -1 when absent.
int SSDPHeaderLookup(const SSDPHeaderList& headers, std::string_view name, std::string_view* value);

// 0, or -1 (empty, no usable ":"), -2 (no "uuid" start or no "::"), -3 (fewer
// than four ":" after the pair), -4 (no "urn"), -5 (neither device nor service).
int ParseUSN(std::string_view usn, SSDPParsedUSN* parsed);

// The max-age in seconds (saturated at INT_MAX), or -1 when the value is not a
// "max-age" directive.
int ParseCacheControl(std::string_view value);

}  // namespace upnp
