#pragma once
// Byte-text helpers shared by the SSDP and GENA parsers. Every operation is
// bounded by the view it is given; nothing relies on a terminating zero.
#include <string_view>

namespace upnp {

// 0 when both texts have the same length and match byte for byte, ASCII
// letters compared without regard to case; non-zero otherwise.
int CaseCompare(std::string_view a, std::string_view b);

// Drops leading and trailing space bytes (byte 32 only).
void TrimSpaces(std::string_view& text);

// Position of the first `byte`, -1 when absent.
int FindChar(std::string_view text, char byte);

// Position of the n-th `byte` (n counted from 1), -1 when there are fewer.
int FindNthChar(std::string_view text, char byte, int n);

}  // namespace upnp
