// Handler matching, the directory listing and the conditional-request rules,
// driven without sockets.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "httpserver/WebServer.h"
#include "httpserver/WebServerConnection.h"
#include "httpserver/WebServerDataResponse.h"
#include "httpserver/WebServerFunctions.h"

namespace {

namespace fs = std::filesystem;

// The handler the connection would pick: the first, in list order, whose match
// block makes a request.
struct Match {
    // Both stay null when no handler matched.
    std::shared_ptr<WebServerHandler> handler;
    std::shared_ptr<WebServerRequest> request;
};

Match FindHandler(const WebServer& server, const std::string& method, const std::string& path) {
    for (const auto& handler : server.handlers()) {
        auto request =
            handler->matchBlock()(method, "http://localhost" + path, WebServerHeaders(), path, WebServerQuery());
        if (request) return {handler, request};
    }
    return {};
}

// The result stays null unless the process block calls its completion before returning, because
// the completion is the only place answer is set.
std::shared_ptr<WebServerResponse> Answer(const Match& match) {
    std::shared_ptr<WebServerResponse> answer;
    match.handler->asyncProcessBlock()(
        match.request, [&](std::shared_ptr<WebServerResponse> response) { answer = std::move(response); });
    return answer;
}

// Follows the reading order prepareForReading, performOpen, then readData until an empty piece or
// a failure, then performClose. Errors are ignored by passing null.
std::string Body(WebServerResponse& response) {
    response.prepareForReading();
    response.performOpen(nullptr);
    std::string body;
    while (auto piece = response.readData(nullptr)) {
        if (piece->empty()) break;
        body += *piece;
    }
    response.performClose();
    return body;
}

// The returned text response carries the tag, so a test can tell which handler answered.
WebServerProcessBlock Tagged(const std::string& tag) {
    return [tag](std::shared_ptr<WebServerRequest>) -> std::shared_ptr<WebServerResponse> {
        return WebServerDataResponse::responseWithText(tag);
    };
}

TEST(WebServerHandlerTest, MatchingTable) {
    WebServer server;
    server.addHandlerForMethod("GET", "/Movie", &WebServerRequest::create, Tagged("fixed"));
    server.addHandlerForMethodPathRegex("GET", "^/user/([0-9]+)$", &WebServerRequest::create, Tagged("user"));
    // The base path points at a folder that does not exist. The handler still matches, but its
    // answer is 404.
    server.addGETHandlerForBasePath("/files/", "/nonexistent", std::nullopt, 0, false);
    server.addDefaultHandlerForMethod("PUT", &WebServerRequest::create, Tagged("put"));
    struct Row {
        const char* method;
        const char* path;
        const char* tag;  // nullptr: no handler takes it
    };
    const Row rows[] = {
        {"GET", "/movie", "fixed"},                                     // fixed paths ignore case
        {"GET", "/MOVIE", "fixed"},       {"POST", "/movie", nullptr},  // methods are exact
        {"get", "/movie", nullptr},       {"GET", "/user/42", "user"},
        {"GET", "/USER/42", "user"},  // patterns ignore case
        {"GET", "/user/x", nullptr},      {"GET", "/user/42/more", nullptr},
        {"GET", "/files/x", "directory"}, {"GET", "/Files/x", nullptr},  // base paths are case-sensitive
        {"HEAD", "/files/x", nullptr},                                   // the connection maps HEAD to GET first
        {"PUT", "/anything", "put"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        Match match = FindHandler(server, row.method, row.path);
        // A null tag means no handler may produce a request.
        if (!row.tag) {
            EXPECT_FALSE(match.request);
            continue;
        }
        ASSERT_TRUE(match.request);
        auto response = Answer(match);
        ASSERT_TRUE(response);
        if (std::string(row.tag) == "directory") {
            EXPECT_EQ(response->statusCode(), 404);  // the folder does not exist
        } else {
            EXPECT_EQ(Body(*response), row.tag);
        }
    }
}

// An anchored pattern captures its one group, "42".
TEST(WebServerHandlerTest, PatternCapturesEveryMatchSkippingGroupsThatDidNotTakePart) {
    WebServer server;
    server.addHandlerForMethodPathRegex("GET", "^/user/([0-9]+)$", &WebServerRequest::create, Tagged("user"));
    auto single = FindHandler(server, "GET", "/user/42");
    ASSERT_TRUE(single.request);
    auto captures = single.request->attributeForKey(kWebServerRequestAttribute_RegexCaptures);
    ASSERT_TRUE(captures);
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(*captures), (std::vector<std::string>{"42"}));

    server.removeAllHandlers();
    // The unanchored pattern is applied repeatedly over "/a1b". It matches "a1" with both groups,
    // then "b", whose optional second group takes no part and is left out, giving a, 1, b.
    server.addHandlerForMethodPathRegex("GET", "([a-z])([0-9])?", &WebServerRequest::create, Tagged("all"));
    auto many = FindHandler(server, "GET", "/a1b");
    ASSERT_TRUE(many.request);
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(
                  *many.request->attributeForKey(kWebServerRequestAttribute_RegexCaptures)),
              (std::vector<std::string>{"a", "1", "b"}));
}

