// The server on loopback with real clients: curl, python3, ffmpeg and raw
// sockets. Every bad request is followed by a normal GET that must still work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "httpserver/ParserTestSupport.h"
#include "httpserver/WebServer.h"
#include "httpserver/WebServerConnection.h"
#include "httpserver/WebServerDataRequest.h"
#include "httpserver/WebServerDataResponse.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerLog.h"
#include "httpserver/WebServerMultiPartArgument.h"
#include "httpserver/WebServerMultiPartFile.h"
#include "httpserver/WebServerMultiPartFormRequest.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NATPMPStub.h"
#include "platform/net/NATPortMapping.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- Clients ------------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
    // Reads the whole file in binary mode through its stream buffer. A file that cannot be opened
    // yields an empty string, not an error, so callers compare contents instead of checking for
    // failure.
    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Runs a shell command; its standard output and exit status.
std::pair<int, std::string> RunCommand(const std::string& command) {
    // Only standard output is captured, since popen reads the child's stdout; callers that want
    // error text add "2>&1" to the command. The status is the child's exit code, or -1 when popen
    // fails or the child did not exit normally, such as when a signal ended it.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, output};
    // Reads in 64 KiB pieces until fread returns 0 at end of file.
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, count);
    // Reading to end of file before pclose keeps the child from blocking on a full pipe while
    // pclose waits for it. The wait status is then decoded with WIFEXITED and WEXITSTATUS.
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Wraps text in single quotes for the shell, where only the quote itself is special. Each embedded
// quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s' and reaches the
// command as one unchanged word.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// One parsed answer. status is the number from the status line: 0 when no head could be read, as
// after a failed connection, or for Curl a negative curl exit code.
struct HTTPResult {
    int status = 0;
    std::string head;  // status line and fields as received
    std::string body;
    // Returns the value of the first field whose name matches without regard to case, with leading
    // blanks removed. An absent field gives "", the same as an empty value, which is why hasField
    // exists.
    std::string field(const std::string& name) const {
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            // getline splits only on LF, so the CR of each CRLF is removed here; otherwise every
            // value would end with it.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The line must be longer than the name, and the comparison covers the name plus its
            // colon. So "Content-Type" never matches a longer name such as "Content-Type-X",
            // because the colon is compared against the hyphen.
            if (line.size() > name.size() && strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
                std::string value = line.substr(name.size() + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                return value;
            }
        }
        return "";
    }
    // Exact, case-sensitive spelling after a CRLF. Every field follows the CRLF of the line before
    // it, while the status line, first in the head, has none before it and never matches.
    bool hasField(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
};

// Splits "HTTP/1.1 200 OK\r\n...\r\n\r\nbody" (the last head when curl shows interim ones).
HTTPResult ParseResponse(const std::string& raw) {
    HTTPResult result;
    std::size_t start = 0;
    for (;;) {
        // Each pass takes one head. A "HTTP/1.1 100" head is skipped by moving start past its
        // blank line, so "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n...\r\n\r\nabc" ends
        // with the 200 head and body "abc".
        std::size_t end = raw.find("\r\n\r\n", start);
        // Without a blank line, as in a cut-off answer, everything left counts as head. The body
        // keeps what an earlier pass found, and an empty answer gives head "" and status 0.
        if (end == std::string::npos) {
            result.head = raw.substr(start);
            break;
        }
        // The head keeps the CRLF of its last field (end + 2) but not the blank line. The body is
        // everything after the blank line, including any bytes the server sent after the answer.
        result.head = raw.substr(start, end + 2 - start);
        result.body = raw.substr(end + 4);
        // Only a HTTP/1.1 100 head counts as interim; any other head ends the loop as the final
        // answer.
        if (raw.compare(start, 12, "HTTP/1.1 100") == 0) {
            start = end + 4;
            continue;
        }
        break;
    }
    // The three digits after "HTTP/1.1 " start at offset 9, and atoi stops at the following space:
    // "HTTP/1.1 206 Partial Content" gives 206. A head shorter than 12 characters leaves status 0.
    if (result.head.size() >= 12) result.status = std::atoi(result.head.c_str() + 9);
    return result;
}

// mkstemp only reserves a unique name. Its descriptor is closed at once, and the empty file is
// removed at the end together with the ".head" file. curl writes every head it receives into that
// file through -D, while the body comes from curl's standard output.
HTTPResult Curl(const std::string& arguments) {
    char pattern[] = "/tmp/pellovani-curl-XXXXXX";
    int file = ::mkstemp(pattern);
    ::close(file);
    const std::string headPath = std::string(pattern) + ".head";
    // -s keeps progress text out of the captured body. --max-time 20 bounds each call, so a stuck
    // server fails the test instead of hanging it.
    auto [code, body] = RunCommand("curl -s --max-time 20 -D " + headPath + " " + arguments);
    // With authentication retries the file holds every head; the last one counts.
    std::string heads = ReadFile(headPath);
    // Starting at the last "HTTP/1.1 " drops earlier heads, such as a 401 challenge before a retry
    // or an interim 100. The appended blank line lets ParseResponse find the end of the head even
    // when the file is empty.
    std::size_t last = heads.rfind("HTTP/1.1 ");
    HTTPResult result = ParseResponse((last == std::string::npos ? heads : heads.substr(last)) + "\r\n\r\n");
    // The body parsed from the head file is empty, so curl's standard output replaces it.
    result.body = body;
    ::unlink(pattern);
    ::unlink(headPath.c_str());
    // A failed transfer with no head keeps a negative status: curl exit code 7 becomes -7, which
    // can never equal an HTTP status.
    if (code != 0 && result.status == 0) result.status = -code;
    return result;
}

// To 127.0.0.1, or to ::1 with AF_INET6.
int Connect(std::uint16_t port, int family = AF_INET) {
    // SOCK_CLOEXEC keeps test sockets out of the curl, python3 and ffmpeg children started through
    // popen. The storage holds either address type, and length passes the size of the family
    // actually filled in. The result is -1 when the connection is refused, which tests use to
    // check that nothing listens any more.
    int socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto& six = reinterpret_cast<sockaddr_in6&>(address);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(port);
        six.sin6_addr = in6addr_loopback;
        length = sizeof(six);
    } else {
        auto& four = reinterpret_cast<sockaddr_in&>(address);
        four.sin_family = AF_INET;
        four.sin_port = htons(port);
        four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(four);
    }
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// send may take only part of the data, so it loops until everything is sent. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of a SIGPIPE that would end the test
// process. Returns false on the first error.
bool SendAll(int socket, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads until the server closes, or the time-out passes.
std::string ReadUntilClosed(int socket, std::chrono::milliseconds timeout = 10s) {
    std::string data;
    // The deadline is fixed once, so the time-out bounds the whole read, not each wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd descriptor{socket, POLLIN, 0};
        // poll returns 0 when the time is up. A hangup also wakes it, after which recv returns 0.
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        ssize_t count = ::recv(socket, buffer, sizeof(buffer), 0);
        // 0 is an orderly close and a negative value an error such as a reset. Either way the
        // bytes gathered so far are returned, so an answer followed by a reset is not lost.
        if (count <= 0) break;
        data.append(buffer, static_cast<std::size_t>(count));
    }
    return data;
}

// One raw exchange: the bytes sent as given, the whole answer.
HTTPResult Raw(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout = 10s,
               int family = AF_INET) {
    // A failed connection gives an empty result with status 0. The send result is ignored, so the
    // answer of a server that answers and closes before taking the whole request is still read.
    int socket = Connect(port, family);
    if (socket < 0) return {};
    SendAll(socket, request);
    std::string answer = ReadUntilClosed(socket, timeout);
    ::close(socket);
    return ParseResponse(answer);
}

// Deterministic test bytes. i * 131 steps the low byte through all 256 values, and i / 977 shifts
// that cycle every 977 bytes, so a slice taken from the wrong offset differs. For i = 0, 1, 2 the
// bytes are 0, 131, 6.
std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return data;
}

// --- The served folder and the server ---------------------------------------------------------

class WebServerIntegrationTest : public ::testing::Test {
protected:
    // Each test gets its own folder from mkdtemp. The served folder lies inside it, and secret.txt
    // sits one level up, outside. The only ways to it are the symlinks link.txt and up, which the
    // escape test requests.
    void SetUp() override {
        char pattern[] = "/tmp/pellovani-served-XXXXXX";
        _root = ::mkdtemp(pattern);
        _served = _root + "/served";
        fs::create_directories(_served + "/sub");
        write("five.txt", "hello");
        write("k.bin", Pattern(1000));
        write("sub/inner.txt", "inner");
        std::ofstream(_root + "/secret.txt") << "root:secret";
        fs::create_symlink(_root + "/secret.txt", _served + "/link.txt");
        fs::create_symlink(_root, _served + "/up");
        // Every log message is stored with its level. Server threads call the observer, hence the
        // mutex. The lambda captures this, so TearDown removes it before the fixture is gone.
        WebServerSetLogObserverForTesting([this](int level, const std::string& message) {
            std::lock_guard lock(_logMutex);
            _log.emplace_back(level, message);
        });
    }

    // The server is stopped and destroyed before the observer is removed and the folder deleted.
    // The log level is a static setting that some tests raise to Verbose, so it goes back to Info
    // here.
    void TearDown() override {
        if (_server) _server->stop();
        _server.reset();
        WebServerSetLogObserverForTesting(nullptr);
        WebServer::setLogLevel(kWebServerLoggingLevel_Info);
        fs::remove_all(_root);
    }

    // Writes into the served folder in binary mode, so Pattern bytes stay exactly as given.
    void write(const std::string& name, const std::string& contents) {
        std::ofstream(_served + "/" + name, std::ios::binary) << contents;
    }

