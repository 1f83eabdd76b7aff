#pragma once
// HTTP/1.1 message heads (RFC 9112): a strict, bounded parser for request
// heads and a writer for response heads that refuses values which could split
// the message.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Field names are stored in canonical form: each dash-separated word with its
// first letter upper case and the rest lower case ("content-TYPE" ->
// "Content-Type"), so lookups need not fold case.
std::string HTTPCanonicalHeaderName(std::string_view name);

struct HTTPRequestHead {
    std::string method;
    std::string target;  // the request-target as sent ("/a/b?c", "http://h/x", "*")
    int versionMajor = 1;
    int versionMinor = 1;
    // In arrival order; repeated fields are joined with ", " (RFC 9110
    // section 5.3) into the first occurrence.
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of the field with this canonical name, or nullptr.
    const std::string* field(std::string_view canonicalName) const;
};

enum class HTTPHeadParseResult {
    Complete,
    Malformed,       // bad syntax (400)
    TargetTooLong,   // request line over the line limit (414)
    FieldsTooLarge,  // a field line over the line limit, or too many fields (431)
};

struct HTTPHeadLimits {
    std::size_t maxLineBytes = 16 * 1024;
    std::size_t maxFieldCount = 128;
};

// Parses a whole head: the bytes up to and including the empty line that ends
// it (CR LF CR LF). Bare LF line ends, obs-fold continuation lines, blanks
// before a field's colon, control characters and conflicting Content-Length
// fields make it Malformed (RFC 9112 sections 2.2, 5.1, 5.2, 6.3).
HTTPHeadParseResult ParseHTTPRequestHead(std::string_view head, HTTPRequestHead& out,
                                         const HTTPHeadLimits& limits = {});

// True when the text may stand as a field value: no CR, LF, NUL or other
// control character except horizontal tab (RFC 9110 section 5.5).
bool IsValidHTTPFieldValue(std::string_view value);
// True when the text is a token (RFC 9110 section 5.6.2), as a field name must be.
bool IsHTTPToken(std::string_view text);

// The standard reason phrase of a status code ("Not Found"), or "Unknown".
const char* HTTPReasonPhrase(int statusCode);

class HTTPResponseHead {
public:
    explicit HTTPResponseHead(int statusCode);
    int statusCode() const { return _statusCode; }
    // Sets or replaces a field (names compared without regard to case). False,
    // and nothing stored, when the name is not a token or the value holds a
    // character that is not allowed.
    bool setField(std::string_view name, std::string_view value);
    const std::string* field(std::string_view name) const;
    // "HTTP/1.1 <code> <reason>\r\n", the fields, and the empty line.
    std::string serialize() const;

private:
    int _statusCode;
    std::vector<std::pair<std::string, std::string>> _fields;
};

}  // namespace platform
