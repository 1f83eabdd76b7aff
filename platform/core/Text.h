#pragma once
// The small text jobs every layer has: ASCII case folding and comparison,
// trimming, and escaping for XML. Protocol text (HTTP, SSDP, GENA, SOAP) is
// ASCII where these are used; bytes above 0x7F are left as they are and
// compared byte for byte. No function depends on the locale.
#include <string>
#include <string_view>

namespace platform {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
// 'a'..'z' to 'A'..'Z'; every other byte unchanged.
constexpr char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }
// The text with its ASCII letters in lower case.
std::string LowercaseASCII(std::string_view text);

// Same length and the same bytes, ASCII letters compared without regard to case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept;
// Ordering of texts by their bytes with ASCII letters folded to lower case
// (a shorter text that is a prefix of a longer one comes first).
bool LessIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Blanks are space and horizontal tab; white space is those and CR, LF, form
// feed and vertical tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsWhiteSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The text without its leading and trailing blanks.
std::string_view TrimBlanks(std::string_view text);
// The text without its leading and trailing white space.
std::string_view TrimWhiteSpace(std::string_view text);
// The text without its leading blanks.
std::string_view TrimLeadingBlanks(std::string_view text);
// The text without its trailing blanks.
std::string_view TrimTrailingBlanks(std::string_view text);

// Escapes & " ' > < and line feed, carriage return and tab for embedding in
// XML text or attribute values ("&amp;", "&quot;", "&apos;", "&gt;", "&lt;",
// "&#xA;", "&#xD;", "&#x9;"). Every other byte is kept; an inserted entity is
// never escaped again.
std::string EscapeXml(std::string_view text);
// Escapes & < > " and ' for HTML text and attribute values ("&amp;", "&lt;",
// "&gt;", "&quot;", "&#39;"); every other byte is kept.
std::string EscapeHtml(std::string_view text);

}  // namespace platform
