#pragma once
// Free functions shared by every class of the HTTP server: HTTP and ISO dates,
// header values and parameters, character sets, content types, URL escaping,
// URL-encoded forms, socket addresses, the primary address and MD5 digests.
// All of them are locale-free and safe to call from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "httpserver/WebServerTypes.h"

// --- Dates -------------------------------------------------------------------
// RFC 9110 5.6.7 IMF-fixdate, always GMT, English names: "Sun, 06 Nov 1994 08:49:37 GMT".
// Sub-second parts are cut off.
std::string WebServerHTTPDateString(WebServerDate date);
// None when the text does not have exactly that form or names no real date.
std::optional<WebServerDate> WebServerDateFromHTTPDateString(std::string_view text);
// "yyyy-MM-ddTHH:mm:ss+00:00" in GMT.
std::string WebServerISODateString(WebServerDate date);
std::optional<WebServerDate> WebServerDateFromISODateString(std::string_view text);

// --- Header values -----------------------------------------------------------
// The part before the first ";" lowercased and the rest unchanged; none for none.
std::optional<std::string> WebServerCanonicalHeaderValue(const std::optional<std::string>& value);
std::string WebServerCanonicalHeaderValue(std::string_view value);
inline std::string WebServerCanonicalHeaderValue(const std::string& value) {
    return WebServerCanonicalHeaderValue(std::string_view(value));
}
inline std::string WebServerCanonicalHeaderValue(const char* value) {
    return WebServerCanonicalHeaderValue(std::string_view(value));
}
// The text before the first ";" (untrimmed), or the whole value.
std::string WebServerHeaderValueWithoutParameters(std::string_view value);
// The value of the parameter `name` (case-insensitive) in a header value such
// as `form-data; name="a"; filename="b"` or `Digest username="u", nonce="n"`.
// The name matches only at a parameter boundary (after white space, ";" or ","),
// never inside another name: "nonce=" does not match inside "cnonce=". A quoted
// value runs to the next double quote, an unquoted one to the next white
// space, ";" or ","; an empty value is none.
std::optional<std::string> WebServerHeaderParameterValue(std::string_view value, std::string_view name);

// "Content-Length" (RFC 9110 8.6): one or more digits only, without sign or
// blanks, at most kWebServerMaximumBodyLength. None for anything else.
std::optional<std::uint64_t> WebServerParseContentLength(std::string_view text);
// How a request's "Transfer-Encoding" list frames its body (RFC 9112 sections
// 6.1 and 6.3): chunked applied once and last is all this server decodes.
enum class WebServerTransferCoding {
    Chunked,      // "chunked" alone (names compared without regard to case)
    Unsupported,  // a coding other than chunked: answered 501
    Malformed,    // chunked repeated or not last, or no coding at all: answered 400
};
WebServerTransferCoding WebServerParseTransferEncoding(std::string_view value);
// The value of a "Range" field (RFC 9110 14.2) with a single byte range;
// digits only, overflow-checked. None when there is no usable range:
// no "bytes=" prefix, several ranges, malformed numbers, a last position
// before the first, or a suffix length of 0.
std::optional<WebServerByteRange> WebServerParseByteRange(std::string_view value);
// Whether an "If-None-Match" value (RFC 9110 13.1.2: "*" or a list of entity
// tags, weak ones included) names the entity tag. Tags are compared with or
// without their surrounding double quotes.
bool WebServerETagMatches(std::string_view ifNoneMatch, std::string_view eTag);
// Whether an "If-Range" value (RFC 9110 13.1.5) still names the representation:
// an entity tag must equal the current one by strong comparison (a weak tag
// never does), a date must equal the last-modified date to the second. When
// it does not, the range is ignored and the whole representation is sent.
bool WebServerIfRangeMatches(std::string_view ifRange, const std::optional<std::string>& eTag,
                             const std::optional<WebServerDate>& lastModified);

// --- Character sets and content types -----------------------------------------
// A text encoding known to the platform's converter, by its canonical name.
struct WebServerStringEncoding {
    std::string name;  // "UTF-8", "ISO-8859-1", ...
    bool operator==(const WebServerStringEncoding&) const = default;
};
inline const WebServerStringEncoding kWebServerUTF8Encoding{"UTF-8"};
inline const WebServerStringEncoding kWebServerLatin1Encoding{"ISO-8859-1"};

// The encoding of an IANA charset name; UTF-8 for none or an unknown name.
WebServerStringEncoding WebServerStringEncodingForCharset(const std::optional<std::string>& charset);
// The bytes decoded to UTF-8 text; none when they are not valid in the encoding.
std::optional<std::string> WebServerStringFromData(std::string_view data, const WebServerStringEncoding& encoding);
// UTF-8 text encoded; with allowLossy, characters the encoding lacks become "?",
// otherwise they make the result none. None also for text that is not UTF-8.
std::optional<std::string> WebServerDataFromString(std::string_view text, const WebServerStringEncoding& encoding,
                                                   bool allowLossy);
// Whether the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates).
bool WebServerIsValidUTF8(std::string_view data);

// Begins with "text/", "application/json" or "application/xml" (case-sensitive).
bool WebServerIsTextualContentType(std::string_view type);
// Textual types: the bytes in the encoding of their "charset" (UTF-8 by default);
// otherwise, or when they do not decode, "<N bytes>".
std::string WebServerDataDescription(std::string_view data, std::string_view type);
// MIME type of a file extension: "text/css" for css, else the platform's type
// registry, else "application/octet-stream".
std::string WebServerContentTypeForExtension(std::string_view extension);

// --- URLs and forms ----------------------------------------------------------
// UTF-8 percent-escaping (RFC 3986 2.1) of every byte except letters, digits
// and "-._~!$'()*,;": ":@/?&=+", "#", "%" and all else are escaped, so the
// result is safe as one path segment or query value.
std::string WebServerPercentEscapeString(std::string_view text);
// Every %XX replaced; none for a malformed escape or a result that is not UTF-8.
std::optional<std::string> WebServerPercentUnescapeString(std::string_view text);
// application/x-www-form-urlencoded text to a dictionary; "+" means a space.
// Pairs that do not decode are logged at WARNING and skipped.
WebServerQuery WebServerDecodeURLEncodedForm(std::string_view text);

// --- Addresses -----------------------------------------------------------------
// Numeric host, or "host:port" when includeService; none when not convertible.
std::optional<std::string> WebServerSocketAddressString(const struct sockaddr* address, socklen_t length,
                                                        bool includeService);
// The same for socket-address bytes (sockaddr_in or sockaddr_in6).
std::optional<std::string> WebServerSocketAddressString(std::string_view addressData, bool includeService);
// The numeric host and port as a URL's authority: "[::1]:8080" for IPv6,
// "127.0.0.1:8080" for IPv4; none when not convertible.
std::optional<std::string> WebServerSocketAddressAuthority(std::string_view addressData);
// Numeric address of the primary interface (the interface of the IPv4 default
// route, else the loopback interface "lo"), IPv6 or IPv4; none when that
// interface is down or has no such address.
std::optional<std::string> WebServerPrimaryAddress(bool useIPv6);

// --- Digests ---------------------------------------------------------------------
// 32 lowercase hex digits of the MD5 (RFC 1321) of the formatted text.
std::string WebServerMD5HexDigest(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a text as given (never used as a format).
std::string WebServerMD5HexDigestOfString(std::string_view text);

// --- Temporary files -------------------------------------------------------------
// A new path in the process's temporary directory ($TMPDIR, else /tmp) named
// by a random UUID; the caller creates the file with O_EXCL.
std::string WebServerMakeTemporaryPath();
