#include "httpserver/WebServerTypes.h"

#include <algorithm>

namespace {
constexpr unsigned char LowerASCII(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
}  // namespace

bool WebServerCaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return LowerASCII(static_cast<unsigned char>(x)) < LowerASCII(static_cast<unsigned char>(y));
    });
}