// Both handlers match /x, and FindHandler finds the one added last first, so "second" answers.
TEST(WebServerHandlerTest, LaterHandlerWinsAndInvalidAdditionsAreIgnored) {
    WebServer server;
    server.addHandlerForMethod("GET", "/x", &WebServerRequest::create, Tagged("first"));
    server.addHandlerForMethod("GET", "/x", &WebServerRequest::create, Tagged("second"));
    EXPECT_EQ(Body(*Answer(FindHandler(server, "GET", "/x"))), "second");

    // Each addition below is invalid in one way: a path without a leading slash, a base path
    // without a leading or trailing slash, a malformed pattern, or a null request factory. The
    // handler count must not change.
    const auto count = server.handlers().size();
    server.addHandlerForMethod("GET", "x", &WebServerRequest::create, Tagged("no slash"));
    server.addGETHandlerForBasePath("/base", "/tmp", std::nullopt, 0, true);
    server.addGETHandlerForBasePath("base/", "/tmp", std::nullopt, 0, true);
    server.addHandlerForMethodPathRegex("GET", "([", &WebServerRequest::create, Tagged("bad pattern"));
    server.addHandlerForMethod("GET", "/y", nullptr, Tagged("no request class"));
    EXPECT_EQ(server.handlers().size(), count);
}

TEST(WebServerHandlerTest, StaticDataAndFileHandlers) {
    // mkdtemp replaces the X characters to create a new folder and returns its path.
    char pattern[] = "/tmp/pellovani-handler-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    std::ofstream(folder + "/five.txt") << "hello";
    WebServer server;
    server.addGETHandlerForPath("/data", "abc", "text/plain", 60);
    server.addGETHandlerForPath("/file", folder + "/five.txt", false, 10, true);
    // Fixed paths ignore case, so "/DATA" reaches the "/data" handler.
    auto data = Answer(FindHandler(server, "GET", "/DATA"));
    EXPECT_EQ(data->cacheControlMaxAge(), 60u);
    EXPECT_EQ(Body(*data), "abc");

    // In "hello", bytes 2 to 3 inclusive are "ll". The request is built by hand so it can carry a
    // Range header, and it is given to front(), which is the file handler because it was added
    // last.
    WebServerHeaders headers{{"Range", "bytes=2-3"}};
    auto request = WebServerRequest::create("GET", "http://h/file", headers, "/file", WebServerQuery());
    Match match{server.handlers().front(), request};
    auto file = Answer(match);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->statusCode(), 206);
    EXPECT_EQ(file->additionalHeaders().at("Accept-Ranges"), "bytes");
    EXPECT_EQ(file->cacheControlMaxAge(), 10u);
    EXPECT_EQ(Body(*file), "ll");
    fs::remove_all(folder);
}

