/*
 * Tests request objects built from a method, URL, headers, path and query. It covers how
 * Content-Length, Transfer-Encoding, Content-Type, Range, conditional and Accept-Encoding headers
 * are read, and which refusals are logged. It also drives the body chain of prepareForWriting,
 * performOpen, performWriteData and performClose, or the plain open, writeData and close, across
 * the data, URL-encoded form, temporary-file and multipart form request types. Make builds any of
 * these types with a fixed URL and path, and a null result means the headers were refused.
 * LogCapture records log messages for as long as it lives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ParserTestSupport.h"
#include "httpserver/WebServerDataRequest.h"
#include "httpserver/WebServerFileRequest.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerLog.h"
#include "httpserver/WebServerMultiPartFormRequest.h"
#include "httpserver/WebServerURLEncodedFormRequest.h"

namespace {

namespace fs = std::filesystem;
// Stands for an unknown length, or an absent start or length in a byte range.
constexpr auto U = kWebServerUnknown;
const char* const kURL = "http://127.0.0.1:8080/upload";

// Returns null when create refuses the headers, which the tables use to mark invalid cases.
template <class T = WebServerRequest>
std::shared_ptr<T> Make(WebServerHeaders headers, const std::string& method = "POST") {
    return T::create(method, kURL, headers, "/upload", WebServerQuery{});
}

// Collects the server's log messages for one test.
class LogCapture {
public:
    // Saves the current level before raising it to debug; the observer captures this, so messages
    // go to this object's vector.
    LogCapture() : _savedLevel(WebServerGetLogLevel()) {
        WebServerSetLogLevel(kWebServerLoggingLevel_Debug);
        WebServerSetLogObserverForTesting([this](int, const std::string& message) { messages.push_back(message); });
    }
    // Clears the observer before restoring the level, so no later log message reaches a destroyed
    // capture.
    ~LogCapture() {
        WebServerSetLogObserverForTesting(nullptr);
        WebServerSetLogLevel(_savedLevel);
    }
    std::vector<std::string> messages;

private:
    int _savedLevel;
};

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool FileExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// A body is recognised only from Content-Length or chunked encoding, with application/octet-stream
// as the default type. A type alone is dropped. The type's media part is lowercased while
// parameters keep their case. 18446744073709551616 is 2^64, one past the largest 64-bit value.
TEST(WebServerRequestTest, InterpretsBodyHeaders) {
    struct Case {
        const char* why;
        WebServerHeaders headers;
        bool valid;
        std::optional<std::string> type;
        std::uint64_t length;
        bool chunked;
    } cases[] = {
        {"length 0 without a type is still a body",
         {{"Content-Length", "0"}},
         true,
         "application/octet-stream",
         0,
         false},
        {"type without length or chunked is dropped", {{"Content-Type", "text/plain"}}, true, std::nullopt, U, false},
        {"type canonical",
         {{"Content-Type", "Text/Plain; Charset=X"}, {"Content-Length", "3"}},
         true,
         "text/plain; Charset=X",
         3,
         false},
        {"chunked without a type", {{"Transfer-Encoding", "Chunked"}}, true, "application/octet-stream", U, true},
        {"header names ignore case", {{"content-length", "5"}, {"CONTENT-TYPE", "a/b"}}, true, "a/b", 5, false},
        {"length together with chunked",
         {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
         false,
         {},
         0,
         false},
        {"negative length", {{"Content-Length", "-1"}}, false, {}, 0, false},
        {"length with trailing garbage", {{"Content-Length", "12abc"}}, false, {}, 0, false},
        {"length without digits", {{"Content-Length", "abc"}}, false, {}, 0, false},
        {"length overflowing 64 bits", {{"Content-Length", "18446744073709551616"}}, false, {}, 0, false},
        {"no body headers", {{"Host", "x"}}, true, std::nullopt, U, false},
    };
    for (const auto& c : cases) {
        auto request = Make(c.headers);
        // Checks validity first; refused requests skip the field checks.
        ASSERT_EQ(request != nullptr, c.valid) << c.why;
        if (!request) continue;
        EXPECT_EQ(request->contentType(), c.type) << c.why;
        // hasBody follows whether a content type was kept.
        EXPECT_EQ(request->hasBody(), c.type.has_value()) << c.why;
        EXPECT_EQ(request->contentLength(), c.length) << c.why;
        EXPECT_EQ(request->usesChunkedTransferEncoding(), c.chunked) << c.why;
    }
}

// Exact texts of the two logged refusals: an invalid length refuses the request, and a type
// without a body is ignored but the request is kept.
TEST(WebServerRequestTest, InvalidContentLengthAndDroppedTypeAreLogged) {
    LogCapture log;
    EXPECT_FALSE(Make({{"Content-Length", "-5"}}));
    EXPECT_TRUE(Make({{"Content-Type", "text/plain"}}, "GET"));
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0],
              "Invalid 'Content-Length' header '-5' for 'POST' request on \"http://127.0.0.1:8080/upload\"");
    EXPECT_EQ(log.messages[1], "Ignoring 'Content-Type' header for 'GET' request on \"http://127.0.0.1:8080/upload\"");
}

// The expected pair is start and length: bytes=0-499 gives {0, 500}, and bytes=-500 gives no start
// with length 500, meaning the last 500 bytes. Each invalid form gives {U, 0} and logs exactly one
// warning, and the unit name ignores case.
TEST(WebServerRequestTest, ByteRangeFromHeader) {
    struct Case {
        const char* range;
        WebServerByteRange expected;
        bool warned;
    } cases[] = {
        {"bytes=0-499", {0, 500}, false}, {"bytes=500-", {500, U}, false}, {"bytes=-500", {U, 500}, false},
        {"bytes=500-100", {U, 0}, true},  // last before first: invalid, ignored
        {"Bytes=0-1", {0, 2}, false},     {"bytes=0-1,5-6", {U, 0}, true}, {"bytes=-0", {U, 0}, true},
        {"items=0-1", {U, 0}, true},      {"bytes=1", {U, 0}, true},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the warning count is per header.
        LogCapture log;
        auto request = Make({{"Range", c.range}}, "GET");
        ASSERT_TRUE(request);
        EXPECT_EQ(request->byteRange(), c.expected) << c.range;
        EXPECT_EQ(request->hasByteRange(), !c.expected.isNone()) << c.range;
        EXPECT_EQ(log.messages.size(), c.warned ? 1u : 0u) << c.range;
    }
    LogCapture log;
    // The logged header shows the value lowercased, though it was sent as "Bytes=…".
    Make({{"Range", "Bytes=0-1,5-6"}}, "GET");
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0],
              "Failed to parse 'Range' header \"bytes=0-1,5-6\" for url: http://127.0.0.1:8080/upload");
    EXPECT_FALSE(Make({}, "GET")->hasByteRange());
}

TEST(WebServerRequestTest, ConditionalFieldsAndGzipAcceptance) {
    auto request = Make({{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"If-None-Match", "\"abc\""}}, "GET");
    // 784111777 is the number of seconds since the Unix epoch at that date.
    EXPECT_EQ(request->ifModifiedSince(), WebServerDate(std::chrono::seconds(784111777)));
    EXPECT_EQ(request->ifNoneMatch(), "\"abc\"");
    EXPECT_FALSE(Make({{"If-Modified-Since", "yesterday"}}, "GET")->ifModifiedSince());

    struct Case {
        std::optional<std::string> acceptEncoding;
        bool accepted;
    } cases[] = {{std::nullopt, true}, {"gzip;q=0", true}, {"deflate, gzip", true}, {"identity", false}, {"", false}};
    for (const auto& c : cases) {
        WebServerHeaders headers;
        if (c.acceptEncoding) headers["Accept-Encoding"] = *c.acceptEncoding;
        EXPECT_EQ(Make(headers, "GET")->acceptsGzipContentEncoding(), c.accepted)
            << c.acceptEncoding.value_or("(none)");
    }
}

TEST(WebServerRequestTest, BodyChainOpensOnceAndAttributesCanBeRemoved) {
    auto request = Make({{"Content-Length", "2"}});
    request->prepareForWriting();
    // The odd domain shows whether a call wrote into the error.
    WebServerError error("untouched", 1);
    EXPECT_TRUE(request->performOpen(&error));
    EXPECT_FALSE(request->performOpen(&error));
    EXPECT_EQ(error.domain(), "untouched");  // the second open reports no error object
    EXPECT_TRUE(request->performWriteData("ab", &error));
    EXPECT_TRUE(request->performClose(&error));

    // A value is stored under a key, and storing an empty std::any removes that key, so the lookup
    // returns nullptr.
    request->setAttribute(std::vector<std::string>{"42"}, "WebServerRequestAttribute_RegexCaptures");
    ASSERT_TRUE(request->attributeForKey("WebServerRequestAttribute_RegexCaptures"));
    EXPECT_EQ(
        std::any_cast<std::vector<std::string>>(*request->attributeForKey("WebServerRequestAttribute_RegexCaptures")),
        std::vector<std::string>{"42"});
    request->setAttribute(std::any(), "WebServerRequestAttribute_RegexCaptures");
    EXPECT_EQ(request->attributeForKey("WebServerRequestAttribute_RegexCaptures"), nullptr);
}

TEST(WebServerRequestTest, DescriptionListsQueryAndHeadersSorted) {
    auto request = WebServerRequest::create("GET", kURL, {{"host", "h"}, {"Accept", "*/*"}}, "/upload",
                                            WebServerQuery{{"b", "2"}, {"a", "1"}});
    // Method and path first, then the query sorted by name with two-space indents, a blank line,
    // and the headers sorted by name.
    EXPECT_EQ(request->description(), "GET /upload\n  a = 1\n  b = 2\n\nAccept: */*\nhost: h");
}

