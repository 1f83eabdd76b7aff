#pragma once
// The text operations of the control point: XML escaping and unescaping of
// element text and attribute values, and hours-minutes-seconds conversion of
// UPnP time values (AVTransport durations and positions).
#include <cstdint>
#include <string>
#include <string_view>

namespace upnp {

// "&" first, so that the entities made later are not escaped again; then the
// quotes, ">" and "<", and line feed, carriage return and tab as character
// references (they would otherwise be normalised away in attribute values).
std::string XMLEscape(std::string_view text);

// The reverse, one entity after another in a fixed order, "&amp;" first (so
// text holding an escaped entity is unescaped twice). Texts shorter than two
// characters are returned as they are.
std::string XMLUnEscape(std::string_view text);

// "H:MM:SS[.fff]" to seconds; each part is read from its leading digits
// (leading blanks and a sign allowed). Not exactly three parts gives 0.
// The result saturates at the limits of 32 bits.
std::int32_t HMS2Seconds(std::string_view text);

// Seconds to "HH:MM:SS"; hours are not wrapped. Less than 1 gives "00:00:00".
std::string Seconds2HMS(std::int32_t seconds);

// The whole number at the start of a text: leading blanks, an optional
// sign, then digits up to the first other character; 0 without digits.
// Saturates at the limits of 32 bits.
std::int32_t IntegerValue(std::string_view text);

// Well-formed UTF-8 (no overlong forms, surrogates or code points beyond U+10FFFF).
bool IsValidUTF8(std::string_view text);

}  // namespace upnp
