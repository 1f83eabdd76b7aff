// Responses: file byte-range resolution and reading, data, template, JSON,
// error page and streamed bodies, and the gzip reader chain.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "httpserver/WebServerDataResponse.h"
#include "httpserver/WebServerErrorResponse.h"
#include "httpserver/WebServerFileResponse.h"
#include "httpserver/WebServerStreamedResponse.h"
#include "httpserver/ParserTestSupport.h"

namespace {

namespace fs = std::filesystem;

class TemporaryFolder {
public:
    TemporaryFolder() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/pellovani-response-XXXXXX";
        _path = ::mkdtemp(pattern);
    }
    ~TemporaryFolder() { fs::remove_all(_path); }
    std::string write(const std::string& name, const std::string& contents) const {
        std::string path = _path + "/" + name;
        // The unnamed stream is flushed and closed at the end of the statement, so the file holds
        // all of its contents before the path is returned. An existing file of the same name is
        // truncated, not replaced.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Fills deterministic bytes so that a shifted or misplaced range shows up as a mismatch. i*7 alone
// repeats every 256 bytes; the i/251 term moves later blocks. For example, byte 251 is (1757 + 1)
// & 0xFF = 222 rather than 221.
std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return data;
}

// Everything the reader chain hands out, or nullopt on a failure.
std::optional<std::string> ReadBody(WebServerResponse& response, WebServerError* error = nullptr) {
    // Drives the read API to the end and returns the whole body. The loop reads piece right after
    // performReadDataWithCompletion returns, so the completion must already have run by then. A
    // missing piece means failure, and an empty piece ends the body. The 100000 cap stops a reader
    // that never ends.
    response.prepareForReading();
    if (!response.performOpen(error)) return std::nullopt;
    std::string body;
    for (int pieces = 0; pieces < 100000; ++pieces) {
        std::optional<WebServerData> piece;
        bool failed = false;
        response.performReadDataWithCompletion([&](std::optional<WebServerData> data, const WebServerError* failure) {
            piece = std::move(data);
            // Failure is judged by the absence of data, not by the error pointer. The error is
            // copied out only when the caller passed somewhere to store it.
            failed = !piece;
            if (failure && error) *error = *failure;
        });
        if (failed) {
            // The response is closed on the failure path as well as after a complete read.
            response.performClose();
            return std::nullopt;
        }
        if (piece->empty()) break;
        body += *piece;
    }
    response.performClose();
    return body;
}

// Short alias used in byte ranges for an absent start or an absent length.
constexpr std::uint64_t U = kWebServerUnknown;

// One expected outcome of resolving a range. made says whether the factory returns a response at
// all, and offset and length give the slice of the file that the body and contentLength must
// match.
struct RangeCase {
    const char* name;
    WebServerByteRange range;
    bool made;
    int status;
    const char* contentRange;  // nullptr: none
    std::uint64_t offset;
    std::uint64_t length;
};

TEST(WebServerFileResponseTest, ResolvesByteRangesOfAThousandByteFile) {
    TemporaryFolder folder;
    const std::string contents = Pattern(1000);
    const std::string path = folder.write("movie.mp4", contents);
    // Worked cases for a 1000-byte file. A suffix {U,200} starts at 1000-200=800 and ends at 999.
    // A suffix longer than the file is clipped to all 1000 bytes but still answers 206. {990,100}
    // is clipped to 990-999, 10 bytes. A start at or past the end gives no response. The last
    // index in Content-Range is inclusive.
    const RangeCase cases[] = {
        {"no range", {U, 0}, true, 200, nullptr, 0, 1000},
        {"first 500", {0, 500}, true, 206, "bytes 0-499/1000", 0, 500},
        {"last 200", {U, 200}, true, 206, "bytes 800-999/1000", 800, 200},
        {"suffix longer than the file", {U, 5000}, true, 206, "bytes 0-999/1000", 0, 1000},
        {"open-ended from 500", {500, U}, true, 206, "bytes 500-999/1000", 500, 500},
        {"past the end is clipped", {990, 100}, true, 206, "bytes 990-999/1000", 990, 10},
        {"whole file as a range", {0, U}, true, 206, "bytes 0-999/1000", 0, 1000},
        {"starts at the end", {1000, U}, false, 0, nullptr, 0, 0},
        {"starts after the end", {2000, 10}, false, 0, nullptr, 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto response = WebServerFileResponse::responseWithFile(path, row.range);
        ASSERT_EQ(response != nullptr, row.made);
        if (!response) continue;
        EXPECT_EQ(response->statusCode(), row.status);
        // A plain 200 answer must carry no Content-Range header at all.
        auto contentRange = response->additionalHeaders().find("Content-Range");
        if (row.contentRange) {
            ASSERT_NE(contentRange, response->additionalHeaders().end());
            EXPECT_EQ(contentRange->second, row.contentRange);
        } else {
            EXPECT_EQ(contentRange, response->additionalHeaders().end());
        }
        EXPECT_EQ(response->contentLength(), row.length);
        // The type comes from the .mp4 name, since the contents are arbitrary bytes.
        EXPECT_EQ(response->contentType(), "video/mp4");
        EXPECT_EQ(ReadBody(*response), contents.substr(row.offset, row.length));
    }
}

TEST(WebServerFileResponseTest, EmptyFilesLinksAndOtherTypes) {
    TemporaryFolder folder;
    const std::string empty = folder.write("empty.txt", "");
    auto whole = WebServerFileResponse::responseWithFile(empty);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->statusCode(), 200);
    EXPECT_EQ(whole->contentLength(), 0u);
    EXPECT_EQ(ReadBody(*whole), "");
    // Any range over an empty file is unsatisfiable, whether it is explicit or a suffix, so no
    // response is made.
    EXPECT_FALSE(WebServerFileResponse::responseWithFile(empty, WebServerByteRange{0, 1}));
    EXPECT_FALSE(WebServerFileResponse::responseWithFile(empty, WebServerByteRange{U, 1}));

    const std::string target = folder.write("target.txt", "secret");
    const std::string link = folder.path() + "/link.txt";
    // A link to an ordinary readable file is still refused, so the factory does not serve through
    // symbolic links.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(WebServerFileResponse::responseWithFile(link));
    EXPECT_FALSE(WebServerFileResponse::responseWithFile(folder.path()));
    EXPECT_FALSE(WebServerFileResponse::responseWithFile(folder.path() + "/missing"));

    const std::string socketPath = folder.path() + "/socket";
    // Binding creates a socket node at socketPath. The factory must refuse it as not being a
    // regular file.
    int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_FALSE(WebServerFileResponse::responseWithFile(socketPath));
    ::close(unixSocket);
}

TEST(WebServerFileResponseTest, LargeFileIsReadInBoundedPieces) {
    TemporaryFolder folder;
    const std::string contents = Pattern(100'000);
    auto response = WebServerFileResponse::responseWithFile(folder.write("big.bin", contents));
    ASSERT_TRUE(response);
    response->prepareForReading();
    ASSERT_TRUE(response->performOpen(nullptr));
    std::string body;
    for (;;) {
        WebServerError error;
        // Reads synchronously through readData. Each piece stays within kMaximumPieceSize, and the
        // pieces joined together give the whole 100000 bytes.
        auto piece = response->readData(&error);
        ASSERT_TRUE(piece);
        if (piece->empty()) break;
        EXPECT_LE(piece->size(), WebServerFileResponse::kMaximumPieceSize);
        body += *piece;
    }
    response->performClose();
    EXPECT_EQ(body, contents);
}

TEST(WebServerFileResponseTest, FileChangedAfterTheResponseWasMadeFailsInsteadOfSendingOtherBytes) {
    TemporaryFolder folder;
    const std::string path = folder.write("movie.mp4", Pattern(1000));
    auto replaced = WebServerFileResponse::responseWithFile(path, WebServerByteRange{0, 500});
    ASSERT_TRUE(replaced);
    // Replaced by another file of the same name (a new movie under an old name).
    fs::remove(path);
    folder.write("movie.mp4", std::string(1000, 'x'));
    WebServerError error;
    EXPECT_FALSE(ReadBody(*replaced, &error));
    EXPECT_EQ(error.domain(), kWebServerErrorDomain);

    const std::string grown = folder.write("grown.bin", Pattern(100));
    auto response = WebServerFileResponse::responseWithFile(grown);
    ASSERT_TRUE(response);
    // Appending 4 bytes makes the file 104 bytes instead of the 100 seen at creation, and that
    // mismatch must also fail the read.
    std::ofstream(grown, std::ios::app) << "more";
    EXPECT_FALSE(ReadBody(*response));
}

TEST(WebServerFileResponseTest, FileShrinkingWhileReadFailsTheBody) {
    TemporaryFolder folder;
    const std::string path = folder.write("shrinks.bin", Pattern(100'000));
    auto response = WebServerFileResponse::responseWithFile(path);
    ASSERT_TRUE(response);
    response->prepareForReading();
    ASSERT_TRUE(response->performOpen(nullptr));
    ASSERT_TRUE(response->readData(nullptr));
    // The file shrinks to 40000 bytes after the first piece has been read. Later reads must fail
    // within ten tries, and none may return the empty end-of-body piece early.
    ASSERT_EQ(::truncate(path.c_str(), 40'000), 0);
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i) {
        auto piece = response->readData(nullptr);
        failed = !piece;
        if (piece) {
            ASSERT_FALSE(piece->empty()) << "the body must not end quietly short of its length";
        }
    }
    EXPECT_TRUE(failed);
    response->performClose();
}

TEST(WebServerFileResponseTest, SendingStraightToASocket) {
    TemporaryFolder folder;
    const std::string contents = Pattern(300'000);
    const std::string path = folder.write("movie.mp4", contents);
    int pair[2];
    // SOCK_NONBLOCK applies to both ends of the pair, so the inner recv loop stops once the pipe
    // is empty instead of blocking.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);

    // A range, sent in pieces as the socket takes them, arrives exact.
    auto response = WebServerFileResponse::responseWithFile(path, WebServerByteRange{1000, 200'000});
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->performOpen(nullptr));
    std::string received;
    for (;;) {
        long long sent = response->sendToSocket(pair[0], 65536, nullptr);
        if (sent == 0) break;
        // A full socket buffer gives -1 with EAGAIN. The receiving end is then drained and sending
        // is tried again.
        if (sent < 0) {
            ASSERT_EQ(errno, EAGAIN);
        }
        char buffer[65536];
        ssize_t count;
        while ((count = ::recv(pair[1], buffer, sizeof(buffer), 0)) > 0) received.append(buffer, count);
    }
    response->performClose();
    EXPECT_TRUE(received == contents.substr(1000, 200'000));

    // A file that shrank fails instead of ending short.
    auto shrinking = WebServerFileResponse::responseWithFile(path);
    ASSERT_TRUE(shrinking->performOpen(nullptr));
    // Truncated to 10000 bytes after the open. A 0 result would mean the body ended short without
    // an error, and the test forbids that.
    ASSERT_EQ(::truncate(path.c_str(), 10'000), 0);
    WebServerError error;
    long long result = 1;
    for (int i = 0; i < 100 && result != -1; ++i) {
        result = shrinking->sendToSocket(pair[0], 4096, &error);
        // errno is saved at once because the recv calls that follow may overwrite it.
        const int number = errno;
        ASSERT_NE(result, 0) << "the body must not end quietly short of its length";
        char buffer[65536];
        while (::recv(pair[1], buffer, sizeof(buffer), 0) > 0) {}
        // A full buffer is not the failure being looked for. Resetting result to 1 keeps the loop
        // going until -1 comes with another errno.
        if (result == -1 && number == EAGAIN) result = 1;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error.domain(), kWebServerErrorDomain);
    shrinking->performClose();

    // A peer that went away is an error, not SIGPIPE (which would end this test).
    folder.write("movie.mp4", contents);
    auto orphaned = WebServerFileResponse::responseWithFile(path);
    ASSERT_TRUE(orphaned->performOpen(nullptr));
    ::close(pair[1]);
    // With pair[1] closed, the send must return -1 with errno and the error code both set to
    // EPIPE, instead of raising a signal.
    EXPECT_EQ(orphaned->sendToSocket(pair[0], 65536, &error), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(error.code(), EPIPE);
    orphaned->performClose();
    ::close(pair[0]);
}

TEST(WebServerFileResponseTest, DescriptorZeroIsAValidFile) {
    // A process started without standard input hands out descriptor 0 first.
    TemporaryFolder folder;
    const std::string path = folder.write("zero.txt", "zero");
    // The saved copy lets standard input be put back with dup2 after the test.
    const int savedInput = ::dup(0);
    ::close(0);
    auto response = WebServerFileResponse::responseWithFile(path);
    ASSERT_TRUE(response);
    // The body is read while descriptor 0 is closed, so the file opens as descriptor 0. It is
    // compared only after standard input is restored.
    auto body = ReadBody(*response);
    ::dup2(savedInput, 0);
    ::close(savedInput);
    EXPECT_EQ(body, "zero");
}

TEST(WebServerFileResponseTest, AttachmentNamesAreQuotedSafely) {
    TemporaryFolder folder;
    // The second argument true asks for an attachment disposition.
    auto response = WebServerFileResponse::responseWithFile(folder.write("my \"best\" é €.txt", "x"), true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->additionalHeaders().at("Content-Disposition"),
              "attachment; filename=\"my best é ?.txt\"; filename*=UTF-8''my%20%22best%22%20%C3%A9%20%E2%82%AC.txt");
}

TEST(WebServerFileResponseTest, EntityTagAndDateComeFromTheFile) {
    TemporaryFolder folder;
    const std::string path = folder.write("a.css", "body{}");
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    auto response = WebServerFileResponse::responseWithFile(path);
    ASSERT_TRUE(response);
    // The entity tag is built as inode/seconds/nanoseconds of the modification time, so either
    // replacing the file or touching it changes the tag.
    EXPECT_EQ(response->eTag(), std::to_string(info.st_ino) + "/" + std::to_string(info.st_mtim.tv_sec) + "/" +
                                    std::to_string(info.st_mtim.tv_nsec));
    EXPECT_EQ(response->contentType(), "text/css");
    ASSERT_TRUE(response->lastModifiedDate());
    // The date keeps the full nanosecond precision of st_mtim.
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::nanoseconds>(response->lastModifiedDate()->time_since_epoch()).count(),
        static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec);
}

TEST(WebServerDataResponseTest, BodiesFromTextHTMLJSONAndTemplates) {
    auto text = WebServerDataResponse::responseWithText("héllo");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->contentType(), "text/plain; charset=utf-8");
    // é takes two bytes in UTF-8, so "héllo" is 6 bytes.
    EXPECT_EQ(text->contentLength(), 6u);
    EXPECT_EQ(ReadBody(*text), "héllo");
    // C0 AF is an overlong UTF-8 sequence and FF is never valid UTF-8, so the text and HTML
    // factories refuse both.
    EXPECT_FALSE(WebServerDataResponse::responseWithText(std::string("\xC0\xAF", 2)));
    EXPECT_FALSE(WebServerDataResponse::responseWithHTML(std::string("\xFF", 1)));

    auto json = WebServerDataResponse::responseWithJSONObject(nlohmann::json{{"a", 1}, {"b", {true, nullptr}}});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->contentType(), "application/json");
    EXPECT_EQ(ReadBody(*json), R"({"a":1,"b":[true,null]})");
    // A JSON string holding invalid UTF-8 can't be serialized, so no response is made.
    EXPECT_FALSE(WebServerDataResponse::responseWithJSONObject(nlohmann::json(std::string("\xFF", 1))));

    TemporaryFolder folder;
    const std::string page = folder.write("page.html", "<title>%%title%%</title><h1>%%title%%</h1>%%other%%");
    auto filled = WebServerDataResponse::responseWithHTMLTemplate(page, {{"title", "X"}});
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->contentType(), "text/html; charset=utf-8");
    // Every %%title%% is replaced, and a placeholder with no value, such as %%other%%, is left as
    // written.
    EXPECT_EQ(ReadBody(*filled), "<title>X</title><h1>X</h1>%%other%%");
    EXPECT_FALSE(WebServerDataResponse::responseWithHTMLTemplate(folder.path() + "/missing.html", {}));
}

TEST(WebServerDataResponseTest, DataIsHandedOutOnceThenTheBodyEnds) {
    auto response = WebServerDataResponse::responseWithData("abc", "application/octet-stream");
    ASSERT_TRUE(response->performOpen(nullptr));
    EXPECT_EQ(response->readData(nullptr), "abc");
    // After the single piece, every further read returns the empty end marker.
    EXPECT_EQ(response->readData(nullptr), "");
    EXPECT_EQ(response->readData(nullptr), "");
    EXPECT_FALSE(response->performOpen(nullptr)) << "a second open must fail";
}

TEST(WebServerErrorResponseTest, PageEscapesMessageAndUnderlyingError) {
    // The message is formatted first and then HTML-escaped as a whole, so the quotes written in
    // the format string also become &quot;.
    auto plain = WebServerErrorResponse::responseWithClientError(404, "File \"%s\" not found", "<script>x</script>");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->statusCode(), 404);
    EXPECT_EQ(ReadBody(*plain),
              "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>HTTP Error 404</title></head>"
              "<body><h1>HTTP Error 404: File &quot;&lt;script&gt;x&lt;/script&gt;&quot; not found</h1><h3></h3>"
              "</body></html>");

    auto withError = WebServerErrorResponse::responseWithServerError(
        500, WebServerError(kPOSIXErrorDomain, 2, std::string("No \"such\" <file>")), "Failed");
    ASSERT_TRUE(withError);
    EXPECT_EQ(withError->statusCode(), 500);
    // The underlying error shows as [domain] description (code), with the description escaped.
    // kPOSIXErrorDomain prints as NSPOSIXErrorDomain.
    EXPECT_NE(ReadBody(*withError)->find("<h3>[NSPOSIXErrorDomain] No &quot;such&quot; &lt;file&gt; (2)</h3>"),
              std::string::npos);
}

TEST(WebServerResponseTest, RedirectsAndExtraHeaders) {
    // false gives a temporary 307 redirect and true a permanent 301, each carrying a Location
    // header and no body.
    auto temporary = WebServerResponse::responseWithRedirect("http://h/x", false);
    EXPECT_EQ(temporary->statusCode(), 307);
    EXPECT_EQ(temporary->additionalHeaders().at("Location"), "http://h/x");
    EXPECT_FALSE(temporary->hasBody());
    auto permanent = WebServerResponse::responseWithRedirect("http://h/y", true);
    EXPECT_EQ(permanent->statusCode(), 301);
    // Setting a missing value removes the header instead of storing an empty one.
    permanent->setValue(std::nullopt, "Location");
    EXPECT_TRUE(permanent->additionalHeaders().empty());
}

TEST(WebServerStreamedResponseTest, BlocksDeliverPiecesInOrderAndFailuresPassOn) {
    int calls = 0;
    auto streamed = WebServerStreamedResponse::responseWithContentType(
        "text/plain", WebServerStreamedResponse::StreamBlock([&](WebServerError*) -> std::optional<WebServerData> {
            ++calls;
            if (calls <= 3) return WebServerData(std::to_string(calls));
            return WebServerData();
        }));
    EXPECT_TRUE(streamed->usesChunkedTransferEncoding());
    EXPECT_EQ(ReadBody(*streamed), "123");

    auto failing = WebServerStreamedResponse::responseWithContentType(
        "text/plain", WebServerStreamedResponse::AsyncStreamBlock([](WebServerBodyReader::AsyncReadCompletion done) {
            WebServerError error = WebServerError::webServer("gone");
            // The asynchronous block reports failure by passing no data along with an error.
            // ReadBody then copies that error, so its description reaches the caller.
            done(std::nullopt, &error);
        }));
    WebServerError error;
    EXPECT_FALSE(ReadBody(*failing, &error));
    EXPECT_EQ(error.localizedDescription(), "gone");
}

TEST(WebServerStreamedResponseTest, AsynchronousBodyCanBeGzipped) {
    // Pieces arrive from another thread; the gzip encoder reads them synchronously.
    const std::string plain = Pattern(300'000);
    std::size_t offset = 0;
    std::vector<std::thread> threads;
    auto streamed = WebServerStreamedResponse::responseWithContentType(
        "application/octet-stream",
        WebServerStreamedResponse::AsyncStreamBlock([&](WebServerBodyReader::AsyncReadCompletion done) {
            // Six pieces of 50000 bytes cover the 300000. The seventh call takes 0 bytes, which is
            // the empty piece that ends the body.
            std::size_t take = std::min<std::size_t>(50'000, plain.size() - offset);
            WebServerData piece = plain.substr(offset, take);
            offset += take;
            // The completion is called from a new thread. The threads are kept and joined after
            // reading, so none outlives the captured references.
            threads.emplace_back([done, piece] { done(piece, nullptr); });
        }));
    streamed->setGzipContentEncodingEnabled(true);
    auto coded = ReadBody(*streamed);
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(coded);
    EXPECT_EQ(streamed->additionalHeaders().at("Content-Encoding"), "gzip");
    EXPECT_EQ(httpservertest::Decompress(*coded), plain);
}

}  // namespace
