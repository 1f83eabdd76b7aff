/*
 * Free helper functions used across the server. They format and parse HTTP and ISO dates, and they
 * pick apart header values: parameters, Content-Length, Transfer-Encoding, byte ranges, entity
 * tags and If-Range. They convert between UTF-8 and other charsets, with built-in paths for UTF-8,
 * Latin-1 and ASCII and iconv for the rest. They also percent-escape text and decode forms, format
 * socket addresses, hash with MD5 and build temporary file paths. The only state they share is the
 * constant name tables and alias lists.
 */
#include "httpserver/WebServerFunctions.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <arpa/inet.h>
#include <iconv.h>
#include <netdb.h>
#include <netinet/in.h>

#include "httpserver/WebServerLog.h"
#include "platform/core/Digest.h"
#include "platform/core/Random.h"
#include "platform/net/PrimaryInterface.h"
#include "platform/net/URLAuthority.h"
#include "platform/types/TypeIdentifier.h"
#include "platform/core/Text.h"

namespace {

using namespace std::chrono;

// Indexed by weekday().c_encoding() (0 is Sunday) and by month minus one. The same tables also
// parse names, by linear search.
constexpr std::array<const char*, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using platform::IsBlank;
using platform::IsWhiteSpace;
using platform::LowerASCII;
using platform::TrimBlanks;
using platform::UpperASCII;
// Only ASCII digits count, whatever the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
std::string LowerString(std::string_view text) { return platform::LowercaseASCII(text); }

// Exactly `count` digits at `text[position]`; -1 otherwise.
int FixedDigits(std::string_view text, size_t position, size_t count) {
    // Checking the bounds first makes a short text give -1 instead of reading past its end. For
    // example, "199" with count 4 gives -1.
    if (position + count > text.size()) return -1;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[position + i];
        if (!IsDigit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// One or more digits, nothing else, below 2^64 - 1 (the all-ones value is reserved).
std::optional<std::uint64_t> ParseDigits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Guards value * 10 + digit so that it stays below kWebServerUnknown. A parsed number can
        // therefore never equal that marker, and a 21-digit text fails instead of wrapping.
        if (value > (kWebServerUnknown - 1 - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<WebServerDate> MakeDate(int year, int month, int day, int hour, int minute, int second) {
    // A second of 60 is let through and lands on the next minute, because sys_seconds has no leap
    // seconds. For example, 23:59:60 becomes 00:00:00 of the next day.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // ok() rejects days the month lacks, such as 31 April or 29 February 2023, as well as month 0
    // or 13.
    if (!date.ok()) return std::nullopt;
    sys_seconds time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    // A system clock with nanoseconds spans only the years 1678 to 2261.
    if (time < floor<seconds>(WebServerDate::min()) + seconds(1) || time > floor<seconds>(WebServerDate::max()))
        return std::nullopt;
    return WebServerDate(time);
}

struct BrokenDownTime {
    int year, month, day, hour, minute, second, weekday;
};

BrokenDownTime BreakDown(WebServerDate date) {
    // floor rather than truncation puts times before 1970 on the right day. One second before the
    // epoch breaks down to 31 December 1969, 23:59:59.
    auto secondsSinceEpoch = floor<seconds>(date);
    auto dayPoint = floor<days>(secondsSinceEpoch);
    year_month_day ymd{dayPoint};
    hh_mm_ss<seconds> time{secondsSinceEpoch - dayPoint};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count()),
            static_cast<int>(weekday(dayPoint).c_encoding())};
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 lets the caller test both digits of an escape with a single sign check.
    return -1;
}

// Runs an iconv conversion; on an invalid input sequence, `onInvalid` may write
// a substitute and say how many input bytes to skip (0 = give up).
std::optional<std::string> Convert(std::string_view input, const char* to, const char* from,
                                   const std::function<size_t(std::string& out, std::string_view rest)>& onInvalid) {
    iconv_t converter = iconv_open(to, from);
    // A charset name that iconv does not know ends the conversion with no output.
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer;
    // iconv takes a non-const char**, but it only reads the input through it.
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    bool ok = true;
    while (true) {
        char* out = buffer.data();
        size_t outLeft = buffer.size();
        // Once all input is used up, one more call with null input writes any reset sequence a
        // stateful encoding needs. When that call succeeds with inLeft at 0, the loop ends.
        size_t result = inLeft ? iconv(converter, &in, &inLeft, &out, &outLeft)
                               : iconv(converter, nullptr, nullptr, &out, &outLeft);  // flush shift state
        // Output is appended before the error check, so the text converted before an invalid
        // sequence stays in place for onInvalid to extend.
        output.append(buffer.data(), buffer.size() - outLeft);
        if (result != static_cast<size_t>(-1)) {
            if (inLeft == 0) break;
            continue;
        }
        // E2BIG only means the 4096-byte buffer filled. The loop empties it and resumes where
        // iconv stopped.
        if (errno == E2BIG) continue;
        // EINVAL (input ending in the middle of a sequence), any other error, or EILSEQ without a
        // callback all give a skip of 0 and fail. A skip longer than the input left also fails, so
        // the pointer never passes the end.
        size_t skip = (errno == EILSEQ && onInvalid) ? onInvalid(output, std::string_view(in, inLeft)) : 0;
        if (skip == 0 || skip > inLeft) {
            ok = false;
            break;
        }
        in += skip;
        inLeft -= skip;
    }
    iconv_close(converter);
    if (!ok) return std::nullopt;
    return output;
}

// Length of the UTF-8 sequence at the start of text (1 for a stray byte).
size_t UTF8SequenceLength(std::string_view text) {
    auto c = static_cast<unsigned char>(text[0]);
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give 2, 3 and 4. A continuation byte or a bad
    // lead counts as 1, so callers always advance. min() keeps a truncated sequence inside the
    // text.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return std::min(length, text.size());
}

// Decodes one well-formed UTF-8 sequence (as checked by WebServerIsValidUTF8).
char32_t DecodeUTF8(std::string_view text, size_t* length) {
    *length = UTF8SequenceLength(text);
    // Example: "é" is C3 A9, and ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) gives 0xC0 | 0x29 = 0xE9.
    auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    switch (*length) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

bool IsCharsetNameSafe(std::string_view name) {
    // iconv reads "//" suffixes and "," lists as options; a charset name is a
    // plain token (RFC 2978 2.3).
    if (name.empty() || name.size() > 40) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '_' || c == '.' ||
               c == ':' || c == '+';
    });
}

}  // namespace

// --- Dates ---------------------------------------------------------------------

std::string WebServerHTTPDateString(WebServerDate date) {
    // Always formats the IMF-fixdate form in GMT, because BreakDown() works in UTC.
    BrokenDownTime t = BreakDown(date);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[static_cast<size_t>(t.weekday)], t.day,
             kMonthNames[static_cast<size_t>(t.month - 1)], t.year, t.hour, t.minute, t.second);
    return text;
}

