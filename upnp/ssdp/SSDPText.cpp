/*
 * Text helpers over string views for the SSDP parser; positions are int, with -1 for not found.
 */
#include "upnp/ssdp/SSDPText.h"

#include "platform/core/Text.h"

namespace upnp {

// 0 means equal ignoring case, 1 anything else; there is no ordering.
int CaseCompare(std::string_view a, std::string_view b) { return platform::EqualsIgnoringCase(a, b) ? 0 : 1; }

// Only spaces are trimmed; tabs stay.
void TrimSpaces(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
}

int FindChar(std::string_view text, char byte) {
    auto pos = text.find(byte);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Counts from 1: FindNthChar("a:b:c", ':', 2) is 3.
int FindNthChar(std::string_view text, char byte, int n) {
    if (n < 1) return -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == byte && --n == 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace upnp
