/*
 * These tests check the gzip body coders in both directions. Decoder tests push a stream made by
 * Compress through WebServerGZipDecoder into a RecordingWriter, always calling open, then
 * writeData for each piece, then close. They check that the output does not depend on how the
 * input is split, that output pieces are bounded, that zlib errors come back for the wrong wrapper
 * or a truncated stream, that only the first member is decoded, and that open and close are
 * forwarded. Encoder tests wrap a ScriptedReader, pull the output with readData until an empty
 * piece, and check the result with Decompress.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <deque>
#include <random>

#include "ParserTestSupport.h"
#include "httpserver/WebServerGZipDecoder.h"
#include "httpserver/WebServerGZipEncoder.h"
#include "httpserver/WebServerResponse.h"

namespace {

using httpservertest::Compress;
using httpservertest::Decompress;

// The successor of a decoder: records what reaches it.
class RecordingWriter : public WebServerBodyWriter {
public:
    // Counts each call and refuses when failOpen is set, so a test can see whether the decoder's
    // open reaches its successor and passes its error back.
    bool open(WebServerError* error) override {
        ++opens;
        if (failOpen) WebServerSetError(error, WebServerError::webServer("writer refuses"));
        return !failOpen;
    }
    bool writeData(std::string_view data, WebServerError*) override {
        // Remembers the largest single write, so a test can check that the decoder hands output on
        // in pieces no bigger than its buffer.
        largestPiece = std::max(largestPiece, data.size());
        body.append(data);
        return true;
    }
    bool close(WebServerError*) override {
        ++closes;
        return true;
    }
    bool failOpen = false;
    int opens = 0, closes = 0;
    size_t largestPiece = 0;
    std::string body;
};

struct DecodeOutcome {
    bool ok = true;
    WebServerError error;
    std::string body;
};

// Runs open, then each piece, then close, and stops at the first false result, so close is skipped
// after a failed open or write. The body holds whatever reached the writer, even when decoding
// failed.
DecodeOutcome Decode(const std::vector<std::string_view>& pieces) {
    RecordingWriter writer;
    WebServerGZipDecoder decoder(nullptr, &writer);
    DecodeOutcome outcome;
    outcome.ok = decoder.open(&outcome.error);
    for (auto piece : pieces) {
        if (!outcome.ok) break;
        outcome.ok = decoder.writeData(piece, &outcome.error);
    }
    if (outcome.ok) outcome.ok = decoder.close(&outcome.error);
    outcome.body = writer.body;
    return outcome;
}

// std::mt19937 is deterministic, so the same seed always gives the same bytes. Each byte is the
// low byte of one 32-bit draw, which gives data that barely compresses.
std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// Uses three bodies: about 5000 compressible text lines, 300000 random bytes and an empty string.
// Each is decoded whole, then in pieces from SplitRandomly with several seeds, and every result
// must equal the plain text.
TEST(WebServerGZipDecoderTest, SameBytesWholeOrInAnyPieces) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of a compressible body\n";
    for (const std::string& plain : {text, RandomBytes(300000, 3), std::string()}) {
        std::string coded = Compress(plain);
        auto whole = Decode({coded});
        ASSERT_TRUE(whole.ok) << whole.error.description();
        EXPECT_EQ(whole.body, plain);
        EXPECT_EQ(Decode(httpservertest::SplitRandomly(coded, 1, 1)).body, plain);
        for (unsigned seed = 2; seed < 6; ++seed) {
            auto pieces = Decode(httpservertest::SplitRandomly(coded, seed, 4000));
            EXPECT_TRUE(pieces.ok);
            EXPECT_EQ(pieces.body, plain) << "seed " << seed;
        }
    }
}

// A piece whose output fills the buffer exactly, once or several times, must
// not be taken for an error.
TEST(WebServerGZipDecoderTest, OutputThatExactlyFillsTheBufferIsNoError) {
    // Uses sizes at, twice, just under and just over the output buffer size, so the case where
    // inflate uses up the output space exactly is reached at different points. Using the size as
    // the seed keeps the four bodies different.
    for (size_t size : {WebServerGZipDecoder::kOutputBufferSize, 2 * WebServerGZipDecoder::kOutputBufferSize,
                        WebServerGZipDecoder::kOutputBufferSize - 1, WebServerGZipDecoder::kOutputBufferSize + 1}) {
        std::string plain = RandomBytes(size, static_cast<unsigned>(size));
        auto outcome = Decode({Compress(plain)});
        EXPECT_TRUE(outcome.ok) << size << ": " << outcome.error.description();
        EXPECT_EQ(outcome.body, plain) << size;
    }
}

// A small body that expands enormously reaches the request in bounded pieces.
TEST(WebServerGZipDecoderTest, ExpansionIsHandedOnInBoundedPieces) {
    // 64 MiB of zero bytes shrink below 100000 bytes. In zlib, windowBits 31 means a 15-bit window
    // with a gzip wrapper.
    const std::string plain(64 * 1024 * 1024, '\0');
    std::string coded = Compress(plain, 31, Z_BEST_COMPRESSION);
    ASSERT_LT(coded.size(), 100000u);
    RecordingWriter writer;
    WebServerGZipDecoder decoder(nullptr, &writer);
    WebServerError error;
    ASSERT_TRUE(decoder.open(&error));
    // All of the compressed input arrives in one call, so the decoder has to split its own output
    // within this one writeData into pieces of at most kOutputBufferSize.
    ASSERT_TRUE(decoder.writeData(coded, &error));  // one call, all of it
    ASSERT_TRUE(decoder.close(&error));
    EXPECT_EQ(writer.body.size(), plain.size());
    EXPECT_LE(writer.largestPiece, WebServerGZipDecoder::kOutputBufferSize);
}

// In zlib, windowBits 15 gives a zlib wrapper and -15 gives raw deflate. Both, like plain text,
// must fail with Z_DATA_ERROR. A gzip header is 10 bytes and its trailer 8 bytes, so cutting 4
// bytes or keeping only the header leaves an incomplete stream. That stream, and empty input, must
// end in Z_BUF_ERROR. Each case is tried whole and split by SplitBytes.
TEST(WebServerGZipDecoderTest, RefusesOtherWrappersAndTruncatedStreams) {
    const std::string plain = "some body that is not gzip wrapped";
    struct Case {
        const char* why;
        std::string coded;
        int code;
    } cases[] = {
        {"zlib wrapper", Compress(plain, 15), Z_DATA_ERROR},
        {"raw deflate", Compress(plain, -15), Z_DATA_ERROR},
        {"not compressed at all", plain, Z_DATA_ERROR},
        {"cut before the trailer", Compress(plain).substr(0, Compress(plain).size() - 4), Z_BUF_ERROR},
        {"only the header", Compress(plain).substr(0, 10), Z_BUF_ERROR},
        {"nothing at all", "", Z_BUF_ERROR},
    };
    for (const auto& c : cases) {
        for (const auto& pieces : {std::vector<std::string_view>{c.coded}, httpservertest::SplitBytes(c.coded)}) {
            auto outcome = Decode(pieces);
            EXPECT_FALSE(outcome.ok) << c.why;
            EXPECT_EQ(outcome.error.domain(), kZlibErrorDomain) << c.why;
            EXPECT_EQ(outcome.error.code(), c.code) << c.why;
            EXPECT_FALSE(outcome.error.localizedDescription()) << c.why;
        }
    }
}

// Two gzip members followed by garbage: decoding stops at the end of the first member and ignores
// the rest without an error.
TEST(WebServerGZipDecoderTest, OnlyTheFirstMemberIsDecoded) {
    std::string coded = Compress("first") + Compress("second") + "trailing garbage";
    for (const auto& pieces : {std::vector<std::string_view>{coded}, httpservertest::SplitBytes(coded)}) {
        auto outcome = Decode(pieces);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.body, "first");
    }
}

// The refusing writer's error text must come back unchanged through the decoder's open.
TEST(WebServerGZipDecoderTest, SuccessorOpenAndCloseAreForwarded) {
    RecordingWriter refusing;
    refusing.failOpen = true;
    WebServerGZipDecoder decoder(nullptr, &refusing);
    WebServerError error;
    EXPECT_FALSE(decoder.open(&error));
    EXPECT_EQ(error.localizedDescription(), "writer refuses");

    // A truncated body still closes the successor, so nothing stays open.
    RecordingWriter writer;
    WebServerGZipDecoder truncated(nullptr, &writer);
    ASSERT_TRUE(truncated.open(&error));
    // Twelve bytes are the 10-byte header plus 2 bytes of data. writeData accepts them, and close
    // reports the truncation, yet the successor is still closed exactly once.
    ASSERT_TRUE(truncated.writeData(Compress("abc").substr(0, 12), &error));
    EXPECT_FALSE(truncated.close(&error));
    EXPECT_EQ(writer.opens, 1);
    EXPECT_EQ(writer.closes, 1);
}

// The source of an encoder: hands out scripted pieces, or fails.
class ScriptedReader : public WebServerBodyReader {
public:
    // Each entry is one piece to hand out. An empty optional stands for a read that fails.
    explicit ScriptedReader(std::deque<std::optional<std::string>> pieces) : _pieces(std::move(pieces)) {}
    bool open(WebServerError*) override { return true; }
    // An empty queue gives an empty piece, which marks the end of the body. A failing entry sets
    // the error and returns the empty optional, so the failure and its message reach the encoder
    // together.
    std::optional<WebServerData> readData(WebServerError* error) override {
        if (_pieces.empty()) return WebServerData();
        auto piece = _pieces.front();
        _pieces.pop_front();
        if (!piece) WebServerSetError(error, WebServerError::webServer("source failed"));
        return piece;
    }
    void close() override { ++closes; }
    int closes = 0;

private:
    std::deque<std::optional<std::string>> _pieces;
};

// Reads the encoder to its end; every piece before the end must be non-empty.
std::vector<std::string> ReadAll(WebServerGZipEncoder& encoder) {
    std::vector<std::string> pieces;
    WebServerError error;
    while (true) {
        auto piece = encoder.readData(&error);
        EXPECT_TRUE(piece) << error.description();
        // An empty piece ends the loop without being stored. A failed read also ends it, after
        // EXPECT_TRUE has recorded the failure, so the loop cannot spin.
        if (!piece || piece->empty()) break;
        pieces.push_back(std::move(*piece));
    }
    return pieces;
}

// Constructing the encoder alone changes the response. The compressed length cannot be known in
// advance, so the 1234 becomes kWebServerUnknown, and Content-Encoding is set to gzip.
TEST(WebServerGZipEncoderTest, MarksTheResponseAsGzipWithUnknownLength) {
    auto response = WebServerResponse::response();
    response->setContentLength(1234);
    ScriptedReader source({});
    WebServerGZipEncoder encoder(response.get(), &source);
    EXPECT_EQ(response->contentLength(), kWebServerUnknown);
    ASSERT_TRUE(response->additionalHeaders().count("Content-Encoding"));
    EXPECT_EQ(response->additionalHeaders().at("Content-Encoding"), "gzip");
}

// Even with no input, the encoder must produce exactly one non-empty piece holding a complete gzip
// stream, with header and trailer.
TEST(WebServerGZipEncoderTest, EmptyBodyIsOneCompleteStreamThenEmptyPieces) {
    auto response = WebServerResponse::response();
    ScriptedReader source({});
    WebServerGZipEncoder encoder(response.get(), &source);
    WebServerError error;
    ASSERT_TRUE(encoder.open(&error));
    auto pieces = ReadAll(encoder);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(Decompress(pieces[0]), "");
    // After the end, further reads keep returning the empty piece and not an error.
    EXPECT_EQ(encoder.readData(&error), WebServerData());
    encoder.close();
    // Closing the encoder must close its source exactly once.
    EXPECT_EQ(source.closes, 1);
}

// Uses 3 MiB of one repeated byte and 1 MiB of random bytes, fed in random pieces. Every output
// piece must fit kOutputBufferSize, and the joined pieces must decompress to the input.
TEST(WebServerGZipEncoderTest, RoundTripInBoundedPieces) {
    std::string compressible(3 * 1024 * 1024, 'z');
    std::string incompressible = RandomBytes(1024 * 1024, 9);
    for (const std::string& plain : {compressible, incompressible}) {
        std::deque<std::optional<std::string>> script;
        for (auto piece : httpservertest::SplitRandomly(plain, 4, 300000)) script.emplace_back(std::string(piece));
        auto response = WebServerResponse::response();
        ScriptedReader source(script);
        WebServerGZipEncoder encoder(response.get(), &source);
        WebServerError error;
        ASSERT_TRUE(encoder.open(&error));
        std::string coded;
        for (const auto& piece : ReadAll(encoder)) {
            EXPECT_LE(piece.size(), WebServerGZipEncoder::kOutputBufferSize);
            coded += piece;
        }
        EXPECT_EQ(Decompress(coded), plain);
        encoder.close();
    }
}

TEST(WebServerGZipEncoderTest, SourceFailureIsPassedOn) {
    // The script is zero or one good "abc" pieces followed by one failing read.
    for (size_t goodPieces : {0u, 1u}) {
        std::deque<std::optional<std::string>> script(goodPieces, std::string("abc"));
        script.push_back(std::nullopt);
        auto response = WebServerResponse::response();
        ScriptedReader source(script);
        WebServerGZipEncoder encoder(response.get(), &source);
        WebServerError error;
        ASSERT_TRUE(encoder.open(&error));
        // The gzip header comes out with the first piece; a failure of a later
        // read in a call that has produced nothing is that call's result.
        if (goodPieces) {
            EXPECT_FALSE(encoder.readData(&error)->empty());
        }
        // The failing read yields no piece, and the source's message appears unchanged in the
        // error.
        EXPECT_FALSE(encoder.readData(&error));
        EXPECT_EQ(error.localizedDescription(), "source failed");
        encoder.close();
    }
}

}  // namespace
