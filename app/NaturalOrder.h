#pragma once
// File names in the order a file manager shows them: runs of digits compare
// by their value ("img2" before "img10"), letters without regard to case.
#include <string_view>

// True when a stands before b. Names equal under these rules fall back to
// fewer leading zeros first, then to their bytes, so the order is total.
bool naturalNameLess(std::string_view a, std::string_view b);
