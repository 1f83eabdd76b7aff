// Request collection fed whole and in random pieces: faults at chunk
// boundaries show at once.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "upnp/eventserver/BasicHTTPRequest.h"

using upnp::BasicHTTPRequest;

namespace {

// The LastChange value is itself escaped XML; the request's CONTENT-LENGTH comes from this
// string's size, so editing it keeps the request consistent.
const std::string kBody =
    "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>"
    "&lt;Event&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;TransportState val=&quot;PLAYING&quot;/&gt;"
    "&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>";

// Builds a NOTIFY with seven header lines, each ended by eol, and the same eol again for the blank
// line before the body.
std::string request(const std::string& eol) {
    return "NOTIFY /Event HTTP/1.1" + eol + "HOST: 10.0.0.1:52809" + eol + "CONTENT-TYPE: text/xml" + eol +
           "CONTENT-LENGTH: " + std::to_string(kBody.size()) + eol + "NT: upnp:event" + eol + "NTS: upnp:propchange" +
           eol + "SID: uuid:abc" + eol + "SEQ: 7" + eol + eol + kBody;
}

// Feeds the bytes in pieces of random sizes; the result of the last piece.
int feed(BasicHTTPRequest& r, const std::string& bytes, std::mt19937& random, std::size_t maxPiece) {
    // result starts at 1, so the check before the first piece cannot fire; a 0 seen with bytes
    // still left means the request was judged complete too early.
    std::size_t at = 0;
    int result = 1;
    while (at < bytes.size()) {
        // Each piece is 1 to maxPiece bytes, clipped to what is left: with 7 bytes left and a draw
        // of 40, the last piece is 7.
        const std::size_t n =
            std::min(bytes.size() - at, std::uniform_int_distribution<std::size_t>(1, maxPiece)(random));
        if (result == 0) ADD_FAILURE() << "complete before its last byte, at " << at;
        result = r.AddData(bytes.data() + at, static_cast<int>(n));
        at += n;
    }
    return result;
}

TEST(BasicHTTPRequest, SameRequestWholeOrInRandomPieces) {
    std::mt19937 random(20261212);
    for (const std::string eol : {"\r\n", "\n"}) {
        const std::string bytes = request(eol);
        for (int round = 0; round < 300; ++round) {
            BasicHTTPRequest r("10.0.0.2", 40000);
            // Round 0 sends everything at once; rounds 3, 6, 9 and so on use pieces of at most 3
            // bytes, so cuts land inside line endings; the rest use up to 40.
            const std::size_t maxPiece = round == 0 ? bytes.size() : (round % 3 == 0 ? 3 : 40);
            ASSERT_EQ(feed(r, bytes, random, maxPiece), 0) << "round " << round;
            EXPECT_EQ(r.method(), "NOTIFY");
            EXPECT_EQ(r.path(), "/Event");
            EXPECT_EQ(r.version(), "HTTP/1.1");
            // HOST, CONTENT-TYPE, CONTENT-LENGTH, NT, NTS, SID and SEQ make seven.
            EXPECT_EQ(r.headers().size(), 7u);
            EXPECT_EQ(r.headers().at("SID"), "uuid:abc");
            EXPECT_EQ(std::string(r.body(), static_cast<std::size_t>(r.bodyLength())), kBody);
            // Exactly the declared body was sent, so nothing is held back for a following request.
            EXPECT_EQ(r.TakeRemainder(), "");
        }
    }
}

TEST(BasicHTTPRequest, BytesAfterTheBodyBelongToTheNextRequest) {
    BasicHTTPRequest r("10.0.0.2", 40000);
    // The start of a second request follows the body in the same buffer; the first must still
    // complete and the extra line must be kept whole.
    const std::string bytes = request("\r\n") + "NOTIFY /Event HTTP/1.1\r\n";
    ASSERT_EQ(r.AddData(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(std::string(r.body(), static_cast<std::size_t>(r.bodyLength())), kBody);
    EXPECT_EQ(r.TakeRemainder(), "NOTIFY /Event HTTP/1.1\r\n");
}

TEST(BasicHTTPRequest, ReportsWhatIsStillMissing) {
    BasicHTTPRequest r("10.0.0.2", 40000);
    const std::string bytes = request("\r\n");
    // head is the request line, the headers and the blank line.
    const std::size_t head = bytes.size() - kBody.size();
    // While the head is unfinished AddData returns 1, however much is missing.
    EXPECT_EQ(r.AddData(bytes.data(), 10), 1) << "head incomplete";
    // This call ends the head and brings 5 body bytes; the result is the number of body bytes
    // still missing.
    EXPECT_EQ(r.AddData(bytes.data() + 10, static_cast<int>(head - 10 + 5)), static_cast<int>(kBody.size() - 5));
}

TEST(BasicHTTPRequest, HeadTricklingInByteByByteIsReadInLinearTime) {
    // A peer that sends a long head one byte per segment must not make the
    // server thread rescan everything it holds for every byte: that took
    // tens of seconds for a head near the size cap, with every event waiting.
    std::string head = "NOTIFY /Event HTTP/1.1\r\n";
    while (head.size() < BasicHTTPRequest::kMaxRequestSize - 1024) head += "X-Pad: b\r\n";
    // There is no CONTENT-LENGTH, so the request ends at the blank line with an empty body.
    head += "SID: uuid:slow\r\n\r\n";
    BasicHTTPRequest r("10.0.0.2", 40000);
    const auto start = std::chrono::steady_clock::now();
    int result = 1;
    // The loop stops once AddData stops reporting missing bytes, so a result of 0 after the last
    // byte is what the next assertion checks.
    for (std::size_t i = 0; i < head.size() && result > 0; ++i) result = r.AddData(&head[i], 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(result, 0);
    EXPECT_EQ(r.headers().at("SID"), "uuid:slow");
    EXPECT_EQ(r.bodyLength(), 0);
}

}  // namespace
