/*
 * Parses and checks HTTP/1.1 request heads and builds response heads. ParseHTTPRequestHead takes a
 * whole head ending in an empty line and checks the request line, then each field line, against
 * the token and value rules. It canonicalises field names, merges repeats and stops at the
 * caller's limits; because fields are stored under canonical names, HTTPRequestHead::field expects
 * one. HTTPResponseHead keeps its fields in the order first set, matches names ignoring case and
 * writes them after a status line.
 */
#include "platform/net/HTTPMessage.h"

#include <strings.h>

#include "platform/core/Text.h"

namespace platform {
namespace {

// Tests for the characters allowed in a method or field name: digits, letters and a fixed set of
// punctuation. OR-ing 0x20 folds ASCII upper case onto lower case, so one range test covers both.
bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

using platform::EqualsIgnoringCase;
using platform::TrimBlanks;

// A request-target may hold visible ASCII only (RFC 3986 section 2; RFC 9112
// section 3.2): no blanks, controls or raw bytes above 0x7E.
bool IsValidTarget(std::string_view target) {
    // Besides the byte check, only three forms pass: a target starting with '/', the lone
    // asterisk, and an absolute form containing "://". An authority form such as host:port is
    // refused.
    if (target.empty()) return false;
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return target.front() == '/' || target == "*" || target.find("://") != std::string_view::npos;
}

// Takes exactly one digit on each side of the dot and succeeds only for major version 1, so
// HTTP/1.0 and HTTP/1.1 pass and HTTP/2.0 fails; major and minor are written even then.
bool ParseVersion(std::string_view text, int& major, int& minor) {
    // HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3)
    if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
    if (text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') return false;
    major = text[5] - '0';
    minor = text[7] - '0';
    return major == 1;
}

}  // namespace

// Upper-cases the first letter and each letter after a hyphen and lower-cases the rest, so
// content-LENGTH becomes Content-Length; only ASCII letters change.
std::string HTTPCanonicalHeaderName(std::string_view name) {
    std::string result(name);
    bool upper = true;
    for (char& c : result) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return result;
}

// Compares exactly, so the name must already be canonical; the parser has merged any repeats of a
// field into one entry.
const std::string* HTTPRequestHead::field(std::string_view canonicalName) const {
    for (const auto& entry : fields) {
        if (entry.first == canonicalName) return &entry.second;
    }
    return nullptr;
}

bool IsHTTPToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!IsTokenChar(c)) return false;
    }
    return true;
}