    // The directory handler the system uses, plus handlers for bodies.
    void startServer(WebServerOptions options = {}, WebServerConnectionLimits limits = shortLimits()) {
        // Each call makes a new server object and replaces the previous one; a test that starts
        // several times stops the earlier server first.
        _server = std::make_unique<WebServer>();
        _server->setConnectionLimits(limits);
        // Every path is served from the folder. The 3600 comes back in answers as "max-age=3600,
        // public".
        _server->addGETHandlerForBasePath("/", _served, std::nullopt, 3600, true);
        // /echo answers with the request body as the request object holds it. The upload tests
        // expect it decoded from gzip or joined from chunks, and compare it byte for byte.
        _server->addHandlerForMethod(
            "POST", "/echo", &WebServerDataRequest::create,
            WebServerProcessBlock([](std::shared_ptr<WebServerRequest> request) {
                // The cast holds because this handler was registered with
                // WebServerDataRequest::create, which decides the request's type; the same applies
                // to the form cast below.
                auto data = std::static_pointer_cast<WebServerDataRequest>(request);
                return std::shared_ptr<WebServerResponse>(
                    WebServerDataResponse::responseWithData(data->data(), "application/octet-stream"));
            }));
        // /upload lists each argument as "name=value" and each file as "name:file name:contents",
        // one per line in arrival order. "?" marks an argument whose string() is empty.
        _server->addHandlerForMethod(
            "POST", "/upload", &WebServerMultiPartFormRequest::create,
            WebServerProcessBlock([](std::shared_ptr<WebServerRequest> request) {
                auto form = std::static_pointer_cast<WebServerMultiPartFormRequest>(request);
                std::string text;
                for (const auto& argument : form->arguments()) {
                    text += argument->controlName() + "=" + argument->string().value_or("?") + "\n";
                }
                for (const auto& file : form->files()) {
                    // The temporary file is read inside the handler, while the request that owns
                    // it still exists.
                    text += file->controlName() + ":" + file->fileName() + ":" + ReadFile(file->temporaryPath()) + "\n";
                }
                return std::shared_ptr<WebServerResponse>(WebServerDataResponse::responseWithText(text));
            }));
        // /gz answers with 100003 highly compressible bytes, with gzip encoding enabled.
        _server->addHandlerForMethod(
            "GET", "/gz", &WebServerRequest::create, WebServerProcessBlock([](std::shared_ptr<WebServerRequest>) {
                auto response = WebServerDataResponse::responseWithText(std::string(100000, 'z') + "end");
                response->setGzipContentEncodingEnabled(true);
                return std::shared_ptr<WebServerResponse>(response);
            }));
        // /twice calls its completion twice; the test expects the first answer to be sent and the
        // second only logged.
        _server->addHandlerForMethod(
            "GET", "/twice", &WebServerRequest::create,
            WebServerAsyncProcessBlock([](std::shared_ptr<WebServerRequest>, WebServerCompletionBlock completion) {
                completion(WebServerDataResponse::responseWithText("first"));
                completion(WebServerDataResponse::responseWithText("second"));
            }));
        // /split sets one value with CRLF, one with a bare LF, one clean value, and a content type
        // that carries CRLF. The test expects only the clean X-Fine value to reach the client.
        _server->addHandlerForMethod("GET", "/split", &WebServerRequest::create,
                                     WebServerProcessBlock([](std::shared_ptr<WebServerRequest>) {
                                         auto response = WebServerDataResponse::responseWithText("kept");
                                         response->setValue(std::string("a\r\nX-Injected: 1"), "X-Note");
                                         response->setValue(std::string("b\nX-Injected: 2"), "X-Other");
                                         response->setValue(std::string("fine"), "X-Fine");
                                         response->setContentType("text/plain\r\nX-Injected: 3");
                                         return std::shared_ptr<WebServerResponse>(response);
                                     }));
        // Defaults apply unless the caller gave them. Port 0 lets the system pick a free port,
        // which is read back through port(), and the server binds to localhost only.
        if (!options.count(kWebServerOption_Port)) options[kWebServerOption_Port] = std::int64_t(0);
        if (!options.count(kWebServerOption_BindToLocalhost)) options[kWebServerOption_BindToLocalhost] = true;
        WebServerError error;
        ASSERT_TRUE(_server->startWithOptions(options, &error)) << error.description();
        _port = _server->port();
    }

    // 1.5 s head and body idle time-outs keep the time-out tests short while still outlasting
    // normal exchanges; every other limit keeps its default.
    static WebServerConnectionLimits shortLimits() {
        WebServerConnectionLimits limits;
        limits.headTimeout = 1500ms;
        limits.bodyIdleTimeout = 1500ms;
        return limits;
    }

    // Always the IPv4 loopback; IPv6 tests build their own URL or call Raw with AF_INET6.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

