#pragma once
// Small text helpers of the socket library.
#include <cstddef>
#include <string>
#include <string_view>

namespace upnp {

// Prints each byte as "%02x ", a line break after every 32 bytes and at the end.
void HexDump(const void* bytes, std::size_t length);

// A random UUID text, upper-case, 8-4-4-4-12 hex digits (RFC 4122 version 4,
// from the kernel's random source).
std::string GenerateUUID();

// The text from its first non-blank byte on (blanks: space and tab).
std::string_view TrimLeft(std::string_view text);

// The length of the text without its trailing blanks.
std::size_t TrimRightLength(std::string_view text);

}  // namespace upnp
