#pragma once
// Shared by the fuzz targets: the input is split into pieces whose sizes come
// from the input's first bytes, so the fuzzer explores piece boundaries too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

struct SplitInput {
    std::string_view body;
    std::vector<std::string_view> pieces;
};

// The first byte seeds the piece sizes (1 to 64 bytes); the rest is the body.
inline SplitInput Split(const std::uint8_t* data, std::size_t size) {
    SplitInput input;
    if (size == 0) return input;
    std::uint32_t state = data[0] * 2654435761u + 1;
    input.body = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view rest = input.body;
    while (!rest.empty()) {
        state = state * 1103515245u + 12345u;
        std::size_t take = 1 + (state >> 16) % 64;
        if (take > rest.size()) take = rest.size();
        input.pieces.push_back(rest.substr(0, take));
        rest.remove_prefix(take);
    }
    return input;
}

// A difference between feeding the body whole and in pieces is a fault.
#define FUZZ_CHECK(condition)           \
    do {                                \
        if (!(condition)) std::abort(); \
    } while (0)

}  // namespace fuzz
