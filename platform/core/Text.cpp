/*
 * ASCII-only text helpers: case folding, case-insensitive equality and ordering, trimming, and
 * escaping for XML and HTML. The trims return views into the caller's text, so a result lives only
 * as long as that text. Both escapers share one single-pass helper. It asks a per-byte lambda for
 * an entity, and copies the byte when the lambda returns null.
 */
#include "platform/core/Text.h"

#include <algorithm>

namespace platform {

std::string LowercaseASCII(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = LowerASCII(c);
    return result;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    // The size check comes first, because the three-iterator std::equal reads as many bytes of b
    // as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

bool LessIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Bytes are compared as unsigned so that bytes above 0x7F sort after ASCII even where char
        // is signed; for example, 0xC3 sorts after 'z'.
        return static_cast<unsigned char>(LowerASCII(x)) < static_cast<unsigned char>(LowerASCII(y));
    });
}

std::string_view TrimLeadingBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view TrimTrailingBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A text that is all blanks ends as an empty view.
std::string_view TrimBlanks(std::string_view text) { return TrimTrailingBlanks(TrimLeadingBlanks(text)); }

std::string_view TrimWhiteSpace(std::string_view text) {
    while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

namespace {

// The text with each byte that `entity` names an entity for replaced by it.
template <class Entity>
std::string Escaped(std::string_view text, Entity entity) {
    std::string escaped;
    // This leaves room for about one extra byte per eight for entities (80 bytes reserves 90);
    // longer output still grows the string.
    escaped.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (const char* replacement = entity(c))
            escaped += replacement;
        else
            escaped += c;
    }
    return escaped;
}

}  // namespace

std::string EscapeXml(std::string_view text) {
    // One pass gives the same result as the eight whole-text replacements with
    // "&" first: no inserted entity is escaped again.
    return Escaped(text, [](char c) -> const char* {
        switch (c) {
        case '&':
            return "&amp;";
        case '"':
            return "&quot;";
        case '\'':
            return "&apos;";
        case '>':
            return "&gt;";
        case '<':
            return "&lt;";
        case '\n':
            return "&#xA;";
        case '\r':
            return "&#xD;";
        case '\t':
            return "&#x9;";
        default:
            // Null tells Escaped to copy the byte unchanged.
            return nullptr;
        }
    });
}

std::string EscapeHtml(std::string_view text) {
    return Escaped(text, [](char c) -> const char* {
        switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return nullptr;
        }
    });
}

}  // namespace platform