std::optional<WebServerDate> WebServerDateFromHTTPDateString(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": RFC 9110 5.6.7 IMF-fixdate, fixed positions.
    if (text.size() != 29) return std::nullopt;
    // The weekday only has to be a valid name; it is not checked against the date.
    if (std::find_if(kDayNames.begin(), kDayNames.end(), [&](const char* n) { return text.substr(0, 3) == n; }) ==
        kDayNames.end())
        return std::nullopt;
    if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' ||
        text[22] != ':' || text.substr(25) != " GMT")
        return std::nullopt;
    auto month =
        std::find_if(kMonthNames.begin(), kMonthNames.end(), [&](const char* n) { return text.substr(8, 3) == n; });
    if (month == kMonthNames.end()) return std::nullopt;
    // FixedDigits() rejects signs and spaces, so a day written as " 6" or "+6" fails.
    int day = FixedDigits(text, 5, 2), year = FixedDigits(text, 12, 4), hour = FixedDigits(text, 17, 2),
        minute = FixedDigits(text, 20, 2), second = FixedDigits(text, 23, 2);
    if (day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
    // The position of the found month name plus one gives a month from 1 to 12.
    return MakeDate(year, static_cast<int>(month - kMonthNames.begin()) + 1, day, hour, minute, second);
}

std::string WebServerISODateString(WebServerDate date) {
    BrokenDownTime t = BreakDown(date);
    char text[64];
    // The offset is always "+00:00", because the broken-down time is UTC.
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
    return text;
}

