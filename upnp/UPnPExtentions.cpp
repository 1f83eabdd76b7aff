/*
 * Text helpers of the control point, built on two private helpers: a substring replacer and a
 * saturating reader of a leading integer. XMLUnEscape runs the replacer over a copy, once for each
 * table entry, in table order. HMS2Seconds splits on colons, reads each part with the integer
 * reader, adds the parts in 64 bits and then clamps the sum. IntegerValue is the same reader
 * narrowed to 32 bits. IsValidUTF8 walks the bytes by lead-byte class, and XMLEscape hands the
 * work to the platform escaper.
 */
#include "upnp/UPnPExtentions.h"

#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "platform/core/Text.h"

namespace upnp {

namespace {

// Replaces each non-overlapping match from left to right and resumes after it, so inserted text is
// never searched again: with "&amp;" to "&", the text "&amp;amp;" becomes "&amp;". An empty
// pattern would match everywhere, so it leaves the text alone, and a text with no match is not
// rebuilt.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string result;
    std::size_t start = 0;
    std::size_t found = text.find(from);
    if (found == std::string::npos) return;
    result.reserve(text.size());
    while (found != std::string::npos) {
        result.append(text, start, found - start);
        result.append(to);
        start = found + from.size();
        found = text.find(from, start);
    }
    result.append(text, start, std::string::npos);
    text = std::move(result);
}

// Like reading an integer value of a text: leading blanks, an optional sign,
// then digits up to the first other character; saturating.
std::int64_t LeadingInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // While reading, the value is held at one past the 32-bit maximum, so long digit runs cannot
    // overflow 64 bits and a negative value can reach exactly INT32_MIN: "-2147483648" gives
    // -2147483648, while "2147483648" gives 2147483647.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit + 1) value = limit + 1;
    }
    if (negative) return -value;
    return value > limit ? limit : value;
}

}  // namespace

// The reader already returns a value in the 32-bit range, so this narrowing keeps the value
// unchanged.
std::int32_t IntegerValue(std::string_view text) { return static_cast<std::int32_t>(LeadingInteger(text)); }

bool IsValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        std::uint32_t code;
        // Lead bytes 0xC0 and 0xC1 fall to the else branch because they can only start overlong
        // two-byte forms. Overlong three- and four-byte forms are caught after decoding.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;  // continuation byte first, overlong lead, or beyond U+10FFFF
        }
        // A sequence cut off by the end of the text is invalid.
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // E0 80 80 decodes to 0 and fails the 0x800 bound. ED A0 80 decodes to 0xD800, a
        // surrogate. F4 90 80 80 decodes to 0x110000, which is past the top.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

std::string XMLEscape(std::string_view text) { return platform::EscapeXml(text); }

std::string XMLUnEscape(std::string_view text) {
    std::string result(text);
    // A text of fewer than two characters cannot hold an entity.
    if (result.size() < 2) return result;
    // "&#x39;" is the digit nine in XML, not an apostrophe, so it is not in
    // this table.
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"&amp;", "&"},  {"&quot;", "\""}, {"&apos;", "'"}, {"&#x27;", "'"}, {"&#x92;", "'"},
        {"&#x96;", "'"}, {"&gt;", ">"},    {"&lt;", "<"},   {"&#10;", "\n"}, {"&#xA;", "\n"},
        {"&#13;", "\r"}, {"&#xD;", "\r"},  {"&#x9;", "\t"},
    };
    // Each entry is applied to the whole text before the next one, so "&amp;lt;" becomes "&lt;" on
    // the first pass and "<" on the later "&lt;" pass.
    for (const auto& [from, to] : table) ReplaceAll(result, from, to);
    return result;
}

std::int32_t HMS2Seconds(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        // Splitting stops once a fourth part is taken, so four or more parts are rejected without
        // scanning the rest. For "1:02:03" the parts are 1, 02 and 03, giving 3600 + 120 + 3 =
        // 3723. A fraction such as "03.500" is read only up to the dot.
        if (colon == std::string_view::npos || parts.size() > 3) break;
        start = colon + 1;
    }
    if (parts.size() != 3) return 0;
    // Each part is at most 2147483648 in magnitude, so the 64-bit sum cannot overflow before the
    // clamp below.
    const std::int64_t total =
        LeadingInteger(parts[0]) * 3600 + LeadingInteger(parts[1]) * 60 + LeadingInteger(parts[2]);
    if (total > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (total < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(total);
}

std::string Seconds2HMS(std::int32_t seconds) {
    // Zero and negative seconds both give all zeros. Otherwise 3723 becomes "01:02:03" and 360000
    // becomes "100:00:00", since %.2d pads to two digits but never cuts.
    if (seconds < 1) return "00:00:00";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2d:%.2d:%.2d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return buffer;
}

}  // namespace upnp
