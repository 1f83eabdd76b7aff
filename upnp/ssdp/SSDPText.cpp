#include "upnp/ssdp/SSDPText.h"

namespace upnp {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

int CaseCompare(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return 1;
    return 0;
}

void TrimSpaces(std::string_view& text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
}

int FindChar(std::string_view text, char byte) {
    auto pos = text.find(byte);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int FindNthChar(std::string_view text, char byte, int n) {
    if (n < 1) return -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == byte && --n == 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace upnp