std::optional<WebServerDate> WebServerDateFromISODateString(std::string_view text) {
    // "yyyy-MM-ddTHH:mm:ss+00:00"
    if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.substr(19) != "+00:00")
        return std::nullopt;
    // Only the exact form the formatter writes is accepted; other offsets or fractional seconds
    // give none.
    int year = FixedDigits(text, 0, 4), month = FixedDigits(text, 5, 2), day = FixedDigits(text, 8, 2),
        hour = FixedDigits(text, 11, 2), minute = FixedDigits(text, 14, 2), second = FixedDigits(text, 17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
    return MakeDate(year, month, day, hour, minute, second);
}

// --- Header values -------------------------------------------------------------

std::optional<std::string> WebServerCanonicalHeaderValue(const std::optional<std::string>& value) {
    // An absent value stays absent instead of becoming an empty string.
    if (!value) return std::nullopt;
    return WebServerCanonicalHeaderValue(std::string_view(*value));
}

std::string WebServerCanonicalHeaderValue(std::string_view value) {
    size_t semicolon = value.find(';');
    // Only the part before the first semicolon is lowercased, and the parameters keep their case.
    // "Text/HTML; Charset=UTF-8" becomes "text/html; Charset=UTF-8".
    if (semicolon == std::string_view::npos) return LowerString(value);
    return LowerString(value.substr(0, semicolon)) + std::string(value.substr(semicolon));
}

std::string WebServerHeaderValueWithoutParameters(std::string_view value) {
    // Nothing is trimmed: "text/html ; q=1" gives "text/html " with the trailing blank.
    return std::string(value.substr(0, value.find(';')));
}

