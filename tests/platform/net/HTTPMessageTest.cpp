// The request head parser and the response head writer.
#include <gtest/gtest.h>

#include "platform/net/HTTPMessage.h"

namespace {

using platform::HTTPHeadParseResult;

// Field lookup ignores name case and trims blanks around values, so "  text/plain " reads as
// "text/plain". The target is kept percent-encoded. A field with an empty value gives an empty
// string, not nullptr.
TEST(HTTPMessageTest, ParsesAWholeHead) {
    platform::HTTPRequestHead head;
    ASSERT_EQ(platform::ParseHTTPRequestHead("GET /a%20b?x=1 HTTP/1.1\r\nhost: h:1\r\ncontent-TYPE:  text/plain \r\n"
                                             "Accept: a\r\nACCEPT: b\r\nX-Empty:\r\n\r\n",
                                             head),
              HTTPHeadParseResult::Complete);
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.target, "/a%20b?x=1");
    EXPECT_EQ(head.versionMinor, 1);
    // Asserted first so that the dereference on the next line cannot run on nullptr.
    ASSERT_NE(head.field("Host"), nullptr);
    EXPECT_EQ(*head.field("Host"), "h:1");
    EXPECT_EQ(*head.field("Content-Type"), "text/plain");
    EXPECT_EQ(*head.field("Accept"), "a, b");  // repeated fields join (RFC 9110 section 5.3)
    EXPECT_EQ(*head.field("X-Empty"), "");
}

// Every row is parsed into a fresh head and must give exactly its expected result. The rows are
// heads that two parsers could split or join differently, heads over a size limit, and two lenient
// cases that must still pass.
TEST(HTTPMessageTest, RefusesWhatCouldBeReadTwoWays) {
    struct Row {
        const char* name;
        std::string head;
        HTTPHeadParseResult expected;
    };
    // 20000 bytes are meant to pass any line limit. An over-long request line reports
    // TargetTooLong, while an over-long field line and 200 fields both report FieldsTooLarge.
    const std::string longTarget = "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n";
    const std::string longField = "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n";
    std::string manyFields = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 200; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
    manyFields += "\r\n";
    // Repeated Content-Length fields pass only when their values agree. Two Host fields never
    // pass. An absolute target is accepted under HTTP/1.0, but a relative one is refused.
    const Row rows[] = {
        {"bare LF line ends", "GET / HTTP/1.1\nHost: h\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"lone CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"obs-fold continuation", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 25), HTTPHeadParseResult::Malformed},
        {"differing Content-Length fields", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         HTTPHeadParseResult::Malformed},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"no version", "GET /\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"HTTP/2.0 request line", "GET / HTTP/2.0\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"method is not a token", "G(T / HTTP/1.1\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"raw byte in the target", "GET /\xC3\xA9 HTTP/1.1\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"relative target", "GET a/b HTTP/1.1\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", HTTPHeadParseResult::Malformed},
        {"not ended by an empty line", "GET / HTTP/1.1\r\n", HTTPHeadParseResult::Malformed},
        {"request line over the limit", longTarget, HTTPHeadParseResult::TargetTooLong},
        {"field line over the limit", longField, HTTPHeadParseResult::FieldsTooLarge},
        {"too many fields", manyFields, HTTPHeadParseResult::FieldsTooLarge},
        {"same Content-Length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
         HTTPHeadParseResult::Complete},
        {"HTTP/1.0 with absolute target", "GET http://h/x HTTP/1.0\r\n\r\n", HTTPHeadParseResult::Complete},
    };
    for (const auto& row : rows) {
        // Labels any failure inside this loop iteration with the row's name.
        SCOPED_TRACE(row.name);
        platform::HTTPRequestHead head;
        EXPECT_EQ(platform::ParseHTTPRequestHead(row.head, head), row.expected);
    }
}

// Each hyphen-separated word gets an upper-case first letter, and the rest of the word is
// lower-cased.
TEST(HTTPMessageTest, CanonicalNames) {
    EXPECT_EQ(platform::HTTPCanonicalHeaderName("content-TYPE"), "Content-Type");
    EXPECT_EQ(platform::HTTPCanonicalHeaderName("if-none-match"), "If-None-Match");
    EXPECT_EQ(platform::HTTPCanonicalHeaderName("x"), "X");
}

// The status code alone selects the reason phrase, "Partial Content" for 206.
TEST(HTTPMessageTest, ResponseHeadRefusesValuesThatWouldSplitIt) {
    platform::HTTPResponseHead head(206);
    // Setting a name that is already present, in any case, replaces its value and keeps one field;
    // the output shows "Content-Range", not the lower-case spelling of the second call.
    EXPECT_TRUE(head.setField("Content-Range", "bytes 2-3/5"));
    EXPECT_TRUE(head.setField("content-range", "bytes 0-1/5"));  // replaces, names ignore case
    // Values with CR, LF or NUL, and names containing a blank, are refused, since they could start
    // a new header line. Refused calls add nothing, so only two fields are serialized; a tab
    // inside a value is allowed.
    EXPECT_FALSE(head.setField("X-Evil", "a\r\nSet-Cookie: b"));
    EXPECT_FALSE(head.setField("X-Evil", std::string("a\0b", 3)));
    EXPECT_FALSE(head.setField("X-Evil", "a\nb"));
    EXPECT_FALSE(head.setField("Bad Name", "v"));
    EXPECT_TRUE(head.setField("X-Tab", "a\tb"));
    // Fields come out in the order they were first set, and the head ends with an empty line.
    EXPECT_EQ(head.serialize(), "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/5\r\nX-Tab: a\tb\r\n\r\n");
    EXPECT_STREQ(platform::HTTPReasonPhrase(431), "Request Header Fields Too Large");
}

}  // namespace