// Allows tab, space, visible ASCII and bytes of 0x80 and above, and refuses the other controls and
// DEL; an empty value passes.
bool IsValidHTTPFieldValue(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

HTTPHeadParseResult ParseHTTPRequestHead(std::string_view head, HTTPRequestHead& out, const HTTPHeadLimits& limits) {
    out = HTTPRequestHead();
    // The head must end in CR LF CR LF. Dropping the last two bytes leaves every line, the request
    // line included, ending in CR LF, which the loop's search for the line end relies on.
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return HTTPHeadParseResult::Malformed;
    head.remove_suffix(2);  // keep the CR LF of the last line; drop the empty line

    bool requestLine = true;
    while (!head.empty()) {
        std::size_t end = head.find("\r\n");
        if (end == std::string_view::npos) return HTTPHeadParseResult::Malformed;
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        if (line.size() > limits.maxLineBytes) {
            return requestLine ? HTTPHeadParseResult::TargetTooLong : HTTPHeadParseResult::FieldsTooLarge;
        }
        // A lone CR or LF inside a line would let two parsers see different
        // messages (RFC 9112 section 2.2).
        if (line.find_first_of("\r\n") != std::string_view::npos) return HTTPHeadParseResult::Malformed;

        if (requestLine) {
            requestLine = false;
            // request-line = method SP request-target SP HTTP-version
            std::size_t first = line.find(' ');
            if (first == std::string_view::npos) return HTTPHeadParseResult::Malformed;
            std::size_t second = line.find(' ', first + 1);
            // A request line needs exactly two spaces, so a target containing a blank, or a line
            // with only one space, is malformed.
            if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
                return HTTPHeadParseResult::Malformed;
            }
            std::string_view method = line.substr(0, first);
            std::string_view target = line.substr(first + 1, second - first - 1);
            if (!IsHTTPToken(method) || !IsValidTarget(target) ||
                !ParseVersion(line.substr(second + 1), out.versionMajor, out.versionMinor)) {
                return HTTPHeadParseResult::Malformed;
            }
            out.method = std::string(method);
            out.target = std::string(target);
            continue;
        }

        // field-line = field-name ":" OWS field-value OWS; no obs-fold, no
        // blank before the colon (RFC 9112 sections 5.1, 5.2).
        if (line.empty() || line.front() == ' ' || line.front() == '\t') return HTTPHeadParseResult::Malformed;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return HTTPHeadParseResult::Malformed;
        // The name ends at the first colon, so any later colons stay in the value.
        std::string_view name = line.substr(0, colon);
        std::string_view value = TrimBlanks(line.substr(colon + 1));
        if (!IsHTTPToken(name) || !IsValidHTTPFieldValue(value)) return HTTPHeadParseResult::Malformed;

        std::string canonical = HTTPCanonicalHeaderName(name);
        bool merged = false;
        // A repeated name is folded into its first entry: "Accept: a" then "Accept: b" gives
        // "Accept: a, b". An equal Content-Length is kept once, and a second Host is refused.
        for (auto& entry : out.fields) {
            if (entry.first != canonical) continue;
            if (canonical == "Content-Length") {
                // Differing lengths leave the message's framing open
                // (RFC 9112 section 6.3, item 5).
                if (entry.second != value) return HTTPHeadParseResult::Malformed;
            } else if (canonical == "Host") {
                return HTTPHeadParseResult::Malformed;  // RFC 9112 section 3.2
            } else {
                entry.second.append(", ").append(value);
            }
            merged = true;
            break;
        }
        if (!merged) {
            // Only new names count against maxFieldCount; merged repeats are bounded only by the
            // length limit of each line.
            if (out.fields.size() >= limits.maxFieldCount) return HTTPHeadParseResult::FieldsTooLarge;
            out.fields.emplace_back(std::move(canonical), std::string(value));
        }
    }
    if (requestLine) return HTTPHeadParseResult::Malformed;
    return HTTPHeadParseResult::Complete;
}

// Names the codes listed here; any other code, such as 418, gets "Unknown", which serialize()
// still writes after the number.
const char* HTTPReasonPhrase(int statusCode) {
    switch (statusCode) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

HTTPResponseHead::HTTPResponseHead(int statusCode) : _statusCode(statusCode) {}

// Replaces the value of a name that is already set, matching it ignoring case and keeping its
// first spelling and place. A name that is not a token, or a value with control bytes, is refused
// and nothing changes.
bool HTTPResponseHead::setField(std::string_view name, std::string_view value) {
    if (!IsHTTPToken(name) || !IsValidHTTPFieldValue(value)) return false;
    for (auto& entry : _fields) {
        if (EqualsIgnoringCase(entry.first, name)) {
            entry.second = std::string(value);
            return true;
        }
    }
    _fields.emplace_back(std::string(name), std::string(value));
    return true;
}

const std::string* HTTPResponseHead::field(std::string_view name) const {
    for (const auto& entry : _fields) {
        if (EqualsIgnoringCase(entry.first, name)) return &entry.second;
    }
    return nullptr;
}

// Always writes HTTP/1.1, then the fields in the order first set, then the empty line that ends
// the head: status 204 with no fields gives "HTTP/1.1 204 No Content\r\n\r\n".
std::string HTTPResponseHead::serialize() const {
    std::string text = "HTTP/1.1 " + std::to_string(_statusCode) + " " + HTTPReasonPhrase(_statusCode) + "\r\n";
    for (const auto& [name, value] : _fields) text.append(name).append(": ").append(value).append("\r\n");
    text.append("\r\n");
    return text;
}

}  // namespace platform