std::optional<std::string> WebServerHeaderParameterValue(std::string_view value, std::string_view name) {
    if (name.empty()) return std::nullopt;
    // Names are matched on a lowercased copy, but values are cut from the original so their case
    // survives. Lowercasing ASCII keeps both strings' positions in line.
    std::string lowerValue = LowerString(value);
    std::string key = LowerString(name) + "=";
    bool inQuotes = false;
    // Walk the value so that a name inside a quoted string never matches.
    for (size_t i = 1; i < lowerValue.size(); ++i) {
        char previous = lowerValue[i - 1];
        if (previous == '"') inQuotes = !inQuotes;
        if (inQuotes) continue;
        if (!(IsWhiteSpace(previous) || previous == ';' || previous == ',')) continue;
        if (lowerValue.compare(i, key.size(), key) != 0) continue;
        size_t start = i + key.size();
        // A quoted value ends at the next quote, with no backslash escapes. An unterminated or
        // empty quoted value gives none. An unquoted value runs until a blank, ';' or ','.
        if (start < value.size() && value[start] == '"') {
            size_t end = value.find('"', start + 1);
            if (end == std::string_view::npos) return std::nullopt;
            if (end == start + 1) return std::nullopt;
            return std::string(value.substr(start + 1, end - start - 1));
        }
        size_t end = start;
        while (end < value.size() && !IsWhiteSpace(value[end]) && value[end] != ';' && value[end] != ',') ++end;
        if (end == start) return std::nullopt;
        return std::string(value.substr(start, end - start));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> WebServerParseContentLength(std::string_view text) {
    auto length = ParseDigits(text);
    // Only plain digits are accepted, so signs, blanks and lists such as "5, 5" give none, as does
    // any length above kWebServerMaximumBodyLength.
    if (!length || *length > kWebServerMaximumBodyLength) return std::nullopt;
    return length;
}

WebServerTransferCoding WebServerParseTransferEncoding(std::string_view value) {
    // A list of codings in the order they were applied, so the one applied
    // last (and decoded first) ends it; empty elements count for nothing
    // (RFC 9110 section 5.6.1).
    bool chunked = false;
    bool unknown = false;
    bool any = false;
    std::size_t start = 0;
    // The condition is <= so that the text after the last comma, even an empty one, is looked at.
    // Examples: "chunked" gives Chunked, "gzip, chunked" gives Unsupported, "chunked, gzip" and
    // "chunked, chunked" give Malformed, and ", ," gives Malformed.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view coding = TrimBlanks(value.substr(start, comma - start));
        start = comma + 1;
        if (coding.empty()) continue;
        // Chunked may be applied only once, and only last (RFC 9112 section
        // 6.1); anything after it leaves the body's end unknown.
        if (chunked) return WebServerTransferCoding::Malformed;
        any = true;
        if (platform::EqualsIgnoringCase(coding, "chunked")) {
            chunked = true;
        } else {
            unknown = true;  // no other transfer coding is decoded here
        }
    }
    if (!any) return WebServerTransferCoding::Malformed;
    if (unknown) return WebServerTransferCoding::Unsupported;
    return WebServerTransferCoding::Chunked;
}

std::optional<WebServerByteRange> WebServerParseByteRange(std::string_view value) {
    // Canonicalizing lowercases everything before any ';', so "Bytes=" is accepted too.
    std::string canonical = WebServerCanonicalHeaderValue(value);
    std::string_view rest(canonical);
    if (rest.substr(0, 6) != "bytes=") return std::nullopt;
    rest.remove_prefix(6);
    if (rest.find(',') != std::string_view::npos) return std::nullopt;  // several ranges are not served
    rest = TrimBlanks(rest);
    size_t dash = rest.find('-');
    // There must be exactly one dash, so "bytes=-5-" gives none.
    if (dash == std::string_view::npos || rest.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    std::string_view firstText = rest.substr(0, dash), lastText = rest.substr(dash + 1);
    std::optional<std::uint64_t> first, last;
    if (!firstText.empty() && !(first = ParseDigits(firstText))) return std::nullopt;
    if (!lastText.empty() && !(last = ParseDigits(lastText))) return std::nullopt;
    if (first && last) {
        // RFC 9110 section 14.1.1: a last position before the first makes the
        // range invalid, and an invalid Range field is ignored (the whole file).
        if (*last < *first) return std::nullopt;
        // The inclusive positions become a length. "bytes=0-499" gives {0, 500}, "bytes=500-"
        // gives {500, unknown} and "bytes=-200" gives {unknown, 200}. "bytes=-0" and "bytes=-"
        // give none.
        return WebServerByteRange{*first, *last - *first + 1};
    }
    if (first) return WebServerByteRange{*first, kWebServerUnknown};
    if (last && *last > 0) return WebServerByteRange{kWebServerUnknown, *last};
    return std::nullopt;
}

bool WebServerETagMatches(std::string_view ifNoneMatch, std::string_view eTag) {
    // Each tag is trimmed, loses any W/ and then its quotes, so `W/"x"` and `"x"` compare equal.
    auto opaque = [](std::string_view tag) {
        tag = TrimBlanks(tag);
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);  // weak comparison, RFC 9110 8.8.3.2
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
        return tag;
    };
    std::string_view tag = opaque(eTag);
    std::string_view list = TrimBlanks(ifNoneMatch);
    // The wildcard matches whatever eTag is passed.
    if (list == "*") return true;
    size_t start = 0;
    bool inQuotes = false;
    // Running up to the size itself lets the last element be handled. Commas inside quotes do not
    // split. `W/"a", "b"` matches an eTag of `"b"`.
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] == '"') inQuotes = !inQuotes;
        if (i == list.size() || (list[i] == ',' && !inQuotes)) {
            std::string_view candidate = opaque(list.substr(start, i - start));
            // Empty elements are skipped, so stray commas never match an empty tag.
            if (!candidate.empty() && candidate == tag) return true;
            start = i + 1;
        }
    }
    return false;
}

bool WebServerIfRangeMatches(std::string_view ifRange, const std::optional<std::string>& eTag,
                             const std::optional<WebServerDate>& lastModified) {
    std::string_view value = TrimBlanks(ifRange);
    if (value.empty()) return false;
    // A value that parses as an HTTP date is compared with the last-modified time in whole
    // seconds. Anything else is taken as an entity tag.
    if (auto date = WebServerDateFromHTTPDateString(value)) {
        if (!lastModified) return false;
        return std::chrono::floor<std::chrono::seconds>(*date) ==
               std::chrono::floor<std::chrono::seconds>(*lastModified);
    }
    if (!eTag || value.substr(0, 2) == "W/") return false;  // weak tags never match strongly
    auto opaque = [](std::string_view tag) {
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
        return tag;
    };
    std::string_view current = opaque(*eTag);
    // Both sides lose their quotes and must then be equal; an empty current tag never matches.
    return !current.empty() && opaque(value) == current;
}

