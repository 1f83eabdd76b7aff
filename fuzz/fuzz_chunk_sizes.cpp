// Chunk sizes near 2^63 and 2^64, with and without a chunk before them, in
// upper or lower case, with leading zeros and extensions, fed whole and one
// byte at a time: a size that takes the body past 2^63 - 1 bytes in all fails
// at its size line, and every other is accepted and its data awaited.
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "httpserver/WebServerChunkedParser.h"

namespace {

using Result = WebServerChunkedParser::Result;
using Failure = WebServerChunkedParser::Failure;

struct Outcome {
    Result result = Result::NeedMoreData;
    Failure failure = Failure::None;
    std::uint64_t bodyLength = 0;
};

Outcome Feed(std::string_view text, bool byteByByte) {
    WebServerChunkedParser parser([](std::string_view) { return true; });
    Outcome outcome;
    if (byteByByte) {
        for (std::size_t i = 0; i < text.size() && outcome.result == Result::NeedMoreData; ++i) {
            outcome.result = parser.append(text.substr(i, 1));
        }
    } else {
        outcome.result = parser.append(text);
    }
    outcome.failure = parser.failure();
    outcome.bodyLength = parser.bodyLength();
    return outcome;
}

std::string Hex(unsigned __int128 value, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[static_cast<unsigned>(value & 0xF)]);
        value >>= 4;
    } while (value != 0);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    const std::uint8_t flags = data[0];
    std::int64_t delta;
    std::memcpy(&delta, data + 1, sizeof delta);
    const unsigned shift = data[9] % 64;                           // small shifts keep the size close to the base
    const std::uint8_t firstChunk = data[10] == 0 ? 1 : data[10];  // a size of 0 would end the body

    const unsigned __int128 base =
        (flags & 1) ? (static_cast<unsigned __int128>(1) << 64) : (static_cast<unsigned __int128>(1) << 63);
    const __int128 offset = static_cast<__int128>(delta) >> shift;
    const unsigned __int128 size128 = static_cast<unsigned __int128>(static_cast<__int128>(base) + offset);

    std::string text;
    const bool withFirst = flags & 2;
    if (withFirst) text += Hex(firstChunk, false) + "\r\n" + std::string(firstChunk, 'a') + "\r\n";
    text += std::string((flags >> 2) & 3, '0') + Hex(size128, flags & 16);
    if (flags & 32) {
        // Any bytes but a line end, which would end the size line early.
        std::string extension(reinterpret_cast<const char*>(data + 11), size - 11);
        std::erase_if(extension, [](char c) { return c == '\r' || c == '\n'; });
        text += ";" + extension;
    }
    text += "\r\n";

    const unsigned __int128 before = withFirst ? firstChunk : 0;
    const unsigned __int128 maximum = kWebServerMaximumBodyLength;
    const bool refused = size128 > maximum || before + size128 > maximum;

    for (const bool byteByByte : {false, true}) {
        const Outcome outcome = Feed(text, byteByByte);
        if (outcome.failure == Failure::LineTooLong) continue;  // an extension longer than a size line may be
        if (refused) {
            FUZZ_CHECK(outcome.result == Result::Failed);
            FUZZ_CHECK(outcome.failure == Failure::InvalidChunkSize);
        } else {
            // Its data (or, for a size of 0, the trailer) is awaited.
            FUZZ_CHECK(outcome.result == Result::NeedMoreData);
        }
        FUZZ_CHECK(outcome.bodyLength == before);
    }
    return 0;
}
