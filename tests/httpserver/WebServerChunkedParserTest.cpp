/*
 * Checks WebServerChunkedParser, which decodes a chunked HTTP body handed to it in pieces and
 * passes the chunk data to a writer callback. Feed drives one parser over a list of pieces and
 * gathers its result, failure, written data and consumed bytes into an Outcome. FeedEveryWay runs
 * the same input whole, byte by byte and in twenty random splittings and requires the same Outcome
 * from each, so every table case also shows that the answer does not depend on where reads are
 * cut. The last tests drive a parser directly to check streaming and a refusing writer.
 */
#include <gtest/gtest.h>

#include "ParserTestSupport.h"
#include "httpserver/WebServerChunkedParser.h"

namespace {

using Result = WebServerChunkedParser::Result;
using Failure = WebServerChunkedParser::Failure;

// The defaulted == compares every member, so one EXPECT_EQ checks result, failure, decoded data
// and consumption together.
struct Outcome {
    Result result = Result::NeedMoreData;
    Failure failure = Failure::None;
    std::string data;
    size_t consumed = 0;  // of the whole input
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "result " << int(o.result) << " failure " << int(o.failure) << " data '" << o.data << "' consumed "
               << o.consumed;
}

// Feeds the pieces in order, stopping at the first result other than NeedMoreData.
Outcome Feed(const std::vector<std::string_view>& pieces) {
    Outcome outcome;
    // The writer keeps every chunk and returns true, so the parser never stops on the writer's
    // account.
    WebServerChunkedParser parser([&](std::string_view data) {
        outcome.data.append(data);
        return true;
    });
    for (auto piece : pieces) {
        size_t consumed = 0;
        // consumed is what this piece gave up; summed over the pieces it is the offset in the
        // whole input where a Complete body ends.
        outcome.result = parser.append(piece, &consumed);
        outcome.consumed += consumed;
        // Pieces after a Complete or Failed result are never offered, so bytes after the body stay
        // unconsumed, as the rest column of the valid cases expects.
        if (outcome.result != Result::NeedMoreData) break;
    }
    outcome.failure = parser.failure();
    if (outcome.result == Result::Failed) outcome.consumed = 0;  // where it stopped depends on the pieces
    return outcome;
}

// Whole, one byte at a time and in random pieces: always the same outcome.
Outcome FeedEveryWay(std::string_view input) {
    Outcome whole = Feed({input});
    EXPECT_EQ(Feed(httpservertest::SplitBytes(input)), whole) << "one byte at a time";
    // Pieces of at most 9 bytes, with seeds 1 to 20, so a failing splitting can be replayed from
    // its seed.
    for (unsigned seed = 1; seed <= 20; ++seed)
        EXPECT_EQ(Feed(httpservertest::SplitRandomly(input, seed, 9)), whole) << "seed " << seed;
    return whole;
}

TEST(WebServerChunkedParserTest, DecodesValidBodies) {
    struct Case {
        const char* why;
        std::string input;
        std::string data;
        size_t rest;  // bytes after the body, not consumed
    } cases[] = {
        {"two chunks", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia", 0},
        {"extension ignored", "4;name=\"v;x\"\r\nWiki\r\n0;last\r\n\r\n", "Wiki", 0},
        {"blank before extension", "4 \t;x\r\nWiki\r\n0\r\n\r\n", "Wiki", 0},
        {"hex digits in both cases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", "0123456789abcdefghijk", 0},
        {"leading zeros", "0004\r\nWiki\r\n000\r\n\r\n", "Wiki", 0},
        {"trailer fields dropped", "1\r\nx\r\n0\r\nExpires: never\r\nX-A: b\r\n\r\n", "x", 0},
        {"empty body", "0\r\n\r\n", "", 0},
        {"bytes after the body are left", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "x", 16},
        {"binary chunk data", std::string("3\r\n\0\r\n\r\n0\r\n\r\n", 13), std::string("\0\r\n", 3), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Outcome outcome = FeedEveryWay(c.input);
        EXPECT_EQ(outcome.result, Result::Complete);
        EXPECT_EQ(outcome.data, c.data);
        // consumed ends just after the final empty line; with a request following the body, its 16
        // bytes are the rest left unconsumed.
        EXPECT_EQ(outcome.consumed, c.input.size() - c.rest);
    }
}

// Some cases fail only after good data: in the one with data longer than its size, the four bytes
// Wiki are taken as the chunk and the parser then finds p where the CR LF must be.
TEST(WebServerChunkedParserTest, RefusesMalformedBodies) {
    struct Case {
        const char* why;
        std::string input;
        Failure failure;
    } cases[] = {
        {"not hex", "x\r\n", Failure::InvalidChunkSize},
        {"negative", "-4\r\nWiki\r\n0\r\n\r\n", Failure::InvalidChunkSize},
        {"sign", "+4\r\nWiki\r\n0\r\n\r\n", Failure::InvalidChunkSize},
        {"0x prefix", "0x4\r\nWiki\r\n0\r\n\r\n", Failure::InvalidChunkSize},
        {"leading blank", " 4\r\nWiki\r\n0\r\n\r\n", Failure::InvalidChunkSize},
        {"empty size", "\r\nWiki\r\n", Failure::InvalidChunkSize},
        {"only an extension", ";x\r\n", Failure::InvalidChunkSize},
        {"bare line feed", "4\nWiki\r\n0\r\n\r\n", Failure::InvalidChunkSize},
        {"17 hex digits overflow", "10000000000000000\r\nx", Failure::InvalidChunkSize},
        {"data longer than its size", "4\r\nWikipedia\r\n0\r\n\r\n", Failure::MissingTerminatingCRLF},
        {"missing CR LF after data", "4\r\nWiki0\r\n\r\n", Failure::MissingTerminatingCRLF},
        {"size line too long", "4;" + std::string(WebServerChunkedParser::kMaximumLineLength, 'x') + "\r\n",
         Failure::LineTooLong},
        {"trailer too large", "0\r\n" + std::string(WebServerChunkedParser::kMaximumTrailerSize, 'x') + "\r\n\r\n",
         Failure::TrailerTooLarge},
        {"trailer line without CR", "0\r\nX: y\n\r\n", Failure::MalformedTrailer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Outcome outcome = FeedEveryWay(c.input);
        EXPECT_EQ(outcome.result, Result::Failed);
        EXPECT_EQ(outcome.failure, c.failure);
    }
}

// A body no larger than 2^63 - 1 bytes in all is waited for; a size line
// that goes past it fails at once, before any of its data is awaited.
TEST(WebServerChunkedParserTest, SizesPastTheLongestBodyFailAtTheirSizeLine) {
    // Sizes are summed over chunks: in the last case 1 plus 0x7FFFFFFFFFFFFFFF makes 2^63, one
    // past the longest body, so the second size line fails although neither size fails alone.
    struct Case {
        const char* why;
        std::string input;
        Result result;
    } cases[] = {
        {"2^63 - 1", "7FFFFFFFFFFFFFFF\r\nabc", Result::NeedMoreData},
        {"2^63 - 1 with leading zeros", "00007fffffffffffffff\r\nabc", Result::NeedMoreData},
        {"2^63", "8000000000000000\r\nabc", Result::Failed},
        {"2^64 - 1", "FFFFFFFFFFFFFFFF\r\nabc", Result::Failed},
        {"2^64 - 1 with an extension", "ffffffffffffffff;x=y\r\n", Result::Failed},
        {"2^64", "10000000000000000\r\n", Result::Failed},
        {"two chunks, 2^63 - 1 in all", "1\r\na\r\n7FFFFFFFFFFFFFFE\r\nabc", Result::NeedMoreData},
        {"two chunks, 2^63 in all", "1\r\na\r\n7FFFFFFFFFFFFFFF\r\nabc", Result::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Outcome outcome = FeedEveryWay(c.input);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.failure, c.result == Result::Failed ? Failure::InvalidChunkSize : Failure::None);
    }
}

TEST(WebServerChunkedParserTest, ChunkDataIsPassedOnAsItArrives) {
    std::string received;
    WebServerChunkedParser parser([&](std::string_view data) {
        received.append(data);
        return true;
    });
    // A 1 MiB chunk: its first bytes reach the writer before the rest exists.
    EXPECT_EQ(parser.append("100000\r\n" + std::string(1000, 'a')), Result::NeedMoreData);
    // All 1000 bytes were written though 1 MiB was declared, so the writer is called on parts of a
    // chunk.
    EXPECT_EQ(received.size(), 1000u);
    // The remaining 0x100000 - 1000 bytes end the chunk, and its CR LF is taken in the same read.
    EXPECT_EQ(parser.append(std::string(0x100000 - 1000, 'b') + "\r\n"), Result::NeedMoreData);
    EXPECT_EQ(received.size(), 0x100000u);
    // The last-chunk line alone is not Complete: the empty line ending the trailer section is
    // still awaited.
    EXPECT_EQ(parser.append("0\r\n"), Result::NeedMoreData);
    EXPECT_EQ(parser.append("\r\n"), Result::Complete);  // the last CR LF in a later read
    // bodyLength counts decoded data only, not sizes, CR LFs or framing.
    EXPECT_EQ(parser.bodyLength(), 0x100000u);
}

TEST(WebServerChunkedParserTest, AFailingWriterStopsTheBody) {
    int calls = 0;
    WebServerChunkedParser parser([&](std::string_view) {
        ++calls;
        return false;
    });
    // The first chunk's data reaches the writer, whose false return fails the body, so the second
    // chunk is never written and calls stays 1.
    EXPECT_EQ(parser.append("4\r\nWiki\r\n4\r\nmore\r\n0\r\n\r\n"), Result::Failed);
    EXPECT_EQ(parser.failure(), Failure::WriterFailed);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(parser.append("0\r\n\r\n"), Result::Failed);  // stays failed
}

}  // namespace