// --- Character sets and content types --------------------------------------------

WebServerStringEncoding WebServerStringEncodingForCharset(const std::optional<std::string>& charset) {
    // An absent charset, or one that is not a plain token, falls back to UTF-8 instead of failing.
    if (!charset || !IsCharsetNameSafe(*charset)) return kWebServerUTF8Encoding;
    std::string name;
    // Uppercasing gives the alias table and iconv one spelling, so "latin1" maps to "ISO-8859-1".
    for (char c : *charset) name += UpperASCII(c);
    static const std::pair<const char*, const char*> aliases[] = {
        {"UTF8", "UTF-8"},           {"LATIN1", "ISO-8859-1"},     {"LATIN-1", "ISO-8859-1"},
        {"ISO8859-1", "ISO-8859-1"}, {"ISO_8859-1", "ISO-8859-1"}, {"ISO-LATIN-1", "ISO-8859-1"},
        {"L1", "ISO-8859-1"},        {"US-ASCII", "US-ASCII"},     {"ASCII", "US-ASCII"},
    };
    for (auto& [alias, canonical] : aliases)
        if (name == alias) return WebServerStringEncoding{canonical};
    if (name == "UTF-8" || name == "ISO-8859-1") return WebServerStringEncoding{name};
    // Any other name is kept only if iconv can open a converter from it to UTF-8. The test
    // converter is closed at once, and an unknown name gives UTF-8.
    iconv_t converter = iconv_open("UTF-8", name.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) return kWebServerUTF8Encoding;
    iconv_close(converter);
    return WebServerStringEncoding{name};
}