// The fixture's served folder holds a file whose name needs escaping, a dot file, a subfolder with
// index.html and inner.txt, a symlink to a file outside the folder, and a symlink to the parent.
// The handler serves the folder at "/" with a max age of 3600.
class DirectoryHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellovani-directory-XXXXXX";
        _root = ::mkdtemp(pattern);
        _served = _root + "/served";
        fs::create_directories(_served + "/sub");
        std::ofstream(_served + "/a b&<i>.txt") << "file";
        std::ofstream(_served + "/.hidden") << "hidden";
        std::ofstream(_served + "/sub/index.html") << "<p>index</p>";
        std::ofstream(_served + "/sub/inner.txt") << "inner";
        std::ofstream(_root + "/outside.txt") << "outside";
        fs::create_symlink(_root + "/outside.txt", _served + "/link.txt");
        fs::create_symlink(_root, _served + "/up");
        _server.addGETHandlerForBasePath("/", _served, std::nullopt, 3600, true);
    }
    void TearDown() override { fs::remove_all(_root); }

    // Reports a missing match as a failure and returns null instead of answering.
    std::shared_ptr<WebServerResponse> get(const std::string& path) {
        Match match = FindHandler(_server, "GET", path);
        EXPECT_TRUE(match.request);
        return match.request ? Answer(match) : nullptr;
    }

    std::string _root;
    std::string _served;
    WebServer _server;
};

// Removing sub leaves a single listed entry, since the dot file and both symlinks are hidden. The
// href percent-encodes the space, &, < and >, while the link text escapes them as HTML entities.
TEST_F(DirectoryHandlerTest, ListingIsExactEscapedAndHidesDotNamesAndLinks) {
    fs::remove_all(_served + "/sub");
    auto listing = get("/");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->statusCode(), 200);
    EXPECT_EQ(listing->cacheControlMaxAge(), 3600u);
    EXPECT_EQ(listing->contentType(), "text/html; charset=utf-8");
    EXPECT_EQ(Body(*listing),
              "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<ul>\n"
              "<li><a href=\"a%20b%26%3Ci%3E.txt\">a b&amp;&lt;i&gt;.txt</a></li>\n"
              "</ul>\n</body></html>\n");
}

// Removing the file leaves only the subfolder, whose href and text both end with "/".
TEST_F(DirectoryHandlerTest, SubfolderEntryEndsWithASlash) {
    fs::remove(_served + "/a b&<i>.txt");
    auto listing = get("/");
    ASSERT_TRUE(listing);
    EXPECT_EQ(Body(*listing),
              "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<ul>\n"
              "<li><a href=\"sub/\">sub/</a></li>\n"
              "</ul>\n</body></html>\n");
}

// Paths that climb out with "..", that follow either symlink, that name a missing file, or that
// resolve to the folder's parent must all give 404.
TEST_F(DirectoryHandlerTest, NothingOutsideTheFolderIsServed) {
    for (const char* path : {"/../outside.txt", "/sub/../../outside.txt", "/link.txt", "/up/outside.txt", "/up/",
                             "/missing.txt", "/sub/.."}) {
        SCOPED_TRACE(path);
        auto response = get(path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), 404);
    }
    // The length 17 keeps the NUL: 12 characters of the file name, the NUL, then ".jpg". The NUL
    // must not cut the path down to the existing file.
    auto withNul = get(std::string("/a b&<i>.txt\0.jpg", 17));
    ASSERT_TRUE(withNul);
    EXPECT_EQ(withNul->statusCode(), 404);
    // A plain file inside a subfolder is still served, so the 404s above are not refusing
    // everything.
    auto inner = get("/sub/inner.txt");
    ASSERT_TRUE(inner);
    EXPECT_EQ(Body(*inner), "inner");
}

// The handler is replaced by one with index.html as its index file, so "/sub/" serves that file's
// content.
TEST_F(DirectoryHandlerTest, IndexFileAndRanges) {
    _server.removeAllHandlers();
    _server.addGETHandlerForBasePath("/", _served, std::string("index.html"), 3600, true);
    auto index = get("/sub/");
    ASSERT_TRUE(index);
    EXPECT_EQ(Body(*index), "<p>index</p>");

    // In "inner", bytes 1 to 2 are "nn".
    WebServerHeaders headers{{"Range", "bytes=1-2"}};
    auto request =
        WebServerRequest::create("GET", "http://h/sub/inner.txt", headers, "/sub/inner.txt", WebServerQuery());
    auto ranged = Answer(Match{_server.handlers().front(), request});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->statusCode(), 206);
    EXPECT_EQ(ranged->additionalHeaders().at("Accept-Ranges"), "bytes");
    EXPECT_EQ(Body(*ranged), "nn");

    // A range starting beyond the 5-byte file is refused with 416, and Content-Range gives the
    // full length.
    WebServerHeaders beyond{{"Range", "bytes=100-"}};
    request = WebServerRequest::create("GET", "http://h/sub/inner.txt", beyond, "/sub/inner.txt", WebServerQuery());
    auto refused = Answer(Match{_server.handlers().front(), request});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode(), 416);
    EXPECT_EQ(refused->additionalHeaders().at("Content-Range"), "bytes */5");
}

