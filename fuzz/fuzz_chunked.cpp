// The chunked transfer decoder: no crash, bounded state, and the same result
// whether the body arrives whole or in pieces.
#include <string>

#include "FuzzSupport.h"
#include "httpserver/WebServerChunkedParser.h"

namespace {

// What one run through the decoder leaves behind: the last result, the parser's failure, every
// decoded byte in order, and the total number of bytes the appends said they took.
struct Outcome {
    WebServerChunkedParser::Result result = WebServerChunkedParser::Result::NeedMoreData;
    WebServerChunkedParser::Failure failure = WebServerChunkedParser::Failure::None;
    std::string data;
    std::size_t consumed = 0;
};

Outcome Run(const std::vector<std::string_view>& pieces) {
    Outcome outcome;
    // Each decoded stretch is added to outcome.data, and returning true lets the parser go on.
    WebServerChunkedParser parser([&](std::string_view data) {
        outcome.data.append(data);
        return true;
    });
    for (auto piece : pieces) {
        std::size_t consumed = 0;
        outcome.result = parser.append(piece, &consumed);
        // An append may take less than its piece but never more.
        FUZZ_CHECK(consumed <= piece.size());
        outcome.consumed += consumed;
        // Feeding stops at the first Complete or Failed, so later pieces are never offered and
        // consumed counts only up to that point.
        if (outcome.result != WebServerChunkedParser::Result::NeedMoreData) break;
    }
    outcome.failure = parser.failure();
    // The length the parser reports must equal the bytes it handed to the callback.
    FUZZ_CHECK(parser.bodyLength() == outcome.data.size());
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::Split(data, size);
    Outcome whole = Run({input.body});
    Outcome pieces = Run(input.pieces);
    FUZZ_CHECK(whole.result == pieces.result);
    FUZZ_CHECK(whole.failure == pieces.failure);
    // Decoded bytes and bytes taken are compared only for a completed body; any other outcome is
    // judged by its result and failure alone.
    if (whole.result == WebServerChunkedParser::Result::Complete) {
        FUZZ_CHECK(whole.data == pieces.data);
        FUZZ_CHECK(whole.consumed == pieces.consumed);
    }
    return 0;
}
