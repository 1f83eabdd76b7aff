/*
 * Supplies inputs for incremental parser tests. SplitRandomly cuts a byte string into consecutive
 * views whose lengths come from a generator seeded by the caller, so one seed always gives the
 * same cuts, and SplitBytes is its one-byte case. Compress and Decompress run zlib over the whole
 * input at once, so expected compressed data never passes through the coders under test. The views
 * point into the caller's data, which must outlive them.
 */
#pragma once
// Helpers for parser tests: random splitting of inputs, and gzip data made by
// zlib directly (independent of the coders under test).
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace httpservertest {

inline std::vector<std::string_view> SplitRandomly(std::string_view data, unsigned seed, size_t maximumPiece = 17) {
    std::mt19937 random(seed);
    // The upper bound is at least 1, so a maximumPiece of 0 still gives one-byte pieces instead of
    // an invalid range.
    std::uniform_int_distribution<size_t> size(1, std::max<size_t>(1, maximumPiece));
    std::vector<std::string_view> pieces;
    while (!data.empty()) {
        // The last piece is clipped to what remains; 10 bytes with draws of 7 and 7 give pieces of
        // 7 and 3.
        size_t take = std::min(size(random), data.size());
        pieces.push_back(data.substr(0, take));
        data.remove_prefix(take);
    }
    return pieces;
}

// One byte per piece.
inline std::vector<std::string_view> SplitBytes(std::string_view data) { return SplitRandomly(data, 0, 1); }

// Compresses with the given window bits: 31 gzip, 15 zlib, -15 raw deflate.
inline std::string Compress(std::string_view data, int windowBits = 31, int level = Z_DEFAULT_COMPRESSION) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    return out;
}

// Decompresses a whole gzip stream.
inline std::string Decompress(std::string_view data) {
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) throw std::runtime_error("inflateInit2");
    std::string out;
    std::string buffer(65536, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    int result;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (result == Z_OK);
    inflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("inflate");
    return out;
}

}  // namespace httpservertest