TEST(WebServerRequestTest, GzipBodyReachesTheRequestDecoded) {
    std::string body = "hello, gzip world";
    std::string coded = httpservertest::Compress(body);
    // The coding name GZIP is matched regardless of case, and pieces fed in random splits are
    // decoded into one body.
    auto request = Make<WebServerDataRequest>({{"Content-Length", std::to_string(coded.size())},
                                               {"Content-Encoding", "GZIP"},
                                               {"Content-Type", "text/plain"}});
    request->prepareForWriting();
    WebServerError error;
    ASSERT_TRUE(request->performOpen(&error));
    for (auto piece : httpservertest::SplitRandomly(coded, 7, 5)) ASSERT_TRUE(request->performWriteData(piece, &error));
    ASSERT_TRUE(request->performClose(&error));
    EXPECT_EQ(request->data(), body);
    EXPECT_EQ(request->text(), body);
}

TEST(WebServerDataRequestTest, AnnouncedLengthIsNotReservedBlindlyAndBodiesAreCapped) {
    // A peer announcing a terabyte is refused before anything is allocated.
    auto huge = Make<WebServerDataRequest>({{"Content-Length", "1000000000000"}});
    WebServerError error;
    EXPECT_FALSE(huge->open(&error));
    EXPECT_EQ(error.domain(), kWebServerErrorDomain);
    EXPECT_EQ(error.code(), kWebServerErrorCodeBodyTooLarge);

    // Below the cap, only a bounded reservation is made up front.
    auto large =
        Make<WebServerDataRequest>({{"Content-Length", std::to_string(WebServerDataRequest::kMaximumBodySize)}});
    ASSERT_TRUE(large->open(&error));
    // A length at the cap still reserves at most 2 MiB when opened.
    EXPECT_LE(large->data().capacity(), 2u * 1024 * 1024);

    // A chunked body (length unknown) fails once it grows past the cap.
    auto chunked = Make<WebServerDataRequest>({{"Transfer-Encoding", "chunked"}});
    ASSERT_TRUE(chunked->open(&error));
    std::string megabyte(1024 * 1024, 'x');
    size_t written = 0;
    error = WebServerError();
    while (chunked->writeData(megabyte, &error)) written += megabyte.size();
    EXPECT_EQ(written, WebServerDataRequest::kMaximumBodySize);
    EXPECT_EQ(error.code(), kWebServerErrorCodeBodyTooLarge);
}

