#pragma once
// Splits a byte string into randomly sized pieces (a fixed seed per run, so a
// failure can be reproduced), for feeding incremental parsers.
#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace httpservertest {

inline std::vector<std::string_view> SplitRandomly(std::string_view data, unsigned seed, size_t maximumPiece = 17) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> size(1, std::max<size_t>(1, maximumPiece));
    std::vector<std::string_view> pieces;
    while (!data.empty()) {
        size_t take = std::min(size(random), data.size());
        pieces.push_back(data.substr(0, take));
        data.remove_prefix(take);
    }
    return pieces;
}

// One byte per piece.
inline std::vector<std::string_view> SplitBytes(std::string_view data) { return SplitRandomly(data, 0, 1); }

}  // namespace httpservertest