    // Uses a new connection each time, so it proves the server still accepts and serves after
    // whatever the test just did to it.
    void expectStillServes() {
        HTTPResult result = Raw(_port, "GET /five.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(result.status, 200) << "a normal GET after the bad request";
        EXPECT_EQ(result.body, "hello");
    }

    // Substring search over messages of every level, under the mutex because server threads may
    // still be adding entries. Tests poll it where a message may be written after the client
    // already has its answer.
    bool logged(const std::string& text) {
        std::lock_guard lock(_logMutex);
        for (const auto& entry : _log) {
            if (entry.second.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::string _root;
    std::string _served;
    // Created by startServer or directly by a test; TearDown stops it if present.
    std::unique_ptr<WebServer> _server;
    std::uint16_t _port = 0;
    std::mutex _logMutex;  // guards _log
    // Every level and message the server logged during this test, in order.
    std::vector<std::pair<int, std::string>> _log;
};

TEST_F(WebServerIntegrationTest, CurlRangesOnAFileOfAThousandBytes) {
    startServer();
    // The same bytes as k.bin, so each body is checked against a slice of it.
    const std::string contents = Pattern(1000);
    struct Row {
        const char* range;
        int status;
        const char* contentRange;
        std::size_t offset;
        std::size_t length;
    };
    const Row rows[] = {
        {"0-499", 206, "bytes 0-499/1000", 0, 500},
        {"-200", 206, "bytes 800-999/1000", 800, 200},
        {"500-", 206, "bytes 500-999/1000", 500, 500},
        {"1000-", 416, "bytes */1000", 0, 0},  // nothing of the file lies there
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.range);
        // curl's -r sends a Range field of "bytes=" followed by the row's range.
        HTTPResult result = Curl("-r " + std::string(row.range) + " " + url("/k.bin"));
        EXPECT_EQ(result.status, row.status);
        if (!row.contentRange) continue;
        EXPECT_EQ(result.field("Content-Range"), row.contentRange);
        EXPECT_EQ(result.field("Accept-Ranges"), "bytes");
        EXPECT_EQ(result.body, contents.substr(row.offset, row.length));
        // Content-Length is checked only on partial answers, where it must equal the slice length,
        // 500 or 200.
        if (row.status == 206) {
            EXPECT_EQ(result.field("Content-Length"), std::to_string(row.length));
        }
    }
    // Bytes 2 and 3 of "hello", inclusive, are "ll".
    HTTPResult five = Raw(_port, "GET /five.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-3\r\n\r\n");
    EXPECT_EQ(five.status, 206);
    EXPECT_EQ(five.field("Content-Range"), "bytes 2-3/5");
    EXPECT_EQ(five.body, "ll");
    // Without Range the whole file comes back with 200, along with the caching, connection and
    // server fields checked below.
    HTTPResult whole = Curl(url("/k.bin"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, contents);
    EXPECT_EQ(whole.field("Cache-Control"), "max-age=3600, public");
    EXPECT_EQ(whole.field("Connection"), "Close");
    EXPECT_EQ(whole.field("Server"), "WebServer");
}

// Each row is one raw request for a file of the served folder with its
// extra header lines, and the answer's exact status, "Content-Range",
// "Location" and body ("" where the field must be absent).
TEST_F(WebServerIntegrationTest, RangeValidatorsUnsatisfiableRangesAndFolderSlashes) {
    // An empty file for the rows where not even a suffix range can be satisfied.
    write("empty.txt", "");
    startServer();
    // The file's current validators are fetched first so rows can send them back. The quote checks
    // let substr(1, size - 2) strip the quotes, turning "\"ab\"" into "ab".
    const HTTPResult current = Raw(_port, "GET /five.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string eTag = current.field("ETag");
    const std::string lastModified = current.field("Last-Modified");
    ASSERT_GE(eTag.size(), 3u);
    ASSERT_EQ(eTag.front(), '"');
    ASSERT_FALSE(lastModified.empty());
    struct Row {
        const char* name;
        std::string target;
        std::string fields;
        int status;
        std::string contentRange;
        std::string location;
        std::string body;
    };
    // The rows cover an inverted range, which is ignored and returns the whole file, and If-Range
    // with strong tags, quoted or bare. They also cover a weak tag, current and stale dates, and
    // unsatisfiable ranges: 416 unless a stale If-Range asks for the whole file. Last come empty
    // files and folders without their slash, redirected with the slash added and the query kept,
    // built on the Host "h".
    const Row rows[] = {
        {"last byte before the first is no range", "/five.txt", "Range: bytes=3-1\r\n", 200, "", "", "hello"},
        {"If-Range with the current tag", "/five.txt", "Range: bytes=1-2\r\nIf-Range: " + eTag + "\r\n", 206,
         "bytes 1-2/5", "", "el"},
        {"If-Range with the current tag without its quotes", "/five.txt",
         "Range: bytes=1-2\r\nIf-Range: " + eTag.substr(1, eTag.size() - 2) + "\r\n", 206, "bytes 1-2/5", "", "el"},
        {"If-Range with a stale tag", "/five.txt", "Range: bytes=1-2\r\nIf-Range: \"1/2/3\"\r\n", 200, "", "", "hello"},
        {"If-Range with a weak tag never matches", "/five.txt", "Range: bytes=1-2\r\nIf-Range: W/" + eTag + "\r\n", 200,
         "", "", "hello"},
        {"If-Range with the modification date", "/five.txt", "Range: bytes=1-2\r\nIf-Range: " + lastModified + "\r\n",
         206, "bytes 1-2/5", "", "el"},
        {"If-Range with a stale date", "/five.txt", "Range: bytes=1-2\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
         200, "", "", "hello"},
        {"If-Range without Range is ignored", "/five.txt", "If-Range: \"1/2/3\"\r\n", 200, "", "", "hello"},
        {"range starting at the end", "/five.txt", "Range: bytes=5-\r\n", 416, "bytes */5", "", ""},
        {"range far past the end", "/five.txt", "Range: bytes=9-12\r\n", 416, "bytes */5", "", ""},
        {"stale If-Range with an unsatisfiable range", "/five.txt", "Range: bytes=9-\r\nIf-Range: \"1/2/3\"\r\n", 200,
         "", "", "hello"},
        {"range of an empty file", "/empty.txt", "Range: bytes=0-\r\n", 416, "bytes */0", "", ""},
        {"suffix range of an empty file", "/empty.txt", "Range: bytes=-3\r\n", 416, "bytes */0", "", ""},
        {"empty file without range", "/empty.txt", "", 200, "", "", ""},
        {"folder without its slash", "/sub", "", 301, "", "http://h/sub/", ""},
        {"folder without its slash keeps the query", "/sub?a=1", "", 301, "", "http://h/sub/?a=1", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The head ends with the row's fields and the blank line; a row with no fields sends a
        // plain GET.
        HTTPResult result = Raw(_port, "GET " + row.target + " HTTP/1.1\r\nHost: h\r\n" + row.fields + "\r\n");
        // The first 12 characters hold the version and code, for example "HTTP/1.1 301", which
        // also catches a wrong version.
        EXPECT_EQ(result.head.substr(0, 12), "HTTP/1.1 " + std::to_string(row.status));
        EXPECT_EQ(result.field("Content-Range"), row.contentRange);
        // field gives "" both for an absent field and for an empty one, so presence is checked
        // separately.
        EXPECT_EQ(result.hasField("Content-Range"), !row.contentRange.empty());
        EXPECT_EQ(result.field("Location"), row.location);
        EXPECT_EQ(result.body, row.body);
    }
    // The folder with its slash lists the file, whose link then resolves inside it.
    HTTPResult listing = Raw(_port, "GET /sub/ HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(listing.status, 200);
    // The listing links to "inner.txt" relatively, so the link resolves inside /sub/.
    EXPECT_NE(listing.body.find("<li><a href=\"inner.txt\">inner.txt</a></li>"), std::string::npos) << listing.body;
}

TEST_F(WebServerIntegrationTest, HeadAnswersTheGetHeadersWithoutBody) {
    startServer();
    // Verbose logging makes the server log each request line, which the end of the test looks for.
    WebServer::setLogLevel(kWebServerLoggingLevel_Verbose);
    // The HEAD answer carries the full Content-Length of 1000, yet no body follows it.
    HTTPResult head = Raw(_port, "HEAD /k.bin HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.field("Content-Length"), "1000");
    EXPECT_EQ(head.body, "");
    // curl -I also sends HEAD. Its tag must match the raw request's tag, so both came from the
    // same state of the file.
    HTTPResult curl = Curl("-I " + url("/k.bin"));
    EXPECT_EQ(curl.status, 200);
    EXPECT_EQ(curl.field("ETag"), head.field("ETag"));
    // Waits up to one second, 100 checks 10 ms apart, for the request to appear in the log.
    for (int i = 0; i < 100 && !logged("\"HEAD /k.bin\""); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged("\"HEAD /k.bin\""));
}

TEST_F(WebServerIntegrationTest, ConditionalRequestsWithCurl) {
    startServer();
    HTTPResult first = Curl(url("/five.txt"));
    const std::string eTag = first.field("ETag");
    ASSERT_EQ(eTag.front(), '"');  // entity tags go out quoted
    ASSERT_FALSE(first.field("Last-Modified").empty());

    // curl -z with a date sends If-Modified-Since. The file's own Last-Modified means not
    // modified, so the answer is 304 with no body, still carrying ETag but not Cache-Control.
    HTTPResult byDate = Curl("-z " + Quote(first.field("Last-Modified")) + " " + url("/five.txt"));
    EXPECT_EQ(byDate.status, 304);
    EXPECT_EQ(byDate.body, "");
    EXPECT_EQ(byDate.field("ETag"), eTag);
    EXPECT_FALSE(byDate.hasField("Cache-Control"));

    // If-None-Match with the current tag also gives 304.
    HTTPResult byTag = Curl("-H " + Quote("If-None-Match: " + eTag) + " " + url("/five.txt"));
    EXPECT_EQ(byTag.status, 304);
    // The tag without its quotes must match as well.
    HTTPResult byBareTag =
        Curl("-H " + Quote("If-None-Match: " + eTag.substr(1, eTag.size() - 2)) + " " + url("/five.txt"));
    EXPECT_EQ(byBareTag.status, 304);
    // If-None-Match decides even though the date alone would say "not modified".
    // (Raw, since curl itself drops a body that its -z condition rejects.)
    HTTPResult tagWins = Raw(_port,
                             "GET /five.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"other\"\r\n"
                             "If-Modified-Since: " +
                                 first.field("Last-Modified") + "\r\n\r\n");
    EXPECT_EQ(tagWins.status, 200);
    EXPECT_EQ(tagWins.body, "hello");
    // A date before the file's modification means modified, so the whole file comes back.
    HTTPResult olderDate = Curl("-z 'Sun, 06 Nov 1994 08:49:37 GMT' " + url("/five.txt"));
    EXPECT_EQ(olderDate.status, 200);
}

TEST_F(WebServerIntegrationTest, GzipResponseAndGzipAndChunkedUploads) {
    startServer();
    // --compressed asks for gzip and decodes it, so the body compares with the plain text. The
    // answer is expected to be both gzip-encoded and chunked.
    HTTPResult compressed = Curl("--compressed " + url("/gz"));
    EXPECT_EQ(compressed.status, 200);
    EXPECT_EQ(compressed.field("Content-Encoding"), "gzip");
    EXPECT_EQ(compressed.field("Transfer-Encoding"), "chunked");
    EXPECT_EQ(compressed.body, std::string(100000, 'z') + "end");

    // 300000 patterned bytes, written plain and gzip-compressed by the test support's Compress,
    // outside the served folder.
    const std::string plain = Pattern(300'000);
    const std::string plainPath = _root + "/plain.bin";
    const std::string gzipPath = _root + "/plain.bin.gz";
    std::ofstream(plainPath, std::ios::binary) << plain;
    std::ofstream(gzipPath, std::ios::binary) << httpservertest::Compress(plain);

    // The compressed file is uploaded with Content-Encoding gzip; /echo must return the decoded
    // original.
    HTTPResult gzipped = Curl(
        "-H 'Content-Encoding: gzip' -H 'Content-Type: application/octet-stream' "
        "--data-binary @" +
        gzipPath + " " + url("/echo"));
    EXPECT_EQ(gzipped.status, 200);
    // EXPECT_TRUE on the comparison keeps a failure from printing both 300 KB strings.
    EXPECT_TRUE(gzipped.body == plain) << "decoded upload differs";

    // Given a Transfer-Encoding field, curl sends the file in chunks, which the server must join.
    HTTPResult chunked = Curl(
        "-H 'Transfer-Encoding: chunked' -H 'Content-Type: application/octet-stream' "
        "--data-binary @" +
        plainPath + " " + url("/echo"));
    EXPECT_EQ(chunked.status, 200);
    EXPECT_TRUE(chunked.body == plain) << "chunked upload differs";

    // Plain bytes labeled gzip cannot be decoded; the test expects 500, and a normal GET still
    // works afterwards.
    HTTPResult notGzip = Curl("-H 'Content-Encoding: gzip' --data-binary @" + plainPath + " " + url("/echo"));
    EXPECT_EQ(notGzip.status, 500);
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, ExpectContinueAndUnknownExpectations) {
    startServer();
    const std::string bodyPath = _root + "/body.bin";
    std::ofstream(bodyPath, std::ios::binary) << Pattern(50'000);
    // The expectation is sent in upper case. The test expects it recognized regardless of case,
    // with the 50000 bytes echoed.
    HTTPResult continued = Curl("-H 'Expect: 100-CONTINUE' --data-binary @" + bodyPath + " " + url("/echo"));
    EXPECT_EQ(continued.status, 200);
    EXPECT_TRUE(continued.body == Pattern(50'000));

    // By hand: the head alone is sent first, and the interim answer must arrive before any body
    // byte.
    int socket = Connect(_port);
    SendAll(socket, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The buffer is zeroed and at most 63 bytes are read, so the text stays terminated for
    // EXPECT_STREQ. The interim answer must arrive alone in that first read.
    char interim[64] = {};
    ASSERT_GT(::recv(socket, interim, sizeof(interim) - 1, 0), 0);
    EXPECT_STREQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    // Only now are the three announced bytes sent, and /echo returns them.
    SendAll(socket, "abc");
    HTTPResult answered = ParseResponse(ReadUntilClosed(socket));
    ::close(socket);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "abc");

    // An expectation other than 100-continue is refused with 417.
    HTTPResult refused = Curl("-H 'Expect: foo' --data-binary @" + bodyPath + " " + url("/echo"));
    EXPECT_EQ(refused.status, 417);
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, MultipartFormFromCurl) {
    startServer();
    const std::string filePath = _root + "/note.txt";
    std::ofstream(filePath) << "file contents";
    // curl -F sends a multipart form with two text fields and the file, whose part carries its
    // base name, note.txt.
    HTTPResult result = Curl("-F 'title=Holiday' -F 'place=Lake' -F 'photo=@" + filePath + "' " + url("/upload"));
    EXPECT_EQ(result.status, 200);
    // Arguments come first, then files, each in the order sent.
    EXPECT_EQ(result.body, "title=Holiday\nplace=Lake\nphoto:note.txt:file contents\n");
}

TEST_F(WebServerIntegrationTest, NothingOutsideTheServedFolderIsReached) {
    startServer();
    // Each path tries a way out of the served folder: plain and escaped dot segments, escaped
    // slashes, other percent-escaped forms, a NUL escape before an extension, and both symlinks
    // leading outside.
    const char* paths[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/sub/..%2f..%2fsecret.txt",
        "/sub/%2E%2E/%2E%2E/secret.txt",
        "/%c0%ae%c0%ae/secret.txt",
        "/%c0%af..%c0%afsecret.txt",
        "/five.txt%00.jpg",
        "/link.txt",
        "/up/secret.txt",
        "/up/",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        // --path-as-is stops curl from resolving dot segments itself, so the server sees each path
        // exactly as written.
        HTTPResult result = Curl("--path-as-is " + url(path));
        EXPECT_EQ(result.status, 404);
        // Not even an error page may contain the word from the secret file's name or contents.
        EXPECT_EQ(result.body.find("secret"), std::string::npos);
    }
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, AHeadSentOneByteAtATime) {
    startServer();
    int socket = Connect(_port);
    const std::string request = "GET /five.txt HTTP/1.1\r\nHost: localhost\r\nUser-Agent: slow\r\n\r\n";
    // About 60 bytes, 1 ms apart, stay well inside the 1.5 s head time-out, so only the server's
    // handling of many small reads is tested.
    for (char c : request) {
        ASSERT_TRUE(SendAll(socket, std::string_view(&c, 1)));
        std::this_thread::sleep_for(1ms);
    }
    HTTPResult result = ParseResponse(ReadUntilClosed(socket));
    ::close(socket);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "hello");
}

TEST_F(WebServerIntegrationTest, BadHeadsAreAnsweredAndTheServerGoesOn) {
    startServer();
    // 300 extra fields after Host, each short, so only their number can be at fault.
    std::string manyFields = "GET /five.txt HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 300; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
    manyFields += "\r\n";
    struct Row {
        const char* name;
        std::string request;
        int status;
    };
    // Each row must be refused with its own status and Connection Close. The first has no blank
    // line at all; a 431 rather than a 408 shows its size was judged before the 1.5 s head
    // time-out.
    const Row rows[] = {
        {"a head that never ends", "GET /five.txt HTTP/1.1\r\nX: " + std::string(100'000, 'a'), 431},
        {"a 1 MB header line", "GET /five.txt HTTP/1.1\r\nX: " + std::string(1'000'000, 'a') + "\r\n\r\n", 431},
        {"too many fields", manyFields, 431},
        {"a very long target", "GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"blank before a colon", "GET /five.txt HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        {"path in the Host", "GET /five.txt HTTP/1.1\r\nHost: h/sub\r\n\r\n", 400},
        {"binary garbage", "\x16\x03\x01\x02\x05\x01\x07\x01\xfc\x03\x03\r\n\r\n", 400},
        {"malformed Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"negative Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        {"list as Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\n", 400},
        {"overflowing Content-Length", "POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"Content-Length and chunked",
         "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n0\r\n\r\n",
         400},
        {"more body than announced", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef", 400},
        {"unmatched method", "DELETE /five.txt HTTP/1.1\r\nHost: h\r\n\r\n", 405},
        {"path escapes that are not UTF-8", "GET /%ff%fe HTTP/1.1\r\n\r\n", 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each refusal is read until the close, then a normal GET must still succeed.
        HTTPResult result = Raw(_port, row.request);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.field("Connection"), "Close");
        expectStillServes();
    }
}

TEST_F(WebServerIntegrationTest, BadChunkedBodies) {
    startServer();
    // Every row's body follows this head; only the body differs.
    const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Row {
        const char* name;
        std::string body;
        int status;
    };
    // Malformed size lines, data without its CRLF and a size line that never ends must give 400.
    // The last row is valid, with an extension after the size and a trailer field: chunks of 3 and
    // 2 bytes echo as "abcde".
    const Row rows[] = {
        {"letters as size", "zz\r\nabc\r\n0\r\n\r\n", 400},
        {"negative size", "-1\r\nabc\r\n0\r\n\r\n", 400},
        {"hex prefix", "0x3\r\nabc\r\n0\r\n\r\n", 400},
        {"overflowing size", "FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n", 400},
        {"blank size", " 3\r\nabc\r\n0\r\n\r\n", 400},
        {"data without its CRLF", "3\r\nabcX\r\n0\r\n\r\n", 400},
        {"endless size line", std::string(10'000, '1'), 400},
        {"well-formed with extension and trailer", "3;name=v\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HTTPResult result = Raw(_port, head + row.body);
        EXPECT_EQ(result.status, row.status);
        if (row.status == 200) {
            EXPECT_EQ(result.body, "abcde");
        }
        expectStillServes();
    }
}

// RFC 9112 sections 6.1, 6.3 and 7.1: a body whose end the server cannot
// find, or cannot take, is refused as soon as the head or the size line says
// so, whatever the method; the answer goes out and the connection closes, so
// nothing sent after it (a second request here) is ever read as a request.
TEST_F(WebServerIntegrationTest, BodiesWhoseEndIsUnknownOrTooFarAreRefusedAtOnce) {
    startServer();
    const std::string body = "3\r\nabc\r\n0\r\n\r\n";
    struct Row {
        const char* name;
        std::string fields;
        std::string body;
        int status;
        bool inHead;  // the fault is in the head: no handler needs to read the body to find it
    };
    // Head faults: unknown codings give 501, while chunked repeated, not last or empty gives 400,
    // as does any mix of Content-Length with a coding or conflicting lengths. Body faults: chunk
    // sizes that are no number or too large, alone or summed, as in 1 + 0x7FFFFFFFFFFFFFFF = 2^63.
    const Row rows[] = {
        {"unknown coding", "Transfer-Encoding: gzip\r\n", "", 501, true},
        {"a coding that only looks like chunked", "Transfer-Encoding: xchunked\r\n", body, 501, true},
        {"chunked after an unknown coding", "Transfer-Encoding: gzip, chunked\r\n", body, 501, true},
        {"chunked twice on one line", "Transfer-Encoding: chunked, chunked\r\n", body, 400, true},
        {"chunked twice on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", body, 400, true},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", body, 400, true},
        {"chunked not last, on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", body, 400,
         true},
        {"no coding at all", "Transfer-Encoding: \r\n", body, 400, true},
        {"Content-Length with chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", body, 400, true},
        {"chunked with Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 14\r\n", body, 400, true},
        {"Content-Length with an unknown coding", "Content-Length: 3\r\nTransfer-Encoding: gzip\r\n", "abc", 400, true},
        {"two equal Content-Length values and chunked", "Content-Length: 3, 3\r\nTransfer-Encoding: chunked\r\n", body,
         400, true},
        {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", 400, false},
        {"two different Content-Length values", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", 400, true},
        {"Content-Length past 2^63 - 1", "Content-Length: 9223372036854775808\r\n", "abc", 400, true},
        {"a chunk of 2^64 - 1 bytes", "Transfer-Encoding: chunked\r\n", "FFFFFFFFFFFFFFFF\r\nabc", 400, false},
        {"a chunk of 2^63 bytes", "Transfer-Encoding: chunked\r\n", "8000000000000000\r\nabc", 400, false},
        {"chunks past 2^63 - 1 bytes in all", "Transfer-Encoding: chunked\r\n", "1\r\na\r\n7FFFFFFFFFFFFFFF\r\nab", 400,
         false},
    };
    // A handler that drops the body, one that keeps it, and none at all.
    const char* const requestLines[] = {"GET /five.txt", "POST /echo", "DELETE /five.txt"};
    // A complete request is appended after each body. Were it read as a request, its answer would
    // follow the first one, and a second "HTTP/1.1" would show up in the parsed body.
    const std::string smuggled = "GET /five.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const auto& row : rows) {
        for (const char* requestLine : requestLines) {
            SCOPED_TRACE(std::string(row.name) + ", " + requestLine);
            // /five.txt has no DELETE handler, so for DELETE the method decides the answer before
            // any body is read.
            const bool handled = std::string_view(requestLine) != "DELETE /five.txt";
            const auto started = std::chrono::steady_clock::now();
            // Request line, Host, the row's fields, blank line, body and the appended request, all
            // in one send.
            HTTPResult result = Raw(_port, std::string(requestLine) + " HTTP/1.1\r\nHost: h\r\n" + row.fields + "\r\n" +
                                               row.body + smuggled);
            // Under a second, below the 1.5 s time-outs, so the refusal cannot have waited for
            // more body.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "answered at once, then closed";
            // A body fault on DELETE is never reached, since 405 comes first. "a chunk size that
            // is no number" gives 400 for GET and POST but 405 for DELETE, while head faults give
            // the row's status for all three.
            EXPECT_EQ(result.status, row.inHead || handled ? row.status : 405);
            EXPECT_EQ(result.field("Connection"), "Close");
            EXPECT_EQ(result.body.find("HTTP/1.1"), std::string::npos) << "the request after the body was answered";
        }
    }
    // Transfer-Encoding holding only chunked, spelled with a capital C, is a normal body.
    HTTPResult chunked = Raw(_port, "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n" + body);
    EXPECT_EQ(chunked.status, 200) << "chunked alone, in any case";
    EXPECT_EQ(chunked.body, "abc");
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, ErrorAnsweredBeforeTheBodyReachesTheClient) {
    startServer();
    // A large body the server never reads: the answer must not be lost to a
    // reset when the connection closes with unread bytes.
    const std::string body(800'000, 'b');
    // No handler for DELETE here, and an unknown expectation below: both answers must reach the
    // client even though 800000 body bytes stay unread when the connection closes.
    HTTPResult notAllowed = Raw(_port, "DELETE /five.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 800000\r\n\r\n" + body);
    EXPECT_EQ(notAllowed.status, 405);
    HTTPResult expectation =
        Raw(_port, "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: bar\r\nContent-Length: 800000\r\n\r\n" + body);
    EXPECT_EQ(expectation.status, 417);
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, SlowHeadsAndBodiesTimeOut) {
    startServer();
    int socket = Connect(_port);
    // The head without its blank line, then silence: 408 after the 1.5 s head time-out, well
    // within the 5 s allowed.
    SendAll(socket, "GET /five.txt HTTP/1.1\r\nHost: h\r\n");
    const auto started = std::chrono::steady_clock::now();
    HTTPResult head = ParseResponse(ReadUntilClosed(socket, 10s));
    ::close(socket);
    EXPECT_EQ(head.status, 408);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    socket = Connect(_port);
    // Announces 10 bytes but sends 3, so the body idle time-out ends the request with 408.
    SendAll(socket, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    HTTPResult body = ParseResponse(ReadUntilClosed(socket, 10s));
    ::close(socket);
    EXPECT_EQ(body.status, 408);
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, APausedReaderIsNotCutOff) {
    startServer();
    // 20 MB, far more than the socket buffers hold, so the server must wait for the client while
    // it pauses.
    const std::string movie = Pattern(20'000'000);
    write("movie.mp4", movie);
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A 4096-byte receive buffer, set before connecting so it applies to this connection, keeps
    // the server's writes blocked during the pause.
    int small = 4096;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    SendAll(socket, "GET /movie.mp4 HTTP/1.1\r\nHost: h\r\n\r\n");
    char buffer[4096];
    // One read shows the answer has started; its bytes are kept and placed before the rest.
    ssize_t first = ::recv(socket, buffer, sizeof(buffer), 0);
    ASSERT_GT(first, 0);
    // Paused like a renderer on hold, longer than the head and body time-outs.
    std::this_thread::sleep_for(2500ms);
    HTTPResult result =
        ParseResponse(std::string(buffer, static_cast<std::size_t>(first)) + ReadUntilClosed(socket, 20s));
    ::close(socket);
    // Passing also shows that the default write idle time-out outlasts the 2.5 s pause.
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(result.body == movie) << "received " << result.body.size() << " bytes";
}

TEST_F(WebServerIntegrationTest, ClientsResettingInTheMiddleOfAFileDoNotEndTheServer) {
    // Readers at full speed that reset at some moment: some resets land while
    // the server is in the middle of copying the file to the socket.
    startServer();
    write("movie.mp4", Pattern(50'000'000));
    std::vector<std::thread> clients;
    // 16 clients, 6 rounds each, with reading windows of 2 to 41 ms. Client 3 in round 2 reads for
    // 2 + (21 + 26) % 40 = 9 ms, so resets land at scattered moments.
    for (int client = 0; client < 16; ++client) {
        clients.emplace_back([this, client] {
            for (int round = 0; round < 6; ++round) {
                int socket = Connect(_port);
                if (socket < 0) return;
                SendAll(socket, "GET /movie.mp4 HTTP/1.1\r\nHost: h\r\n\r\n");
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(2 + (client * 7 + round * 13) % 40);
                // A quarter MiB per read to drain at full speed; the buffer lives on each thread's
                // own stack.
                char buffer[262144];
                while (std::chrono::steady_clock::now() < until) {
                    if (::recv(socket, buffer, sizeof(buffer), 0) <= 0) break;
                }
                // Linger on with a zero time makes close send a reset instead of an orderly end,
                // discarding unread data.
                struct linger reset = {1, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                ::close(socket);
            }
        });
    }
    // A normal GET must still work only after every client is done.
    for (auto& thread : clients) thread.join();
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, AReaderThatNeverReadsIsCutAfterTheWriteTimeOut) {
    WebServerConnectionLimits limits = shortLimits();
    // 500 ms without write progress ends a connection, well below the 5 s the test waits.
    limits.writeIdleTimeout = 500ms;
    startServer({}, limits);
    write("movie.mp4", Pattern(20'000'000));
    int socket = Connect(_port);
    SendAll(socket, "GET /movie.mp4 HTTP/1.1\r\nHost: h\r\n\r\n");
    // Polls every 50 ms for up to 5 s. The client socket stays open and unread all along, so only
    // the server can end the connection.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        std::this_thread::sleep_for(50ms);
        ended = _server->activeConnectionCount() == 0;
    }
    ::close(socket);
    EXPECT_TRUE(ended);
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, IdleConnectionsBeyondTheLimitMakeRoomForWorkingOnes) {
    WebServerConnectionLimits limits = shortLimits();
    // A 30 s head time-out means idle connections never leave on their own during the test; only
    // the limit of 4 can remove them.
    limits.headTimeout = 30s;
    limits.maximumConnections = 4;
    startServer({}, limits);
    std::vector<int> idle;
    // Eight connections that send nothing, twice the limit.
    for (int i = 0; i < 8; ++i) idle.push_back(Connect(_port));
    // Working requests must still be served while idle connections fill the limit.
    for (int i = 0; i < 3; ++i) expectStillServes();
    // Up to a second for evictions to bring the count down to 4 or fewer.
    for (int i = 0; i < 100 && _server->activeConnectionCount() > 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LE(_server->activeConnectionCount(), 4u);
    for (int socket : idle) ::close(socket);
}

// A burst of idle clients: a connection may be evicted before it first waits
// for its head (the eviction can reach its thread ahead of the connection's
// own first step), and must still give way at once, not at its time-out.
TEST_F(WebServerIntegrationTest, IdleConnectionsEvictedBeforeTheirFirstWaitGiveWayAtOnce) {
    WebServerConnectionLimits limits = shortLimits();
    limits.headTimeout = 30s;
    limits.maximumConnections = 2;
    startServer({}, limits);
    std::vector<int> idle;
    // 200 idle connections against a limit of 2.
    for (int i = 0; i < 200; ++i) idle.push_back(Connect(_port));
    // While the burst is still being accepted a newcomer may briefly stand
    // beside the one it evicts; once it is through, the count must hold.
    int heldFor = 0;
    // heldFor counts consecutive checks at or below the limit and restarts at 0 on any excess. It
    // needs 20 in a row, 200 ms, within 3 s at most.
    for (int i = 0; i < 300 && heldFor < 20; ++i) {
        heldFor = _server->activeConnectionCount() <= 2 ? heldFor + 1 : 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(heldFor, 20) << _server->activeConnectionCount() << " connections open";
    for (int socket : idle) ::close(socket);
}

// The first connection is slow to start, either before it is counted (the
// accepting thread still making its object) or after (its first read not yet
// made), while a second client comes at a limit of one. Whichever of the two
// sends a request is answered, the silent one gives way, and the limit holds.
TEST_F(WebServerIntegrationTest, AtTheLimitTheSilentConnectionGivesWayWhateverTheOrderOfTheirStarts) {
    // Made stalls the factory before the connection object exists; Opened stalls the connection's
    // open after it has been made.
    enum class Slow { Made, Opened };
    struct SlowFirstConnection : WebServerConnection {
        SlowFirstConnection(WebServer& server, WebServerData local, WebServerData remote, int socket, bool slow,
                            std::atomic<bool>& delaying)
            : WebServerConnection(server, std::move(local), std::move(remote), socket),
              slow(slow),
              delaying(delaying) {}
        // The slow connection raises the shared flag before sleeping, so the test knows the stall
        // has begun.
        bool open() override {
            if (slow) {
                delaying = true;
                std::this_thread::sleep_for(400ms);
            }
            return WebServerConnection::open();
        }
        bool slow;
        std::atomic<bool>& delaying;
    };
    // Each row says where the first connection stalls and whether it is the working or the silent
    // one.
    const struct {
        const char* name;
        Slow slow;
        bool firstWorks;
    } rows[] = {
        {"idle first made slowly, request second", Slow::Made, false},
        {"request first opened slowly, idle second", Slow::Opened, true},
        {"idle first opened slowly, request second", Slow::Opened, false},
    };
    const std::string head = "GET /five.txt HTTP/1.1\r\n";
    const std::string rest = "Host: h\r\n\r\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Shared pointers, because the factory is copied into the server's options and called on
        // the server's threads. accepted counts only this row's connections, since each row gets a
        // new factory.
        auto accepted = std::make_shared<std::atomic<int>>(0);
        auto delaying = std::make_shared<std::atomic<bool>>(false);
        const Slow slow = row.slow;
        WebServerConnectionFactory factory = [accepted, delaying, slow](WebServer& server, WebServerData local,
                                                                        WebServerData remote, int socket) {
            // fetch_add returns the previous count, so only the first accepted connection sees 0
            // and may stall.
            const bool first = accepted->fetch_add(1) == 0;
            if (first && slow == Slow::Made) {
                *delaying = true;
                std::this_thread::sleep_for(400ms);
            }
            return std::make_shared<SlowFirstConnection>(server, std::move(local), std::move(remote), socket,
                                                         first && slow == Slow::Opened, *delaying);
        };
        WebServerConnectionLimits limits = shortLimits();
        limits.headTimeout = 30s;
        limits.maximumConnections = 1;
        // A limit of one with the 30 s head time-out, so the silent connection can leave in time
        // only by giving way.
        startServer({{kWebServerOption_ConnectionClass, factory}}, limits);
        int first = Connect(_port);
        // A working first client sends its request line before the stall and the rest afterwards.
        if (row.firstWorks) SendAll(first, head);
        // Waits up to a second for the stall to begin, so the second client arrives during it.
        for (int i = 0; i < 200 && !*delaying; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(*delaying);
        int second = Connect(_port);
        int working = row.firstWorks ? first : second;
        int silent = row.firstWorks ? second : first;
        if (!row.firstWorks) SendAll(working, head);
        SendAll(working, rest);
        HTTPResult result = ParseResponse(ReadUntilClosed(working, 10s));
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "hello");
        const auto started = std::chrono::steady_clock::now();
        // The silent side must get no bytes and a close within 5 s, far below the 30 s head
        // time-out.
        EXPECT_EQ(ReadUntilClosed(silent, 10s), "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the silent connection was not closed";
        ::close(first);
        ::close(second);
        // With both client sockets closed, the server must reach zero connections before it is
        // stopped. The next row's startServer then makes a new server.
        for (int i = 0; i < 100 && _server->activeConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(_server->activeConnectionCount(), 0u);
        _server->stop();
    }
}

// The clients' sockets are made before the descriptor limit drops, and
// connecting needs no new descriptor: the connections arrive while the server
// has none left, whatever the machine's load, and the measurement starts only
// once the server has seen that.
TEST_F(WebServerIntegrationTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    // Any descriptor the process frees meanwhile lets one retry accept a
    // client early, which then sends nothing until the pause is over: the head
    // time-out must outlast the pause, or that client rightly gets 408.
    WebServerConnectionLimits limits = shortLimits();
    limits.headTimeout = 20s;
    startServer({}, limits);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        // These sockets are made before the limit drops. The 15 s receive time-out bounds the
        // reads at the end if no answer comes.
        int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket, 0);
        timeval timeout{15, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        clients.push_back(socket);
    }
    struct rlimit original {};
    ::getrlimit(RLIMIT_NOFILE, &original);
    // Descriptors are numbered from the lowest free one, and the limit caps
    // the number: at the lowest free number, no new descriptor can be made.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    struct rlimit lowered = original;
    // If descriptors 0 to 9 are in use, open returns 10, and a limit of 10 allows only 0 to 9, so
    // the server's next accept fails.
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = true;
    for (int socket : clients) {
        // Completed by the kernel from the listening socket's backlog; the
        // request waits in the socket for whenever the server accepts it.
        // Answered from memory: a connection accepted while the limit is
        // still low (a descriptor another thread gave back) needs no more.
        connected &= ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     SendAll(socket, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
    }
    // A descriptor another thread gives back late (one the server's start
    // used, say; later on a loaded machine) is taken here at once, so that the
    // server meets the limit however many come back.
    std::vector<int> fillers;
    // Opens /dev/null until it fails, keeping every descriptor freed since the limit dropped.
    // These are closed only after the limit is restored.
    const auto fillFreedSlots = [&fillers] {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    };
    // Runs only if all three clients got through. Waits up to 30 s for the server to log an accept
    // failure for too many open files, filling any freed slot meanwhile.
    const bool refused = connected && [&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (logged("Failed accepting IPv4 socket: Too many open files (24)")) return true;
            fillFreedSlots();
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }();
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    // Measures CPU time of the whole process, user and system, across 1.5 s during which accepting
    // keeps failing.
    const auto start = std::chrono::steady_clock::now();
    if (refused) std::this_thread::sleep_for(1500ms);
    ::getrusage(RUSAGE_SELF, &after);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::setrlimit(RLIMIT_NOFILE, &original);
    // The limit and the filler descriptors go back before any assertion, so a failure cannot leave
    // the process without descriptors.
    for (int fd : fillers) ::close(fd);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(refused) << "the connections never met the lowered limit";
    // Sums user and system seconds and microseconds into one number. With 1.5 s elapsed the
    // process may use less than 0.375 s of CPU.
    auto seconds = [](const struct rusage& usage) {
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    // A spinning accept loop burns a whole core; pausing costs next to nothing.
    EXPECT_LT(seconds(after) - seconds(before), 0.25 * elapsed) << "accepting must back off, not spin";
    std::string output;
    for (int socket : clients) {
        char status[12];
        // Twelve bytes is exactly "HTTP/1.1 200". MSG_WAITALL waits for all of them, bounded by
        // the 15 s receive time-out.
        const ssize_t count = ::recv(socket, status, sizeof(status), MSG_WAITALL);
        output += std::string(status, count > 0 ? static_cast<std::size_t>(count) : 0) + "\n";
        ::close(socket);
    }
    EXPECT_EQ(output, "HTTP/1.1 200\nHTTP/1.1 200\nHTTP/1.1 200\n") << "served once descriptors are back";
}

TEST_F(WebServerIntegrationTest, HeaderValuesThatWouldSplitTheHeadAreDropped) {
    startServer();
    // /split sets values and a content type that would each start a new header line.
    HTTPResult result = Raw(_port, "GET /split HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.head.find("X-Injected"), std::string::npos) << result.head;
    EXPECT_FALSE(result.hasField("X-Note"));
    // The content type with a line break is dropped whole, not cut at the break.
    EXPECT_FALSE(result.hasField("Content-Type"));
    EXPECT_EQ(result.field("X-Fine"), "fine");
    EXPECT_EQ(result.body, "kept");
    EXPECT_TRUE(logged("Dropping invalid response header 'X-Note'"));
}

TEST_F(WebServerIntegrationTest, BodiesKeptInMemoryAreCapped) {
    startServer();
    // An announced 100000000 bytes is refused from the head alone, with no body sent.
    HTTPResult announced = Raw(_port, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n");
    EXPECT_EQ(announced.status, 413);

    // Chunked, so the size shows only as it arrives: sent until the answer comes.
    int socket = Connect(_port);
    ASSERT_TRUE(SendAll(socket, "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // 0x100000 bytes per chunk, 1 MiB, its size written in hex; at most 200 chunks are sent.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    std::string answer;
    for (int sent = 0; sent < 200 && answer.empty(); ++sent) {
        pollfd descriptor{socket, POLLIN, 0};
        // A zero-time poll: anything readable means the answer or a close has come, so sending
        // stops. A failed send means the server closed first.
        if (::poll(&descriptor, 1, 0) > 0) break;
        if (!SendAll(socket, chunk)) break;
    }
    // The answer, expected to be 413, is read after sending stops.
    answer = ReadUntilClosed(socket);
    ::close(socket);
    EXPECT_EQ(ParseResponse(answer).status, 413);
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, ABurstOfConnectionsIsServedWhole) {
    // A backlog of 256 lets all 120 connections complete before the server accepts them.
    startServer({{kWebServerOption_MaxPendingConnections, std::int64_t(256)}});
    std::vector<int> sockets;
    for (int i = 0; i < 120; ++i) sockets.push_back(Connect(_port));
    // Requests go out only after every connection is open, so they all arrive together.
    for (int socket : sockets) SendAll(socket, "GET /five.txt HTTP/1.1\r\nHost: h\r\n\r\n");
    int served = 0;
    for (int socket : sockets) {
        HTTPResult result = ParseResponse(ReadUntilClosed(socket, 5s));
        // Adds 1 for each full and correct answer; all 120 must count.
        served += result.status == 200 && result.body == "hello";
        ::close(socket);
    }
    EXPECT_EQ(served, 120);
}

// Each way a connection can go (answered at once, answered after waiting for
// the rest of its head, left by a client that sent nothing, reset, timed
// out) gives its socket back exactly once: no descriptor is kept, and none
// is closed twice (which would close a descriptor reused meanwhile).
TEST_F(WebServerIntegrationTest, EveryConnectionGivesBackItsSocket) {
    startServer();
    // Counts the entries of /proc/self/fd. The iterator's own descriptor is counted both times, so
    // it cancels out.
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    // Taken after the start, so the listening sockets are in both counts.
    const auto before = openDescriptors();
    std::vector<int> sockets;
    // Ten rounds of four kinds: a whole request, a request in two pieces 20 ms apart, a client
    // that sends nothing, and half a head followed by a reset.
    for (int round = 0; round < 10; ++round) {
        int atOnce = Connect(_port);
        SendAll(atOnce, "GET /five.txt HTTP/1.1\r\nHost: h\r\n\r\n");
        int inTwoPieces = Connect(_port);
        SendAll(inTwoPieces, "GET /five.txt HTTP/1.1\r\n");
        int silent = Connect(_port);
        int reset = Connect(_port);
        SendAll(reset, "GET /five.txt HTTP/1.1\r\nHo");
        std::this_thread::sleep_for(20ms);
        SendAll(inTwoPieces, "Host: h\r\n\r\n");
        EXPECT_EQ(ParseResponse(ReadUntilClosed(atOnce, 5s)).body, "hello");
        EXPECT_EQ(ParseResponse(ReadUntilClosed(inTwoPieces, 5s)).body, "hello");
        // A linger time of zero makes close send a reset.
        const struct linger abort = {1, 0};
        ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        for (int socket : {atOnce, inTwoPieces, silent, reset}) ::close(socket);
    }
    // The fifth kind: a head left unfinished until the 1.5 s head time-out answers 408.
    int timedOut = Connect(_port);
    SendAll(timedOut, "GET /five.txt HTTP/1.1\r\n");
    EXPECT_EQ(ParseResponse(ReadUntilClosed(timedOut, 10s)).status, 408);
    ::close(timedOut);
    // Waits up to 5 s for the server to close every connection before descriptors are counted
    // again.
    for (int i = 0; i < 500 && _server->activeConnectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(_server->activeConnectionCount(), 0u);
    EXPECT_EQ(openDescriptors(), before);
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, ACompletionCalledTwiceIsIgnoredAndLogged) {
    startServer();
    // The body must be the first completion's text, and the second call must leave a log message.
    HTTPResult result = Curl(url("/twice"));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "first");
    EXPECT_TRUE(logged("called more than once"));
    expectStillServes();
}

TEST_F(WebServerIntegrationTest, PythonClientAndIPv6) {
    startServer();
    // Quote wraps the whole script, turning each of its own single quotes into '\'', and the
    // newlines stay inside that one argument.
    auto [code, output] =
        RunCommand("python3 -c " + Quote("import http.client\n"
                                         "c = http.client.HTTPConnection('127.0.0.1', " +
                                         std::to_string(_port) +
                                         ", timeout=10)\n"
                                         "c.request('POST', '/echo', body=b'x' * 70000, "
                                         "headers={'Content-Type': 'application/octet-stream'})\n"
                                         "r = c.getresponse()\n"
                                         "print(r.status, len(r.read()), r.getheader('Connection'))\n"));
    EXPECT_EQ(code, 0);
    // Status, body length and Connection field, as the script prints them.
    EXPECT_EQ(output, "200 70000 Close\n");
    // -g turns off curl's URL globbing, so the brackets of the IPv6 address are taken literally.
    HTTPResult six = Curl("-g 'http://[::1]:" + std::to_string(_port) + "/five.txt'");
    EXPECT_EQ(six.status, 200);
    EXPECT_EQ(six.body, "hello");
}

// Without a Host field (HTTP/1.0) the address the client reached names the
// server, in the request URL and in a redirect built from it: over IPv6 in
// brackets, or the URL would not parse.
TEST_F(WebServerIntegrationTest, RequestsWithoutHostOverBothFamilies) {
    startServer();
    const std::string port = std::to_string(_port);
    struct Row {
        const char* name;
        int family;
        std::string authority;
    };
    // The authority expected in Location for each family: loopback address and port, with IPv6 in
    // brackets.
    const Row rows[] = {{"IPv4", AF_INET, "127.0.0.1:" + port}, {"IPv6", AF_INET6, "[::1]:" + port}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HTTPResult file = Raw(_port, "GET /five.txt HTTP/1.0\r\n\r\n", 10s, row.family);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.body, "hello");
        // The folder redirect keeps its query even though the request has no Host field.
        HTTPResult folder = Raw(_port, "GET /sub?x=1 HTTP/1.0\r\n\r\n", 10s, row.family);
        EXPECT_EQ(folder.status, 301);
        EXPECT_EQ(folder.field("Location"), "http://" + row.authority + "/sub/?x=1");
    }
}

TEST_F(WebServerIntegrationTest, FfmpegPlaysAMovieWhoseIndexIsAtTheEnd) {
    startServer();
    // Verbose logging records each request with its status, which the end of the test checks for a
    // 206.
    WebServer::setLogLevel(kWebServerLoggingLevel_Verbose);
    const std::string movie = _served + "/movie.mp4";
    // A 3 s generated test pattern encoded with libx264. Its errors reach the captured output
    // through 2>&1.
    auto [made, ignored] = RunCommand(
        "ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=320x240:rate=25 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
        movie + " 2>&1");
    ASSERT_EQ(made, 0) << ignored;
    // Without faststart the index ("moov") follows the media data, so a player
    // must seek there with a range request before it can decode anything.
    const std::string bytes = ReadFile(movie);
    ASSERT_GT(bytes.find("moov"), bytes.find("mdat"));
    // ffmpeg reads the movie over HTTP and decodes it into the null output; it must exit with 0.
    auto [played, output] = RunCommand("ffmpeg -v error -i " + url("/movie.mp4") + " -f null - 2>&1");
    EXPECT_EQ(played, 0) << output;
    // Waits up to a second for a logged 206 on the movie, a partial answer showing the player
    // asked for a range.
    bool ranged = false;
    for (int i = 0; i < 100 && !ranged; ++i) {
        ranged = logged(" 206 \"GET /movie.mp4\"");
        if (!ranged) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ranged);
}

// --- Authentication ------------------------------------------------------------------------------

TEST_F(WebServerIntegrationTest, BasicAuthentication) {
    // One account in the realm "Movies"; every request needs it.
    startServer({{kWebServerOption_AuthenticationMethod, std::string("Basic")},
                 {kWebServerOption_AuthenticationRealm, std::string("Movies")},
                 {kWebServerOption_AuthenticationAccounts, std::map<std::string, std::string>{{"tv", "s3cret"}}}});
    EXPECT_EQ(Curl("-u tv:s3cret " + url("/five.txt")).body, "hello");
    HTTPResult wrong = Curl("-u tv:wrong " + url("/five.txt"));
    EXPECT_EQ(wrong.status, 401);
    // The challenge names the method and the realm.
    EXPECT_EQ(wrong.field("WWW-Authenticate"), "Basic realm=\"Movies\"");
    EXPECT_EQ(Curl(url("/five.txt")).status, 401);
    // Checked after the body was read.
    EXPECT_EQ(Curl("-u tv:wrong --data-binary abc " + url("/echo")).status, 401);
}

TEST_F(WebServerIntegrationTest, DigestAuthentication) {
    startServer({{kWebServerOption_AuthenticationMethod, std::string("DigestAccess")},
                 {kWebServerOption_AuthenticationRealm, std::string("Movies")},
                 {kWebServerOption_AuthenticationAccounts, std::map<std::string, std::string>{{"tv", "s3cret"}}}});
    HTTPResult good = Curl("--digest -u tv:s3cret " + url("/five.txt"));
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, "hello");
    EXPECT_EQ(Curl("--digest -u tv:wrong " + url("/five.txt")).status, 401);
    EXPECT_EQ(Curl("--digest -u nobody:s3cret " + url("/five.txt")).status, 401);

    HTTPResult challenge = Curl(url("/five.txt"));
    EXPECT_EQ(challenge.status, 401);
    const std::string header = challenge.field("WWW-Authenticate");
    // The challenge must begin with realm, then nonce. That prefix is 30 characters, and the next
    // 32 are taken as the nonce.
    ASSERT_EQ(header.rfind("Digest realm=\"Movies\", nonce=\"", 0), 0u) << header;
    const std::string nonce = header.substr(30, 32);

    // Sends one GET with the given Authorization, for /five.txt unless another path is given.
    auto ask = [&](const std::string& authorization, const std::string& path = "/five.txt") {
        return Raw(_port, "GET " + path + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization + "\r\n\r\n");
    };
    // ha1 is MD5 of "user:realm:password", and the response is MD5 of ha1, the nonce and MD5 of
    // "GET:uri" joined by colons. This is the form without qop, computed with the server's own MD5
    // helper.
    const std::string ha1 = WebServerMD5HexDigestOfString("tv:Movies:s3cret");
    auto responseFor = [&](const std::string& uri) {
        return WebServerMD5HexDigestOfString(ha1 + ":" + nonce + ":" + WebServerMD5HexDigestOfString("GET:" + uri));
    };
    const std::string valid = "Digest username=\"tv\", realm=\"Movies\", nonce=\"" + nonce +
                              "\", uri=\"/five.txt\", response=\"" + responseFor("/five.txt") + "\"";
    // A header built by hand with the challenge's nonce passes.
    EXPECT_EQ(ask(valid).status, 200);

    // A nonce the server did not issue, with an otherwise correct response: 401 with a challenge
    // marked stale=TRUE.
    HTTPResult stale =
        ask("Digest username=\"tv\", realm=\"Movies\", nonce=\"0123\", uri=\"/five.txt\", "
            "response=\"" +
            responseFor("/five.txt") + "\"");
    EXPECT_EQ(stale.status, 401);
    EXPECT_NE(stale.field("WWW-Authenticate").find(", stale=TRUE"), std::string::npos);

    struct Row {
        const char* name;
        std::string authorization;
        std::string path;
    };
    // Each row lacks a required part, names another resource or realm, or carries the nonce only
    // as cnonce. All must be refused without stale, since the fault is not an old nonce.
    const Row refused[] = {
        {"no username",
         "Digest realm=\"Movies\", nonce=\"" + nonce + "\", uri=\"/five.txt\", response=\"" + responseFor("/five.txt") +
             "\"",
         "/five.txt"},
        {"no response", "Digest username=\"tv\", realm=\"Movies\", nonce=\"" + nonce + "\", uri=\"/five.txt\"",
         "/five.txt"},
        {"no uri",
         "Digest username=\"tv\", realm=\"Movies\", nonce=\"" + nonce + "\", response=\"" + responseFor("/five.txt") +
             "\"",
         "/five.txt"},
        {"uri of another resource", valid, "/k.bin"},
        {"nonce only as cnonce",
         "Digest username=\"tv\", realm=\"Movies\", cnonce=\"" + nonce + "\", uri=\"/five.txt\", response=\"" +
             responseFor("/five.txt") + "\"",
         "/five.txt"},
        {"other realm",
         "Digest username=\"tv\", realm=\"Other\", nonce=\"" + nonce + "\", uri=\"/five.txt\", response=\"" +
             responseFor("/five.txt") + "\"",
         "/five.txt"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        HTTPResult result = ask(row.authorization, row.path);
        EXPECT_EQ(result.status, 401);
        EXPECT_EQ(result.field("WWW-Authenticate").find("stale"), std::string::npos);
    }
}

// --- The server's own life ---------------------------------------------------------------------

class RecordingDelegate : public WebServerDelegate {
public:
    // Each notice appends its name; tests read the list after running the main queue.
    void webServerDidStart(WebServer&) override { events.push_back("start"); }
    void webServerDidConnect(WebServer&) override { events.push_back("connect"); }
    void webServerDidDisconnect(WebServer&) override { events.push_back("disconnect"); }
    void webServerDidUpdateNATPortMapping(WebServer&) override { events.push_back("nat"); }
    void webServerDidStop(WebServer&) override { events.push_back("stop"); }
    // Notice names in arrival order.
    std::vector<std::string> events;
};

TEST_F(WebServerIntegrationTest, StartingStoppingAndNotices) {
    // Marks this thread as the main one, whose queue RunMainQueueUntil runs so the notices below
    // arrive.
    platform::SetMainThread();
    RecordingDelegate delegate;
    _server = std::make_unique<WebServer>();
    _server->setDelegate(&delegate);
    _server->addGETHandlerForBasePath("/", _served, std::nullopt, 3600, true);
    // A 0.5 s coalescing interval, so connections and disconnections within it yield one connected
    // notice.
    WebServerOptions options{{kWebServerOption_Port, std::int64_t(0)},
                             {kWebServerOption_BindToLocalhost, true},
                             {kWebServerOption_ConnectedStateCoalescingInterval, 0.5}};
    ASSERT_TRUE(_server->startWithOptions(options, nullptr));
    _port = _server->port();
    EXPECT_NE(_port, 0);
    EXPECT_EQ(_server->serverURL(), "http://localhost:" + std::to_string(_port) + "/");
    // A second start while running fails and leaves the port unchanged.
    EXPECT_FALSE(_server->startWithOptions(options, nullptr)) << "a second start while running";
    EXPECT_EQ(_server->port(), _port);

    // Two requests within the coalescing interval: one connected notice, and
    // the disconnected one only after the interval.
    expectStillServes();
    expectStillServes();
    // Runs the main queue for 200 ms, expecting no third notice yet: the disconnected notice waits
    // out the interval.
    platform::RunMainQueueUntil([&] { return delegate.events.size() >= 3; }, 200ms);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"start", "connect"}));
    // The disconnected notice must arrive within 3 s.
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return delegate.events.size() >= 3; }, 3000ms));
    EXPECT_EQ(delegate.events.back(), "disconnect");

    // The port is taken now, for IPv4 and IPv6 alike.
    WebServer second;
    WebServerError error;
    // Starting a second server on the same port fails with EADDRINUSE in the POSIX domain.
    EXPECT_FALSE(second.startWithOptions({{kWebServerOption_Port, std::int64_t(_port)}}, &error));
    EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), EADDRINUSE);
    EXPECT_TRUE(logged("Failed binding IPv4 listening socket: Address already in use (98)"));

    _server->stop();
    EXPECT_FALSE(_server->isRunning());
    // serverURL is empty once the server is stopped.
    EXPECT_FALSE(_server->serverURL());
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return delegate.events.back() == "stop"; }, 3000ms));
    EXPECT_LT(Connect(_port), 0) << "the listening sockets are closed";
    // Started anew on the same object, with the handler list kept.
    ASSERT_TRUE(_server->startWithOptions(options, nullptr));
    _port = _server->port();
    expectStillServes();
    // The delegate is a local variable, so it is detached before the test returns.
    _server->setDelegate(nullptr);
}

// A handler that keeps its request's completion for the test to call later.
class HeldAnswer {
public:
    // The block stores the completion under the mutex and wakes take. It captures this, so a
    // HeldAnswer must outlive every request routed to it.
    WebServerAsyncProcessBlock block() {
        return [this](std::shared_ptr<WebServerRequest>, WebServerCompletionBlock completion) {
            std::lock_guard lock(_mutex);
            _completion = std::move(completion);
            _arrived.notify_all();
        };
    }
    // The completion once the request has reached the handler; nullptr after the time-out.
    WebServerCompletionBlock take(std::chrono::milliseconds timeout = 10s) {
        // wait_for with a predicate ignores spurious wakes. exchange hands out the completion and
        // clears it, so each completion is taken once.
        std::unique_lock lock(_mutex);
        _arrived.wait_for(lock, timeout, [this] { return bool(_completion); });
        return std::exchange(_completion, nullptr);
    }

private:
    std::mutex _mutex;  // guards _completion
    std::condition_variable _arrived;
    WebServerCompletionBlock _completion;
};

TEST_F(WebServerIntegrationTest, ConnectionsBeingServedOutliveStopAndHandlerChanges) {
    _server = std::make_unique<WebServer>();
    HeldAnswer held;
    _server->addHandlerForMethod("GET", "/slow", &WebServerRequest::create, held.block());
    ASSERT_TRUE(_server->startWithOptions({{kWebServerOption_Port, std::int64_t(0)},
                                           {kWebServerOption_BindToLocalhost, true},
                                           {kWebServerOption_ServerName, std::string("Movies")}},
                                          nullptr));
    _port = _server->port();
    int socket = Connect(_port);
    SendAll(socket, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    // The request has reached the handler, whose completion is now held.
    WebServerCompletionBlock completion = held.take();
    // Stops the server and removes its handlers while that request is still open.
    _server->stop();
    _server->removeAllHandlers();
    // The stopped server reports no name, yet the open connection still answers with "Movies", the
    // name it was started with.
    EXPECT_EQ(_server->serverName(), "");
    ASSERT_TRUE(completion);
    // Called after stop; the answer must still reach the client.
    completion(WebServerDataResponse::responseWithText("late"));
    HTTPResult result = ParseResponse(ReadUntilClosed(socket));
    ::close(socket);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.field("Server"), "Movies");
    EXPECT_EQ(result.body, "late");
}

// A handler may answer long after its server is gone: the server's
// destruction neither waits for it nor leaves it anything freed to touch
// (run under the sanitizers, a use after free shows here), and the notices
// still queued or still to come never reach the delegate.
TEST_F(WebServerIntegrationTest, AHandlerAnsweringAfterTheServerIsDestroyedTouchesNothingFreed) {
    platform::SetMainThread();
    RecordingDelegate delegate;
    auto server = std::make_unique<WebServer>();
    server->setDelegate(&delegate);
    HeldAnswer held;
    server->addHandlerForMethod("GET", "/slow", &WebServerRequest::create, held.block());
    // A coalescing interval of 0.0, so the connected notice comes without delay.
    ASSERT_TRUE(server->startWithOptions({{kWebServerOption_Port, std::int64_t(0)},
                                          {kWebServerOption_BindToLocalhost, true},
                                          {kWebServerOption_ConnectedStateCoalescingInterval, 0.0}},
                                         nullptr));
    int socket = Connect(server->port());
    ASSERT_GE(socket, 0);
    SendAll(socket, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    WebServerCompletionBlock completion = held.take();
    ASSERT_TRUE(completion);
    // Runs the main queue for up to 10 s until start and connect have arrived.
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return delegate.events.size() >= 2; }, 10s));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"start", "connect"}));

    const auto before = std::chrono::steady_clock::now();
    // Destroys the server while its handler still holds a completion; this must take less than 2
    // s.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "nothing to wait for";
    // Answered from a thread of its own, as a handler may; the connection was
    // shut down meanwhile, so the answer goes nowhere, and it then ends.
    std::thread([&] { completion(WebServerDataResponse::responseWithText("late")); }).join();
    // Drops the test's copy of the completion.
    completion = nullptr;
    // Waits up to 5 s for the connection to close.
    ReadUntilClosed(socket, 5s);
    ::close(socket);
    // Runs the main queue for 300 ms so any queued notice would be delivered; none may arrive.
    platform::RunMainQueueUntil([] { return false; }, 300ms);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"start", "connect"})) << "no notice after the server is gone";
}

// A handler may stop its server or destroy it, on the server's own thread:
// the call returns at once and the server no longer listens. (Were that
// thread to wait on itself it would never serve again, and the process could
// not end, since its threads are joined at exit: the test ends it then.)
TEST_F(WebServerIntegrationTest, AHandlerMayStopOrDestroyItsOwnServer) {
    // Once stopping from the handler and once destroying. The handler captures server by
    // reference, so reset inside it destroys the very server that called it.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        auto server = std::make_unique<WebServer>();
        std::mutex mutex;  // guards returned and took
        std::condition_variable changed;
        bool returned = false;
        std::chrono::steady_clock::duration took{};
        server->addHandlerForMethod(
            "GET", "/stop", &WebServerRequest::create, WebServerProcessBlock([&](std::shared_ptr<WebServerRequest>) {
                // The time around stop or reset must stay under one second.
                const auto before = std::chrono::steady_clock::now();
                if (destroy) {
                    server.reset();
                } else {
                    server->stop();
                }
                std::lock_guard lock(mutex);
                took = std::chrono::steady_clock::now() - before;
                returned = true;
                changed.notify_all();
                return std::shared_ptr<WebServerResponse>(WebServerDataResponse::responseWithText("stopped"));
            }));
        ASSERT_TRUE(server->startWithOptions(
            {{kWebServerOption_Port, std::int64_t(0)}, {kWebServerOption_BindToLocalhost, true}}, nullptr));
        const std::uint16_t port = server->port();
        const int socket = Connect(port);
        ASSERT_GE(socket, 0);
        SendAll(socket, "GET /stop HTTP/1.1\r\nHost: h\r\n\r\n");
        {
            std::unique_lock lock(mutex);
            // If the handler has not returned within 5 s, the process ends here. _exit skips stdio
            // flushing, hence the fflush, so the failure text gets written.
            if (!changed.wait_for(lock, 5s, [&] { return returned; })) {
                ADD_FAILURE() << "the handler never returned: the server's thread waits on itself";
                std::fflush(stdout);
                ::_exit(1);
            }
            EXPECT_LT(took, 1s);
        }
        HTTPResult answer = ParseResponse(ReadUntilClosed(socket, 5s));
        ::close(socket);
        // Only a stopped server still exists to be asked; for a destroyed one the answer is not
        // checked.
        if (!destroy) {
            EXPECT_EQ(answer.status, 200) << "a stopped server still answers the requests it took";
            EXPECT_EQ(answer.body, "stopped");
            EXPECT_FALSE(server->isRunning());
        }
        // Connections on both families must be refused.
        EXPECT_LT(Connect(port), 0) << "no longer listening on IPv4";
        EXPECT_LT(Connect(port, AF_INET6), 0) << "no longer listening on IPv6";
        // Destroys the stopped server; in the destroyed case the pointer is already empty.
        server.reset();
    }
}

TEST_F(WebServerIntegrationTest, BlockingRunModeEndsOnAnInterrupt) {
    // Whatever the process started with (a shell's background job ignores
    // SIGINT) is what the run must put back.
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    // A port that was free a moment ago (the running server's own fields are
    // not to be read from another thread).
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding port 0 on loopback picks a free port, read back with getsockname; the probe is
    // closed so the server can bind that port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    _port = ntohs(address.sin_port);

    WebServer server;
    server.addGETHandlerForBasePath("/", _served, std::nullopt, 3600, true);
    std::atomic<int> result{-1};
    // runWithOptions blocks its thread until the run ends. result holds 1 or 0 for its return
    // value, and -1 until then.
    std::thread runner([&] {
        result = server.runWithOptions(
                     {{kWebServerOption_Port, std::int64_t(_port)}, {kWebServerOption_BindToLocalhost, true}}, nullptr)
                     ? 1
                     : 0;
    });
    int socket = -1;
    // Up to 2 s for the server to start listening.
    for (int i = 0; i < 200 && socket < 0; ++i) {
        socket = Connect(_port);
        if (socket < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(socket, 0);
    ::close(socket);
    expectStillServes();
    ::kill(::getpid(), SIGINT);
    // The SIGINT sent to the whole process must end the blocking run, which then returns true.
    runner.join();
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(server.isRunning());
    // No longer listening once the run has returned.
    EXPECT_LT(Connect(_port), 0);
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, before.sa_handler) << "the previous handler is back";
}

TEST_F(WebServerIntegrationTest, PortMappingAndAnnouncementAreOptional) {
    // Marks this thread as the main one, whose queue delivers the notices waited for below.
    platform::SetMainThread();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pellovani-test-bus", 1);
    // The port mapping is pointed at the loopback gateway, where the stub built with 41000
    // answers; the public URL expected below carries port 41000.
    platform::NATPortMapping::setGatewayForTesting(std::string("127.0.0.1"));
    nettest::NATPMPStub stub(41000);
    ASSERT_TRUE(stub.bound());
    RecordingDelegate delegate;
    _server = std::make_unique<WebServer>();
    _server->setDelegate(&delegate);
    _server->addGETHandlerForBasePath("/", _served, std::nullopt, 3600, true);
    // An empty announcement name and a port mapping request. Both are optional, and the server
    // must serve either way.
    ASSERT_TRUE(_server->startWithOptions({{kWebServerOption_Port, std::int64_t(0)},
                                           {kWebServerOption_BindToLocalhost, true},
                                           {kWebServerOption_BonjourName, std::string("")},
                                           {kWebServerOption_RequestNATPortMapping, true}},
                                          nullptr));
    _port = _server->port();
    // Up to 5 s of main-queue running for the mapping notice.
    ASSERT_TRUE(platform::RunMainQueueUntil(
        [&] { return std::find(delegate.events.begin(), delegate.events.end(), "nat") != delegate.events.end(); },
        5000ms));
    EXPECT_EQ(_server->publicServerURL(), "http://203.0.113.7:41000/");
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return logged("Bonjour registration error"); }, 5000ms));
    EXPECT_TRUE(logged("now publicly reachable at http://203.0.113.7:41000/"));
    // No announced URL after the logged registration error.
    EXPECT_FALSE(_server->bonjourServerURL());
    expectStillServes();
    _server->stop();
    _server->setDelegate(nullptr);
    // Resets the gateway override, and the system bus setting after it, so later tests see
    // neither.
    platform::NATPortMapping::setGatewayForTesting(std::nullopt);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