// --- Conditional requests ------------------------------------------------------------------

WebServerDate At(std::int64_t seconds, std::int64_t nanoseconds = 0) {
    // Adds seconds and nanoseconds since the epoch, then converts the sum to WebServerDate's own
    // duration type.
    return WebServerDate(std::chrono::duration_cast<WebServerDate::duration>(std::chrono::seconds(seconds) +
                                                                             std::chrono::nanoseconds(nanoseconds)));
}

TEST(WebServerConditionalTest, Matrix) {
    // The half-second fraction makes sure an If-Modified-Since in the same whole second still
    // counts as not modified.
    const WebServerDate modified = At(784111777, 500'000'000);  // Sun, 06 Nov 1994 08:49:37.5 GMT
    struct Row {
        const char* name;
        const char* method;
        const char* ifNoneMatch;      // nullptr: absent
        const char* ifModifiedSince;  // nullptr: absent
        int status;
        int expected;
    };
    // The rows show these rules: a matching If-None-Match decides before the date, a matching tag
    // gives 412 for POST, an unparsable date is ignored, and only the success statuses 200 and 206
    // are ever changed.
    const Row rows[] = {
        {"no conditions", "GET", nullptr, nullptr, 200, 200},
        {"tag matches", "GET", "abc", nullptr, 200, 304},
        {"quoted tag matches", "GET", "\"abc\"", nullptr, 200, 304},
        {"tag in a list", "GET", "\"x\", \"abc\"", nullptr, 200, 304},
        {"star", "GET", "*", nullptr, 200, 304},
        {"tag differs", "GET", "\"abd\"", nullptr, 200, 200},
        {"tag matches for POST", "POST", "abc", nullptr, 200, 412},
        {"same second, fraction ignored", "GET", nullptr, "Sun, 06 Nov 1994 08:49:37 GMT", 200, 304},
        {"later date", "GET", nullptr, "Sun, 06 Nov 1994 09:00:00 GMT", 200, 304},
        {"earlier date", "GET", nullptr, "Sun, 06 Nov 1994 08:49:36 GMT", 200, 200},
        {"unparsable date", "GET", nullptr, "yesterday", 200, 200},
        {"tag differs, date matches: tag decides", "GET", "\"other\"", "Sun, 06 Nov 1994 09:00:00 GMT", 200, 200},
        {"tag matches, date older: tag decides", "GET", "abc", "Sun, 06 Nov 1994 08:00:00 GMT", 200, 304},
        {"206 counts as success", "GET", "abc", nullptr, 206, 304},
        {"404 untouched", "GET", "abc", nullptr, 404, 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WebServerHeaders headers;
        if (row.ifNoneMatch) headers["If-None-Match"] = row.ifNoneMatch;
        if (row.ifModifiedSince) headers["If-Modified-Since"] = row.ifModifiedSince;
        auto request = WebServerRequest::create(row.method, "http://h/x", headers, "/x", WebServerQuery());
        ASSERT_TRUE(request);
        auto response = WebServerDataResponse::responseWithText("body");
        response->setStatusCode(row.status);
        response->setETag(std::string("abc"));
        response->setLastModifiedDate(modified);
        response->setCacheControlMaxAge(3600);
        // When no condition applies, the result is the very same response object. Otherwise it is
        // a new response carrying the changed status.
        auto result = WebServerConnection::conditionalResponse(response, *request);
        EXPECT_EQ(result->statusCode(), row.expected);
        // A 304 or 412 result has no body but keeps the ETag, the modification date and the max
        // age of the original response.
        if (row.expected == 304 || row.expected == 412) {
            EXPECT_FALSE(result->hasBody());
            EXPECT_EQ(result->eTag(), "abc");
            EXPECT_EQ(result->lastModifiedDate(), modified);
            EXPECT_EQ(result->cacheControlMaxAge(), 3600u);
        } else {
            // This compares the shared pointers, so it checks that the same object came back and
            // not just an equal one.
            EXPECT_EQ(result, response);
        }
    }
}

}  // namespace
