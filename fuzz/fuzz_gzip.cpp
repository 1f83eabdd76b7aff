// The gzip request-body decoder: no crash, bounded pieces, and the same bytes
// whether the body arrives whole or in pieces.
#include <string>

#include "FuzzSupport.h"
#include "httpserver/WebServerGZipDecoder.h"

namespace {

// Collects the decoded body; each write must be non-empty and no larger than the decoder's output
// buffer.
class Sink : public WebServerBodyWriter {
public:
    bool open(WebServerError*) override { return true; }
    bool writeData(std::string_view data, WebServerError*) override {
        FUZZ_CHECK(!data.empty() && data.size() <= WebServerGZipDecoder::kOutputBufferSize);
        body.append(data);
        return true;
    }
    bool close(WebServerError*) override { return true; }
    std::string body;
};

struct Outcome {
    bool ok = true;
    int code = 0;
    std::string body;
};

Outcome Run(const std::vector<std::string_view>& pieces) {
    Sink sink;
    WebServerGZipDecoder decoder(nullptr, &sink);
    WebServerError error;
    Outcome outcome;
    outcome.ok = decoder.open(&error);
    for (auto piece : pieces) {
        // After the first failure no further piece is written, and close is skipped below.
        if (!outcome.ok) break;
        outcome.ok = decoder.writeData(piece, &error);
    }
    if (outcome.ok) outcome.ok = decoder.close(&error);
    // The error code is kept only on failure, so that two runs failing with different codes are
    // told apart.
    outcome.code = outcome.ok ? 0 : error.code();
    outcome.body = std::move(sink.body);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::Split(data, size);
    Outcome whole = Run({input.body});
    Outcome pieces = Run(input.pieces);
    FUZZ_CHECK(whole.ok == pieces.ok);
    FUZZ_CHECK(whole.code == pieces.code);
    // Only a successful decode has its bytes compared; a failed one is judged by its code alone.
    if (whole.ok) FUZZ_CHECK(whole.body == pieces.body);
    return 0;
}