bool WebServerIsValidUTF8(std::string_view data) {
    size_t i = 0;
    const size_t n = data.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        // Leads C0, C1 and F5 to FF fall to the final branch and fail. The bounds on the second
        // byte reject overlong forms, surrogates and code points above U+10FFFF. For example, ED
        // A0 80 fails because ED limits the second byte to 9F.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;  // overlong
            else if (c == 0xED)
                high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;  // overlong
            else if (c == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The length is checked before any continuation byte is read, so a truncated sequence at
        // the end fails.
        if (i + length > n) return false;
        auto second = static_cast<unsigned char>(data[i + 1]);
        if (second < low || second > high) return false;
        for (size_t k = 2; k < length; ++k) {
            auto next = static_cast<unsigned char>(data[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> WebServerStringFromData(std::string_view data, const WebServerStringEncoding& encoding) {
    // Encoding names are compared exactly, so callers pass names in the canonical form that
    // WebServerStringEncodingForCharset() returns.
    if (encoding.name == "UTF-8") {
        if (!WebServerIsValidUTF8(data)) return std::nullopt;
        return std::string(data);
    }
    if (encoding.name == "ISO-8859-1") {
        std::string text;
        text.reserve(data.size());
        for (char c : data) {
            auto byte = static_cast<unsigned char>(c);
            if (byte < 0x80) {
                text += c;
            } else {
                // Each Latin-1 byte becomes the same code point in UTF-8; 0xE9 becomes C3 A9.
                text += static_cast<char>(0xC0 | (byte >> 6));
                text += static_cast<char>(0x80 | (byte & 0x3F));
            }
        }
        return text;
    }
    // Any other charset goes through iconv with no substitution, so invalid input fails, and the
    // result is checked as UTF-8 again.
    auto text = Convert(data, "UTF-8", encoding.name.c_str(), nullptr);
    if (text && !WebServerIsValidUTF8(*text)) return std::nullopt;
    return text;
}

std::optional<std::string> WebServerDataFromString(std::string_view text, const WebServerStringEncoding& encoding,
                                                   bool allowLossy) {
    // The input must be valid UTF-8 first, because DecodeUTF8() relies on well-formed sequences.
    if (!WebServerIsValidUTF8(text)) return std::nullopt;
    if (encoding.name == "UTF-8") return std::string(text);
    if (encoding.name == "ISO-8859-1" || encoding.name == "US-ASCII") {
        // Characters above the limit become '?' in lossy mode and otherwise give none. "€" sent to
        // Latin-1 in lossy mode gives "?".
        const char32_t limit = encoding.name == "US-ASCII" ? 0x7F : 0xFF;
        std::string data;
        for (size_t i = 0; i < text.size();) {
            size_t length;
            char32_t c = DecodeUTF8(text.substr(i), &length);
            i += length;
            if (c <= limit) {
                data += static_cast<char>(c);
            } else if (allowLossy) {
                data += '?';
            } else {
                return std::nullopt;
            }
        }
        return data;
    }
    std::function<size_t(std::string&, std::string_view)> substitute;
    if (allowLossy)
        substitute = [](std::string& out, std::string_view rest) {
            out += '?';
            return UTF8SequenceLength(rest);
        };
    return Convert(text, encoding.name.c_str(), "UTF-8", substitute);
}

bool WebServerIsTextualContentType(std::string_view type) {
    // This is a prefix test, so parameters such as "; charset=utf-8" still count. A type like
    // "application/ld+json" does not.
    return type.starts_with("text/") || type.starts_with("application/json") || type.starts_with("application/xml");
}

std::string WebServerDataDescription(std::string_view data, std::string_view type) {
    if (WebServerIsTextualContentType(type)) {
        auto charset = WebServerHeaderParameterValue(type, "charset");
        // Text that fails to decode in its charset falls through to the byte count, such as "<12
        // bytes>".
        if (auto text = WebServerStringFromData(data, WebServerStringEncodingForCharset(charset))) return *text;
    }
    return "<" + std::to_string(data.size()) + " bytes>";
}

std::string WebServerContentTypeForExtension(std::string_view extension) {
    // The extension is lowercased before lookup, so "PNG" and "png" give the same type.
    std::string lower = LowerString(extension);
    if (lower.empty()) return "application/octet-stream";
    if (lower == "css") return "text/css";  // some type registries answer text/plain for it
    if (auto type = platform::MIMETypeForExtension(lower)) return *type;
    return "application/octet-stream";
}

// --- URLs and forms ----------------------------------------------------------------

std::string WebServerPercentEscapeString(std::string_view text) {
    // Letters, digits and these marks stay; every other byte, including '/', ' ', '%' and each
    // byte from 0x80 up, becomes %XX in uppercase. "a b/é" gives "a%20b%2F%C3%A9".
    static const std::string_view kKept = "-._~!$'()*,;";
    static const char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c);
        if (alnum || kKept.find(c) != std::string_view::npos) {
            result += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0xF];
        }
    }
    return result;
}

std::optional<std::string> WebServerPercentUnescapeString(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        // A '%' needs two more characters, so "%4" at the end gives none.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Text that decodes to invalid UTF-8, such as "%FF", gives none.
    if (!WebServerIsValidUTF8(result)) return std::nullopt;
    return result;
}

WebServerQuery WebServerDecodeURLEncodedForm(std::string_view text) {
    WebServerQuery parameters;
    size_t position = 0;
    while (position < text.size()) {
        size_t equals = text.find('=', position);
        // A name runs to the next '=' even across '&', so "a=1&b&c=3" gives the names "a" and
        // "b&c". Parsing stops when no '=' is left or a pair starts with '='.
        if (equals == std::string_view::npos || equals == position) break;
        std::string name(text.substr(position, equals - position));
        size_t ampersand = text.find('&', equals + 1);
        size_t valueEnd = ampersand == std::string_view::npos ? text.size() : ampersand;
        std::string value(text.substr(equals + 1, valueEnd - equals - 1));
        // '+' turns into a space before unescaping, so "%2B" still decodes to '+'.
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        auto unescapedName = WebServerPercentUnescapeString(name);
        auto unescapedValue = WebServerPercentUnescapeString(value);
        if (unescapedName && unescapedValue) {
            // With a repeated name, the last value wins. A pair that fails to decode is logged and
            // skipped.
            parameters[*unescapedName] = *unescapedValue;
        } else {
            WEBSERVER_LOG_WARNING("Failed parsing URL encoded form for key \"%s\" and value \"%s\"", name.c_str(),
                                  value.c_str());
        }
        if (ampersand == std::string_view::npos) break;
        position = ampersand + 1;
    }
    return parameters;
}

// --- Addresses -------------------------------------------------------------------

namespace {

// The numeric host and port of socket-address bytes (sockaddr_in or sockaddr_in6).
std::optional<std::pair<std::string, std::string>> NumericHostAndService(const struct sockaddr* address,
                                                                         socklen_t length) {
    if (!address) return std::nullopt;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // Numeric flags keep getnameinfo() from doing any name lookup.
    int flags = NI_NUMERICHOST | NI_NUMERICSERV;
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, flags) != 0) return std::nullopt;
    return std::pair<std::string, std::string>(host, service);
}

std::optional<std::pair<std::string, std::string>> NumericHostAndService(std::string_view addressData) {
    if (addressData.size() < sizeof(sa_family_t)) return std::nullopt;
    // Copying into a zeroed sockaddr_storage gives an aligned structure. The family read from it
    // decides how many bytes the data must really hold, and shorter data gives none.
    sockaddr_storage storage{};
    std::copy_n(addressData.data(), std::min(addressData.size(), sizeof storage), reinterpret_cast<char*>(&storage));
    socklen_t length;
    switch (storage.ss_family) {
    case AF_INET:
        length = sizeof(sockaddr_in);
        break;
    case AF_INET6:
        length = sizeof(sockaddr_in6);
        break;
    default:
        return std::nullopt;
    }
    if (addressData.size() < length) return std::nullopt;
    return NumericHostAndService(reinterpret_cast<const sockaddr*>(&storage), length);
}

std::optional<std::string> HostWithService(const std::optional<std::pair<std::string, std::string>>& address,
                                           bool includeService) {
    if (!address) return std::nullopt;
    if (!includeService) return address->first;
    return address->first + ":" + address->second;
}

}  // namespace