TEST(WebServerDataRequestTest, TextAndJSONFollowTheContentType) {
    // Return values are ignored; each case checks only the decoded results.
    auto write = [](const std::shared_ptr<WebServerDataRequest>& request, std::string_view body) {
        WebServerError error;
        request->open(&error);
        request->writeData(body, &error);
        request->close(&error);
    };
    auto latin1 =
        Make<WebServerDataRequest>({{"Content-Type", "text/plain; charset=iso-8859-1"}, {"Content-Length", "4"}});
    write(latin1, "caf\xE9");
    // text() converts from the declared charset to UTF-8, so the single byte 0xE9 becomes two
    // bytes.
    EXPECT_EQ(latin1->text(), "caf\xC3\xA9");

    auto json =
        Make<WebServerDataRequest>({{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", "9"}});
    write(json, "{\"a\":[1]}");
    EXPECT_FALSE(json->text());  // only text/ types have text
    ASSERT_TRUE(json->jsonObject());
    EXPECT_EQ((*json->jsonObject())["a"][0], 1);

    // text/json still parses as JSON and fails on invalid input, while text() stays available
    // because the type is a text type.
    auto broken = Make<WebServerDataRequest>({{"Content-Type", "text/json"}, {"Content-Length", "2"}});
    write(broken, "{x");
    EXPECT_FALSE(broken->jsonObject());
    EXPECT_EQ(broken->text(), "{x");

    auto plain = Make<WebServerDataRequest>({{"Content-Type", "application/octet-stream"}, {"Content-Length", "2"}});
    write(plain, "{}");
    EXPECT_FALSE(plain->jsonObject());
    // The description shows a byte count for the body instead of its content.
    EXPECT_EQ(plain->description(),
              "POST /upload\n\nContent-Length: 2\nContent-Type: application/octet-stream\n\n<2 bytes>");
}

// Plus signs become spaces and escapes are decoded. An unknown charset leaves the decoded bytes as
// they are, and iso-8859-1 raw bytes are converted to UTF-8.
TEST(WebServerURLEncodedFormRequestTest, DecodesTheBodyWithItsCharset) {
    struct Case {
        const char* type;
        std::string body;
        WebServerQuery expected;
    } cases[] = {
        {"application/x-www-form-urlencoded", "a=1&b=x+y%21", {{"a", "1"}, {"b", "x y!"}}},
        {"application/x-www-form-urlencoded; charset=x-unknown", "n=%C3%A9", {{"n", "\xC3\xA9"}}},
        {"application/x-www-form-urlencoded; charset=iso-8859-1", "n=\xE9", {{"n", "\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        // Whole and one byte at a time: a piece boundary inside an escape changes nothing.
        for (const auto& pieces : {std::vector<std::string_view>{c.body}, httpservertest::SplitBytes(c.body)}) {
            auto request = Make<WebServerURLEncodedFormRequest>(
                {{"Content-Type", c.type}, {"Content-Length", std::to_string(c.body.size())}});
            WebServerError error;
            request->prepareForWriting();
            ASSERT_TRUE(request->performOpen(&error));
            for (auto piece : pieces) ASSERT_TRUE(request->performWriteData(piece, &error));
            ASSERT_TRUE(request->performClose(&error));
            EXPECT_EQ(request->arguments(), c.expected) << c.type;
        }
    }
    EXPECT_EQ(WebServerURLEncodedFormRequest::mimeType(), "application/x-www-form-urlencoded");
}

TEST(WebServerFileRequestTest, WritesTheBodyToATemporaryFileRemovedOnRelease) {
    std::string path;
    {
        auto request = Make<WebServerFileRequest>({{"Content-Length", "10"}});
        path = request->temporaryPath();
        EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::temp_directory_path());
        WebServerError error;
        // umask is fixed at 022 only around open, so the expected mode 0644 does not depend on the
        // process's own mask.
        mode_t savedMask = umask(022);
        bool opened = request->open(&error);
        umask(savedMask);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(request->writeData("hello ", &error));
        ASSERT_TRUE(request->writeData("file", &error));
        ASSERT_TRUE(request->close(&error));
        std::ifstream file(path);
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "hello file");
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0644u);
    }
    // The temporary file is removed when the request is destroyed.
    EXPECT_FALSE(FileExists(path));

    // Released without ever being opened: nothing is left behind, nothing fails.
    auto unopened = Make<WebServerFileRequest>({{"Content-Length", "1"}});
    path = unopened->temporaryPath();
    unopened.reset();
    EXPECT_FALSE(FileExists(path));
}

// A process started with standard input closed hands out descriptor 0 first.
TEST(WebServerFileRequestTest, DescriptorZeroIsAValidFile) {
    // Closing standard input makes descriptor 0 the lowest free one, so the request's open
    // receives it.
    int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    close(STDIN_FILENO);
    auto request = Make<WebServerFileRequest>({{"Content-Length", "2"}});
    WebServerError error;
    bool opened = request->open(&error);
    bool written = opened && request->writeData("ok", &error);
    bool closed = opened && request->close(&error);
    // Standard input is restored before any check runs; the results were kept in variables for
    // that reason.
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(written);
    EXPECT_TRUE(closed);
    // The file stays in place while the request is alive, and holds both bytes written through
    // descriptor 0.
    EXPECT_EQ(fs::file_size(request->temporaryPath()), 2u);
}

TEST(WebServerFileRequestTest, RefusesAPathPlantedBeforeTheBodyArrives) {
    auto request = Make<WebServerFileRequest>({{"Content-Length", "1"}});
    std::string target = request->temporaryPath() + ".target";
    // A dangling link planted at the temporary path before open.
    ASSERT_EQ(symlink(target.c_str(), request->temporaryPath().c_str()), 0);
    WebServerError error;
    // open refuses an existing path with EEXIST rather than following the link, so the link's
    // target is never created.
    EXPECT_FALSE(request->open(&error));
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), EEXIST);
    EXPECT_FALSE(FileExists(target));
    request.reset();
}

// Repeated control names are all kept, and lookup returns the first in body order. Name lookup is
// case-sensitive.
TEST(WebServerMultiPartFormRequestTest, ParsesPartsAndReportsEachFailure) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntwo\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n\x01\x02\r\n"
        "--XyZ--\r\n";
    auto request = Make<WebServerMultiPartFormRequest>(
        {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Content-Length", std::to_string(body.size())}});
    WebServerError error;
    request->prepareForWriting();
    ASSERT_TRUE(request->performOpen(&error));
    ASSERT_TRUE(request->performWriteData(body, &error));
    ASSERT_TRUE(request->performClose(&error));
    ASSERT_EQ(request->arguments().size(), 2u);
    EXPECT_EQ(request->firstArgumentForControlName("a")->string(), "one");
    EXPECT_EQ(request->firstArgumentForControlName("A"), nullptr);
    ASSERT_TRUE(request->firstFileForControlName("f"));
    EXPECT_EQ(request->firstFileForControlName("f")->fileName(), "x.bin");

    auto noBoundary =
        Make<WebServerMultiPartFormRequest>({{"Content-Type", "multipart/form-data"}, {"Content-Length", "1"}});
    // A multipart type without a boundary fails at open.
    EXPECT_FALSE(noBoundary->open(&error));
    EXPECT_EQ(error.localizedDescription(), "Failed starting to parse multipart form data");

    auto truncated = Make<WebServerMultiPartFormRequest>(
        {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Content-Length", "1"}});
    ASSERT_TRUE(truncated->open(&error));
    // Cutting three bytes leaves the closing delimiter incomplete, so the failure appears only at
    // close.
    ASSERT_TRUE(truncated->writeData(body.substr(0, body.size() - 3), &error));
    EXPECT_FALSE(truncated->close(&error));
    EXPECT_EQ(error.localizedDescription(), "Failed finishing to parse multipart form data");
    EXPECT_EQ(truncated->arguments().size(), 2u);  // parts completed so far stay

    auto malformed = Make<WebServerMultiPartFormRequest>(
        {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Content-Length", "1"}});
    ASSERT_TRUE(malformed->open(&error));
    // A part without Content-Disposition fails during writeData, as soon as its headers are
    // parsed.
    EXPECT_FALSE(malformed->writeData("--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--\r\n", &error));
    EXPECT_EQ(error.localizedDescription(), "Failed continuing to parse multipart form data");
    EXPECT_EQ(WebServerMultiPartFormRequest::mimeType(), "multipart/form-data");
}

}  // namespace
