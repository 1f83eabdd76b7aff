/*
 * Tests the server's free helper functions one area at a time: HTTP and ISO dates, header values,
 * charset conversion and content types, percent escaping and URL-encoded forms, socket address
 * text and the primary address, MD5 digests, and the level-filtered log. Most tests are tables of
 * inputs and expected results, where an empty optional marks a refused input. The logging tests
 * change process-wide state, the level, the observer, the terminal flag and standard error itself,
 * and WebServerLogTest puts it back in TearDown. The primary-address test runs in a forked child
 * so its new network namespace never touches the test process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerLog.h"

using namespace std::chrono;

namespace {

// WebServerDate holds a duration since the Unix epoch, so a negative count is a time before 1970,
// as the -1 case shows.
WebServerDate FromUnix(long long secondsSinceEpoch) { return WebServerDate(seconds(secondsSinceEpoch)); }

// --- Dates -------------------------------------------------------------------

TEST(WebServerDatesTest, FormatsAndParsesRFC822InGMT) {
    struct Case {
        long long unixTime;
        const char* text;
    } cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},         {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    // Each case is checked both ways: formatting gives the text, and parsing that text gives back
    // the same instant to the second.
    for (const auto& c : cases) {
        EXPECT_EQ(WebServerHTTPDateString(FromUnix(c.unixTime)), c.text);
        auto parsed = WebServerDateFromHTTPDateString(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, FromUnix(c.unixTime)) << c.text;
    }
    // Sub-second parts are cut, never rounded up into the next second.
    EXPECT_EQ(WebServerHTTPDateString(FromUnix(784111777) + milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(WebServerDatesTest, RefusesTextsThatAreNotAnIMFFixdate) {
    // Each text departs from the one accepted form in a single way: zone name, older date forms, a
    // one-digit day, a trailing blank, lowercase names, an impossible date or time, a non-digit or
    // negative field, or a year the date type cannot hold.
    const char* texts[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
        "Sun Nov  6 08:49:37 1994",        // asctime
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        "sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 19x4 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:-7 GMT",
        "Sun, 06 Nov 0997 08:49:37 GMT",  // beyond what the clock can hold
        "Sun, 06 Nov 9997 08:49:37 GMT",
    };
    // Only an empty optional passes; a parsed date of any value fails the case.
    for (const char* text : texts) EXPECT_FALSE(WebServerDateFromHTTPDateString(text)) << text;
}

TEST(WebServerDatesTest, ISODatesEndInZeroOffset) {
    EXPECT_EQ(WebServerISODateString(FromUnix(784111777)), "1994-11-06T08:49:37+00:00");
    EXPECT_EQ(WebServerDateFromISODateString("1994-11-06T08:49:37+00:00"), FromUnix(784111777));
    // A trailing Z is refused; only the +00:00 offset is read.
    EXPECT_FALSE(WebServerDateFromISODateString("1994-11-06T08:49:37Z"));
    // Month 13 is refused, so the fields are range-checked, not only read as digits.
    EXPECT_FALSE(WebServerDateFromISODateString("1994-13-06T08:49:37+00:00"));
    // A blank in place of T is refused.
    EXPECT_FALSE(WebServerDateFromISODateString("1994-11-06 08:49:37+00:00"));
}

// --- Header values -----------------------------------------------------------

TEST(WebServerHeaderValueTest, CanonicalValueLowersOnlyThePartBeforeParameters) {
    // Only the part before the first semicolon is lowered; parameter names and values keep their
    // case.
    EXPECT_EQ(WebServerCanonicalHeaderValue("Text/HTML; Charset=UTF-8"), "text/html; Charset=UTF-8");
    EXPECT_EQ(WebServerCanonicalHeaderValue("CHUNKED"), "chunked");
    // An absent value stays absent rather than becoming an empty string.
    EXPECT_EQ(WebServerCanonicalHeaderValue(std::optional<std::string>()), std::nullopt);
    // The text is cut at the semicolon and not trimmed, so the blank before it stays.
    EXPECT_EQ(WebServerHeaderValueWithoutParameters("text/html ; charset=x"), "text/html ");
    EXPECT_EQ(WebServerHeaderValueWithoutParameters("text/html"), "text/html");
}

// Each case isolates one rule: a name matches only as a whole parameter name, never as the tail of
// another such as cnonce or filename, never inside a quoted value, and never as the header value's
// first token; an unquoted value ends at a blank, comma or semicolon, and an empty or unterminated
// value counts as absent.
TEST(WebServerHeaderValueTest, ParameterValues) {
    struct Case {
        const char* why;
        const char* value;
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"plain", "multipart/form-data; boundary=xyz", "boundary", "xyz"},
        {"quoted", "form-data; name=\"field\"", "name", "field"},
        {"name is case-insensitive", "form-data; NAME=\"a\"", "name", "a"},
        {"unquoted value ends at a blank", "Digest realm=x y", "realm", "x"},
        {"unquoted value ends at a comma", "Digest nonce=abc, realm=x", "nonce", "abc"},
        {"unquoted value ends at a semicolon", "multipart/form-data; boundary=xyz; charset=utf-8", "boundary", "xyz"},
        {"nonce= never inside cnonce=", "Digest cnonce=\"c\", nonce=\"n\"", "nonce", "n"},
        {"cnonce alone gives no nonce", "Digest username=\"u\", cnonce=\"c\"", "nonce", std::nullopt},
        {"name= never inside filename=", "form-data; filename=\"f.txt\"", "name", std::nullopt},
        {"filename before name", "form-data; filename=\"f.txt\"; name=\"field\"", "name", "field"},
        {"not inside a quoted value", "form-data; title=\"x name=evil\"; name=\"good\"", "name", "good"},
        {"the value itself is no parameter", "boundary=xyz", "boundary", std::nullopt},
        {"empty quoted value", "form-data; name=\"\"", "name", std::nullopt},
        {"empty unquoted value", "form-data; name=; filename=x", "name", std::nullopt},
        {"unterminated quote", "text/plain; charset=\"utf-8", "charset", std::nullopt},
        {"absent", "text/plain", "charset", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WebServerHeaderParameterValue(c.value, c.name), c.expected) << c.why;
}

// The accepted range ends at 2^63 - 1; one more is refused, as is the all-ones value, and so is
// any sign, blank, hex prefix, exponent, separator or empty text.
TEST(WebServerHeaderValueTest, ContentLengthIsDigitsOnlyWithoutOverflow) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", 0},
        {"123", 123},
        {"007", 7},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", std::nullopt},  // past the longest body taken
        {"18446744073709551614", std::nullopt},
        {"18446744073709551615", std::nullopt},  // the all-ones value means unknown
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1,2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WebServerParseContentLength(c.text), c.expected) << "'" << c.text << "'";
}

// A list is Chunked only when chunked comes once and last; another coding before it, or one alone,
// is Unsupported, while chunked twice or not last is Malformed, as is a list with nothing but
// empty elements. Parameters on chunked make it Unsupported.
TEST(WebServerHeaderValueTest, TransferEncodingIsChunkedOnlyWhenChunkedComesOnceAndLast) {
    using Coding = WebServerTransferCoding;
    struct Case {
        const char* value;
        Coding expected;
    } cases[] = {
        {"chunked", Coding::Chunked},
        {"Chunked", Coding::Chunked},
        {"chunked,", Coding::Chunked},  // empty list elements count for nothing
        {" , chunked", Coding::Chunked},
        {"gzip", Coding::Unsupported},
        {"xchunked", Coding::Unsupported},
        {"chunkedx", Coding::Unsupported},
        {"identity", Coding::Unsupported},
        {"gzip, chunked", Coding::Unsupported},
        {"chunked;q=1", Coding::Unsupported},
        {"chunked, chunked", Coding::Malformed},
        {"chunked, gzip", Coding::Malformed},
        {"gzip, chunked, chunked", Coding::Malformed},
        {"", Coding::Malformed},
        {" , ", Coding::Malformed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WebServerParseTransferEncoding(c.value), c.expected) << "'" << c.value << "'";
    }
}

TEST(WebServerHeaderValueTest, ByteRanges) {
    // U is the unknown marker: the start of a suffix range and the length of an open-ended one.
    constexpr auto U = kWebServerUnknown;
    struct Case {
        const char* text;
        // The second field is a length, not a last offset: bytes=0-499 gives {0, 500}, bytes=0-0
        // gives {0, 1}, and bytes=-500 gives an unknown start with 500 bytes.
        std::optional<WebServerByteRange> expected;
    } cases[] = {
        {"bytes=0-499", WebServerByteRange{0, 500}},
        {"bytes=500-", WebServerByteRange{500, U}},
        {"bytes=-500", WebServerByteRange{U, 500}},
        {"bytes=500-100", std::nullopt},  // last before first: invalid, the field is ignored
        {"Bytes=0-1", WebServerByteRange{0, 2}},
        {"bytes=0-0", WebServerByteRange{0, 1}},
        {"bytes=0-1,5-6", std::nullopt},
        {"bytes=0-1,", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"items=0-1", std::nullopt},
        {"bytes=1", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=1-2-3", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"bytes=1-+2", std::nullopt},
        {"bytes=0x10-", std::nullopt},
        {"bytes=-1 0", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
        {"bytes=-99999999999999999999", std::nullopt},
        {"bytes=0-99999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    // Only a single range is taken; lists, signs, hex, inner blanks, a zero-length suffix and
    // numbers past 64 bits all give no range, as does a last offset before the first.
    for (const auto& c : cases) EXPECT_EQ(WebServerParseByteRange(c.text), c.expected) << "'" << c.text << "'";
}

TEST(WebServerHeaderValueTest, EntityTagsMatchWithOrWithoutQuotes) {
    struct Case {
        const char* ifNoneMatch;
        const char* eTag;
        // Quotes on either side and a W/ prefix in the header are ignored, a comma list matches if
        // any member does, and a lone * matches anything; otherwise the whole tag must be equal, a
        // comma inside quotes does not split the list, and an empty tag never matches.
        bool expected;
    } cases[] = {
        {"\"abc\"", "abc", true},
        {"abc", "abc", true},
        {"abc", "\"abc\"", true},
        {"\"abc\"", "\"abc\"", true},
        {"W/\"abc\"", "\"abc\"", true},  // If-None-Match compares weakly (RFC 9110 13.1.2)
        {"\"x\", \"abc\"", "abc", true},
        {" * ", "abc", true},
        {"\"a,b\"", "a,b", true},
        {"\"abcd\"", "abc", false},
        {"\"ab\"", "abc", false},
        {"", "abc", false},
        {"\"\"", "", false},
        {"12/1700000000/5", "12/1700000000/5", true},
        {"12/1700000000/5", "12/1700000000/6", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebServerETagMatches(c.ifNoneMatch, c.eTag), c.expected) << c.ifNoneMatch << " vs " << c.eTag;
}

// --- Character sets --------------------------------------------------------------

TEST(WebServerCharsetTest, EncodingForCharset) {
    // Charset names are compared without regard to case and accept the Latin1 alias.
    EXPECT_EQ(WebServerStringEncodingForCharset("iso-8859-1"), kWebServerLatin1Encoding);
    EXPECT_EQ(WebServerStringEncodingForCharset("Latin1"), kWebServerLatin1Encoding);
    EXPECT_EQ(WebServerStringEncodingForCharset("utf8"), kWebServerUTF8Encoding);
    // With no charset at all the encoding is UTF-8.
    EXPECT_EQ(WebServerStringEncodingForCharset(std::nullopt), kWebServerUTF8Encoding);
    // An unknown name also falls back to UTF-8 rather than failing.
    EXPECT_EQ(WebServerStringEncodingForCharset("x-no-such-charset"), kWebServerUTF8Encoding);
    // Option suffixes of the converter are not charset names.
    EXPECT_EQ(WebServerStringEncodingForCharset("ISO-8859-1//TRANSLIT"), kWebServerUTF8Encoding);
    // A name outside the fixed constants is looked up and comes back in upper case.
    EXPECT_EQ(WebServerStringEncodingForCharset("windows-1252").name, "WINDOWS-1252");
}

TEST(WebServerCharsetTest, DecodesAndEncodesText) {
    // Latin-1 bytes come back as UTF-8 text.
    EXPECT_EQ(WebServerStringFromData("caf\xE9", kWebServerLatin1Encoding), "caf\xC3\xA9");
    // windows-1252 is converted through the encoding looked up by name, which gives a different
    // result from Latin-1 for this byte.
    EXPECT_EQ(WebServerStringFromData("\x80", WebServerStringEncodingForCharset("windows-1252")), "\xE2\x82\xAC");
    // Well-formed UTF-8 passes through unchanged.
    EXPECT_EQ(WebServerStringFromData("caf\xC3\xA9", kWebServerUTF8Encoding), "caf\xC3\xA9");
    // Malformed UTF-8: overlong "/", a surrogate, a truncated sequence, above U+10FFFF.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\xFF"})
        EXPECT_FALSE(WebServerStringFromData(bad, kWebServerUTF8Encoding)) << bad;

    // With the last argument false, text whose characters all fit the target is encoded exactly.
    EXPECT_EQ(WebServerDataFromString("caf\xC3\xA9", kWebServerLatin1Encoding, false), "caf\xE9");
    // With it true, a character Latin-1 cannot hold becomes a question mark.
    EXPECT_EQ(WebServerDataFromString("1\xE2\x82\xAC", kWebServerLatin1Encoding, true), "1?");
    // With it false, the same input gives no data at all instead of a partial result.
    EXPECT_FALSE(WebServerDataFromString("1\xE2\x82\xAC", kWebServerLatin1Encoding, false));
    // The three-byte sequence fits windows-1252 as one byte, while the four-byte one does not and
    // becomes a question mark.
    EXPECT_EQ(WebServerDataFromString("\xE2\x82\xAC\xF0\x9F\x98\x80", WebServerStringEncodingForCharset("windows-1252"),
                                      true),
              "\x80?");
}

TEST(WebServerCharsetTest, TextualTypesAndDataDescriptions) {
    EXPECT_TRUE(WebServerIsTextualContentType("text/plain"));
    // Parameters after the type do not stop a match, and some application types count as textual.
    EXPECT_TRUE(WebServerIsTextualContentType("application/json; charset=utf-8"));
    EXPECT_TRUE(WebServerIsTextualContentType("application/xml"));
    // The type match is case-sensitive: Text/plain is not textual.
    EXPECT_FALSE(WebServerIsTextualContentType("Text/plain"));
    EXPECT_FALSE(WebServerIsTextualContentType("image/png"));

    // Textual data is shown as UTF-8 after conversion from the declared charset.
    EXPECT_EQ(WebServerDataDescription("h\xE9llo", "text/plain; charset=iso-8859-1"), "h\xC3\xA9llo");
    EXPECT_EQ(WebServerDataDescription("hello", "text/plain"), "hello");
    // Non-textual data is shown only by its byte count.
    EXPECT_EQ(WebServerDataDescription("\x89PNG", "image/png"), "<4 bytes>");
    // Textual data that does not decode falls back to the byte count as well.
    EXPECT_EQ(WebServerDataDescription("\xFF", "text/plain"), "<1 bytes>");
}

TEST(WebServerCharsetTest, ContentTypesForExtensions) {
    EXPECT_EQ(WebServerContentTypeForExtension("css"), "text/css");
    // Extensions are looked up without regard to case.
    EXPECT_EQ(WebServerContentTypeForExtension("CSS"), "text/css");
    EXPECT_EQ(WebServerContentTypeForExtension("mp4"), "video/mp4");
    EXPECT_EQ(WebServerContentTypeForExtension("JPG"), "image/jpeg");
    // Empty and unknown extensions get the generic binary type.
    EXPECT_EQ(WebServerContentTypeForExtension(""), "application/octet-stream");
    EXPECT_EQ(WebServerContentTypeForExtension("nosuchextension"), "application/octet-stream");
}

// --- URLs and forms ------------------------------------------------------------------

TEST(WebServerURLTest, PercentEscaping) {
    // Reserved characters are escaped as a percent sign and two uppercase hex digits, so / and ?
    // inside a path segment survive.
    EXPECT_EQ(WebServerPercentEscapeString("a b/c?d&e=f+g:h@i"), "a%20b%2Fc%3Fd%26e%3Df%2Bg%3Ah%40i");
    EXPECT_EQ(WebServerPercentEscapeString("caf\xC3\xA9"), "caf%C3%A9");
    EXPECT_EQ(WebServerPercentEscapeString("\"<>#%\n"), "%22%3C%3E%23%25%0A");
    // These unreserved and sub-delimiter characters pass through as they are.
    EXPECT_EQ(WebServerPercentEscapeString("-._~!$'()*,;"), "-._~!$'()*,;");

    EXPECT_EQ(WebServerPercentUnescapeString("caf%C3%A9%20x"), "caf\xC3\xA9 x");
    // Lowercase hex digits are accepted when unescaping.
    EXPECT_EQ(WebServerPercentUnescapeString("%2e%2E"), "..");
    // A plus sign stays a plus sign here; only form decoding turns it into a blank.
    EXPECT_EQ(WebServerPercentUnescapeString("a+b"), "a+b");
    EXPECT_EQ(WebServerPercentUnescapeString(WebServerPercentEscapeString("x/\xE2\x82\xAC?")), "x/\xE2\x82\xAC?");
    // Malformed escapes, and escapes that decode to invalid UTF-8, make the whole result empty.
    for (const char* bad : {"%zz", "%4", "%", "a%", "%FF", "%C0%AF"})
        EXPECT_FALSE(WebServerPercentUnescapeString(bad)) << bad;
}

TEST(WebServerURLTest, URLEncodedForms) {
    struct Case {
        const char* text;
        WebServerQuery expected;
    } cases[] = {
        {"a=1&b=x+y%21&a=2", {{"a", "2"}, {"b", "x y!"}}},
        {"=1", {}},
        {"a", {}},
        {"a=", {{"a", ""}}},
        {"", {}},
        {"a=1&=2&b=3", {{"a", "1"}}},
        {"k=v&", {{"k", "v"}}},
        {"a=%ZZ&b=2", {{"b", "2"}}},
        {"n%C3%A4me=v%C3%A4lue", {{"n\xC3\xA4me", "v\xC3\xA4lue"}}},
        {"a=1=2", {{"a", "1=2"}}},
    };
    // A repeated key keeps its later value, so a=1 then a=2 gives 2; pairs with an empty key, no
    // equals sign or a bad escape are dropped while the rest of the form is kept, and only the
    // first equals sign splits key from value.
    for (const auto& c : cases) EXPECT_EQ(WebServerDecodeURLEncodedForm(c.text), c.expected) << c.text;
}

TEST(WebServerURLTest, UndecodableFormPairIsLoggedAtWarning) {
    std::vector<std::pair<int, std::string>> lines;
    WebServerSetLogObserverForTesting(
        [&](int level, const std::string& message) { lines.emplace_back(level, message); });
    int saved = WebServerGetLogLevel();
    WebServerSetLogLevel(kWebServerLoggingLevel_Debug);
    WebServerDecodeURLEncodedForm("a+b=%ZZ+1");
    // Level and observer are process-wide, so both are put back before the assertions, which could
    // otherwise return with them still set.
    WebServerSetLogLevel(saved);
    WebServerSetLogObserverForTesting(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, kWebServerLoggingLevel_Warning);
    // The key is shown decoded, with its plus sign as a blank; the value keeps its undecodable
    // escape as written.
    EXPECT_EQ(lines[0].second, "Failed parsing URL encoded form for key \"a b\" and value \"%ZZ 1\"");
}

// --- Addresses -------------------------------------------------------------------

TEST(WebServerAddressTest, SocketAddressStrings) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(8080);
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    std::string v4Data(reinterpret_cast<const char*>(&v4), sizeof v4);
    // The second argument adds the port.
    EXPECT_EQ(WebServerSocketAddressString(v4Data, false), "127.0.0.1");
    EXPECT_EQ(WebServerSocketAddressString(v4Data, true), "127.0.0.1:8080");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "::1", &v6.sin6_addr);
    std::string v6Data(reinterpret_cast<const char*>(&v6), sizeof v6);
    // The access log keeps host and port as they are; a URL needs the brackets.
    EXPECT_EQ(WebServerSocketAddressString(v6Data, true), "::1:80");
    EXPECT_EQ(WebServerSocketAddressAuthority(v6Data), "[::1]:80");
    EXPECT_EQ(WebServerSocketAddressAuthority(v4Data), "127.0.0.1:8080");
    // IPv6 data cut to the size of an IPv4 address gives no authority.
    EXPECT_FALSE(WebServerSocketAddressAuthority(v6Data.substr(0, sizeof(sockaddr_in))));

    // Cut-short data, empty data and an AF_UNIX family all give no text.
    EXPECT_FALSE(WebServerSocketAddressString(v6Data.substr(0, sizeof(sockaddr_in)), true));  // cut short
    EXPECT_FALSE(WebServerSocketAddressString(std::string(), true));
    sockaddr_storage unknown{};
    unknown.ss_family = AF_UNIX;
    EXPECT_FALSE(
        WebServerSocketAddressString(std::string(reinterpret_cast<const char*>(&unknown), sizeof unknown), true));
}

// In a fresh network namespace the only interface is the loopback one, down,
// and there is no default route: the loopback interface stands in for the
// primary one, and answers only once it is up.
TEST(WebServerAddressTest, PrimaryAddressFallsBackToLoopbackInterface) {
    // unshare in a forked child keeps the new namespace out of the test process; the child reports
    // each step through its exit code.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 77 marks a missing permission, which the parent turns into a skip.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (WebServerPrimaryAddress(false)) _exit(1);  // lo is down
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        // Copying at most IFNAMSIZ - 1 bytes keeps the zero that value-initialization put at the
        // end of ifr_name.
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // The current flags are read first, so setting IFF_UP keeps the others.
        if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) _exit(2);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(sock, SIOCSIFFLAGS, &request) != 0) _exit(3);
        close(sock);
        if (WebServerPrimaryAddress(false) != std::optional<std::string>("127.0.0.1")) _exit(4);
        auto v6 = WebServerPrimaryAddress(true);
        if (v6 && *v6 != "::1") _exit(5);  // IPv6 may be disabled on the host
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to create a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- Digests -----------------------------------------------------------------------

TEST(WebServerDigestTest, MD5OfRFC1321TestSuite) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // The format-string form and the plain-string form must give the same digest for every
        // case.
        EXPECT_EQ(WebServerMD5HexDigest("%s", c.text), c.digest) << c.text;
        EXPECT_EQ(WebServerMD5HexDigestOfString(c.text), c.digest) << c.text;
    }
    // RFC 2617 3.5: HA1 of the example account.
    EXPECT_EQ(WebServerMD5HexDigest("%s:%s:%s", "Mufasa", "testrealm@host.com", "Circle Of Life"),
              "939e7578ed9e3c518a452acee763bce9");
}

// --- Logging -----------------------------------------------------------------------

class WebServerLogTest : public ::testing::Test {
protected:
    void SetUp() override { _savedLevel = WebServerGetLogLevel(); }
    void TearDown() override {
        WebServerSetLogLevel(_savedLevel);
        WebServerSetLogObserverForTesting(nullptr);
        // The terminal flag is reset too, so the next test's check of standard error starts over.
        WebServerResetLogTerminalFlagForTesting();
    }

    // Runs the work with standard error replaced by the descriptor.
    template <class Work>
    void withStandardError(int descriptor, Work work) {
        // Buffered output is flushed first so nothing written earlier lands in the replacement
        // descriptor.
        fflush(stderr);
        // The duplicate keeps the original standard error open so it can be put back after the
        // work.
        int saved = dup(STDERR_FILENO);
        dup2(descriptor, STDERR_FILENO);
        // The flag is reset after the swap so the log checks the new descriptor, not the one it
        // saw before.
        WebServerResetLogTerminalFlagForTesting();
        work();
        dup2(saved, STDERR_FILENO);
        close(saved);
    }

    // The level found at SetUp, put back in TearDown.
    int _savedLevel = 0;
};

TEST_F(WebServerLogTest, MessagesBelowTheLevelAreNeverFormatted) {
    int formatted = 0;
    // The lambda counts its calls, so any evaluation of a log argument shows up in formatted.
    auto argument = [&] {
        ++formatted;
        return "x";
    };
    std::vector<int> levels;
    WebServerSetLogObserverForTesting([&](int level, const std::string&) { levels.push_back(level); });
    WebServerSetLogLevel(kWebServerLoggingLevel_Error);
    WEBSERVER_LOG_WARNING("%s", argument());
    WEBSERVER_LOG_INFO("%s", argument());
    // Below the Error level the arguments are never evaluated, not merely left unprinted.
    EXPECT_EQ(formatted, 0);
    WEBSERVER_LOG_ERROR("%s", argument());
    EXPECT_EQ(formatted, 1);
    WebServerSetLogLevel(kWebServerLoggingLevel_Verbose);
    // At the Verbose level a debug message is still filtered out; only the verbose one reaches the
    // observer and is formatted.
    WEBSERVER_LOG_DEBUG("%s", argument());
    WEBSERVER_LOG_VERBOSE("%s", argument());
    EXPECT_EQ(levels, (std::vector<int>{kWebServerLoggingLevel_Error, kWebServerLoggingLevel_Verbose}));
    EXPECT_EQ(formatted, 2);
}

TEST_F(WebServerLogTest, WritesOneLineOnlyWhenStandardErrorIsATerminal) {
    WebServerSetLogLevel(kWebServerLoggingLevel_Debug);

    int pipeEnds[2];
    // The pipe is non-blocking, so reading it while empty fails at once instead of waiting.
    ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC), 0);
    // A pipe is not a terminal, so the error message is dropped.
    withStandardError(pipeEnds[1], [] { WEBSERVER_LOG_ERROR("not on a terminal %d", 1); });
    char buffer[256];
    EXPECT_LT(read(pipeEnds[0], buffer, sizeof buffer), 0);  // nothing was written
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // The pseudo-terminal's other end is a terminal, so the message is written with its level tag.
    withStandardError(terminal, [] { WEBSERVER_LOG_WARNING("on a %s", "terminal"); });
    // Reading the master end returns what the log wrote to the terminal end.
    ssize_t count = read(master, buffer, sizeof buffer);
    ASSERT_GT(count, 0);
    // The terminal turns "\n" into "\r\n" on output.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "[WARNING] on a terminal\r\n");
    close(terminal);
    close(master);
}

}  // namespace