std::optional<std::string> WebServerSocketAddressString(const struct sockaddr* address, socklen_t length,
                                                        bool includeService) {
    return HostWithService(NumericHostAndService(address, length), includeService);
}

std::optional<std::string> WebServerSocketAddressString(std::string_view addressData, bool includeService) {
    return HostWithService(NumericHostAndService(addressData), includeService);
}

std::optional<std::string> WebServerSocketAddressAuthority(std::string_view addressData) {
    auto address = NumericHostAndService(addressData);
    if (!address) return std::nullopt;
    // Unlike WebServerSocketAddressString(), the host goes through platform::URLHost() before ":"
    // and the port are added.
    return platform::URLHost(address->first) + ":" + address->second;
}

std::optional<std::string> WebServerPrimaryAddress(bool useIPv6) {
    // The IPv4 default route's interface plays the primary interface; without
    // one, the loopback interface stands in.
    std::string primary = platform::PrimaryInterfaceName().value_or(platform::kLoopbackInterfaceName);
    return platform::InterfaceAddress(primary, useIPv6);
}

// --- Digests ---------------------------------------------------------------------

std::string WebServerMD5HexDigest(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    // A va_list can be used only once, so a copy measures the text first. The buffer then gets one
    // extra byte for the terminator, which is trimmed off again.
    int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(text.data(), text.size(), format, arguments);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(arguments);
    // A failed or empty format hashes the empty string.
    return platform::MD5Hex(text);
}

std::string WebServerMD5HexDigestOfString(std::string_view text) { return platform::MD5Hex(text); }

// --- Temporary files -------------------------------------------------------------

std::string WebServerMakeTemporaryPath() {
    std::array<std::uint32_t, 4> words{};
    // 128 random bits, of which the version and variant fields are overwritten below.
    for (auto& word : words) word = platform::RandomUInt32();
    // RFC 9562 version 4 layout.
    words[1] = (words[1] & 0xFFFF0FFFu) | 0x00004000u;
    words[2] = (words[2] & 0x3FFFFFFFu) | 0x80000000u;
    char uuid[40];
    // The groups come out as 8, 4, 4, 4 and 12 uppercase hex digits, with no file extension.
    snprintf(uuid, sizeof uuid, "%08X-%04X-%04X-%04X-%04X%08X", words[0], words[1] >> 16, words[1] & 0xFFFF,
             words[2] >> 16, words[2] & 0xFFFF, words[3]);
    std::error_code error;
    std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    // If the system temporary directory cannot be found, "/tmp" is used instead.
    if (error) directory = "/tmp";
    return (directory / uuid).string();
}
