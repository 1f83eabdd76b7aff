/*
 * Checks a streaming multipart parser by feeding it each body whole, one byte at a time and in
 * random pieces, and requiring the same parts, end state and size flag every time. Before each
 * test the fixture points TMPDIR at a folder for this process, so temporary files from file parts
 * can be counted. After the test it restores TMPDIR and deletes the folder. parse() builds a fresh
 * parser for each call, appends pieces until one is refused, records isAtEnd and
 * exceededSizeLimit, then destroys the parser before reading the collected arguments and files
 * back into plain Part values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ParserTestSupport.h"
#include "httpserver/WebServerMIMEStreamParser.h"

namespace {

namespace fs = std::filesystem;

// One parsed part in comparable form: fileName is empty and isFile false for arguments, and
// content is the bytes read back from the temporary file for files.
struct Part {
    std::string controlName, contentType, content, fileName;
    bool isFile = false;
    bool operator==(const Part&) const = default;
};

// Printer used by gtest, so a failed comparison shows kind, name, type, file name and size instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Part& p) {
    return out << (p.isFile ? "file " : "argument ") << p.controlName << " (" << p.contentType << ") " << p.fileName
               << " [" << p.content.size() << " bytes]";
}

// The defaults describe a body that was never refused; parse() clears ok at the first refused
// piece.
struct Outcome {
    bool ok = true;
    bool atEnd = false;
    bool sizeExceeded = false;
    std::vector<Part> parts;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "ok " << o.ok << " atEnd " << o.atEnd << " sizeExceeded " << o.sizeExceeded;
    for (const auto& part : o.parts) out << "\n  " << part;
    return out;
}

// Temporary files go to a folder of the test's own, so it can see what is left.
class WebServerMIMEStreamParserTest : public ::testing::Test {
protected:
    // The old TMPDIR is kept, including the case where it was unset, so TearDown can put the
    // environment back exactly as it was.
    void SetUp() override {
        const char* old = getenv("TMPDIR");
        if (old) _savedTmpDir = old;
        // The process id in the folder name keeps test processes running at the same time from
        // sharing or deleting each other's files.
        _directory = fs::temp_directory_path() / ("mime-parser-test-" + std::to_string(getpid()));
        fs::create_directories(_directory);
        // Set before any parser exists, so anything created under the temp directory during the
        // test lands in this folder.
        setenv("TMPDIR", _directory.c_str(), 1);
    }
    void TearDown() override {
        if (_savedTmpDir) {
            setenv("TMPDIR", _savedTmpDir->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        // Deletes whatever is still there, so the next test starts from an empty folder.
        fs::remove_all(_directory);
    }
    // Counts the entries directly inside the folder; tests expect 0 once every parser and part has
    // been released.
    size_t filesLeft() const { return static_cast<size_t>(std::distance(fs::directory_iterator(_directory), {})); }

    // Parses the pieces and collects every part (file contents read back).
    Outcome parse(const std::vector<std::string_view>& pieces, const std::string& boundary = "XyZ") {
        WebServerMIMEStreamParser::Arguments arguments;
        WebServerMIMEStreamParser::Files files;
        Outcome outcome;
        {
            // The inner scope destroys the parser before results are read, so the checks also
            // cover what it leaves behind after release.
            auto parser = WebServerMIMEStreamParser::create(boundary, std::nullopt, arguments, files);
            EXPECT_TRUE(parser);
            for (auto piece : pieces) {
                // Stops at the first refused piece; later pieces are never fed.
                if (!parser->appendBytes(piece.data(), piece.size())) {
                    outcome.ok = false;
                    break;
                }
            }
            outcome.atEnd = parser->isAtEnd();
            outcome.sizeExceeded = parser->exceededSizeLimit();
        }
        // Arguments are collected before files, so parts list every argument first, whatever their
        // order in the body.
        for (const auto& argument : arguments)
            outcome.parts.push_back({argument->controlName(), argument->contentType(), argument->data(), "", false});
        for (const auto& file : files) {
            // Binary mode, so the CR LF bytes in file content compare exactly.
            std::ifstream in(file->temporaryPath(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            outcome.parts.push_back({file->controlName(), file->contentType(), content, file->fileName(), true});
        }
        return outcome;
    }

    // Whole, one byte at a time and in random pieces: always the same outcome.
    Outcome parseEveryWay(std::string_view body) {
        // The whole-body result is the reference that the byte-by-byte split and eight seeded
        // random splits must each match.
        Outcome whole = parse({body});
        EXPECT_EQ(parse(httpservertest::SplitBytes(body)), whole) << "one byte at a time";
        for (unsigned seed = 1; seed <= 8; ++seed)
            EXPECT_EQ(parse(httpservertest::SplitRandomly(body, seed, 700)), whole) << "seed " << seed;
        return whole;
    }

    fs::path _directory;
    std::optional<std::string> _savedTmpDir;
};

// Boundary is fixed to XyZ, matching parse()'s default; the trailing CR LF is the line break that
// must precede the next delimiter.
std::string FilePart(const std::string& name, const std::string& fileName, const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// extra must be whole header lines, each ending in CR LF; the bare CR LF after it ends the header
// block.
std::string FieldPart(const std::string& name, const std::string& content, const std::string& extra = "") {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + extra + "\r\n" + content + "\r\n";
}

TEST_F(WebServerMIMEStreamParserTest, TwoFieldsAndAFileWholeOrInAnyPieces) {
    // File content that keeps almost forming the delimiter, and long enough to be streamed.
    std::mt19937 random(5);
    std::string content;
    // Built only from characters of the delimiter line plus frequent partial delimiters, so the
    // parser keeps meeting near matches it must give back as content.
    while (content.size() < 200000) {
        content += "\r\n--XyZ"[random() % 7];
        if (random() % 50 == 0) content += "\r\n--Xy";
    }
    // Turns every "--XyZ" into "--Xyz", so the content holds no real delimiter. The search
    // restarts from the start each time, and it ends because a replacement cannot form a new
    // match.
    for (size_t at; (at = content.find("--XyZ")) != std::string::npos;) content[at + 4] = 'z';
    // The preamble before the first delimiter and the epilogue after the closing one must both be
    // ignored.
    std::string body = "preamble to ignore\r\n" + FieldPart("title", "Holiday") +
                       FieldPart("note", "caf\xC3\xA9", "Content-Type: text/plain; charset=utf-8\r\n") +
                       FilePart("movie", "clip.mp4", content) + "--XyZ--\r\nepilogue to ignore";
    Outcome outcome = parseEveryWay(body);
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.atEnd);
    ASSERT_EQ(outcome.parts.size(), 3u);
    // A part without its own Content-Type is reported as text/plain.
    EXPECT_EQ(outcome.parts[0], (Part{"title", "text/plain", "Holiday", "", false}));
    EXPECT_EQ(outcome.parts[1], (Part{"note", "text/plain; charset=utf-8", "caf\xC3\xA9", "", false}));
    EXPECT_EQ(outcome.parts[2], (Part{"movie", "application/octet-stream", content, "clip.mp4", true}));
    EXPECT_EQ(filesLeft(), 0u);  // released parts remove their files
}

// Each case runs through every split. The failing cases expect no parts at all, and the case
// without a final line break is accepted but never reaches the end or reports its part.
TEST_F(WebServerMIMEStreamParserTest, PartsAndEdges) {
    struct Case {
        const char* why;
        std::string body;
        bool ok, atEnd;
        std::vector<Part> parts;
    } cases[] = {
        {"empty content", FieldPart("a", "") + "--XyZ--\r\n", true, true, {{"a", "text/plain", "", "", false}}},
        {"closing delimiter alone", "--XyZ--\r\n", true, true, {}},
        {"empty file name makes an argument",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"\"\r\n\r\nx\r\n--XyZ--\r\n",
         true,
         true,
         {{"a", "text/plain", "x", "", false}}},
        {"filename before name",
         "--XyZ\r\nContent-Disposition: form-data; filename=\"f.txt\"; name=\"a\"\r\n\r\nx\r\n--XyZ--\r\n",
         true,
         true,
         {{"a", "text/plain", "x", "f.txt", true}}},
        {"blank before a header colon is no header",
         FieldPart("a", "x", "Content-Type : image/png\r\n") + "--XyZ--\r\n",
         true,
         true,
         {{"a", "text/plain", "x", "", false}}},
        {"header names ignore case",
         FieldPart("a", "x", "content-TYPE: Image/PNG\r\n") + "--XyZ--\r\n",
         true,
         true,
         {{"a", "image/png", "x", "", false}}},
        {"nested multipart/mixed files under the outer name",
         "--XyZ\r\nContent-Disposition: form-data; name=\"pics\"\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
         "--in\r\nContent-Disposition: file; filename=\"a.jpg\"\r\nContent-Type: image/jpeg\r\n\r\nAAA\r\n"
         "--in\r\nContent-Disposition: file; filename=\"b.jpg\"\r\nContent-Type: image/jpeg\r\n\r\nBB\r\n"
         "--in--\r\n--XyZ--\r\n",
         true,
         true,
         {{"pics", "image/jpeg", "AAA", "a.jpg", true}, {"pics", "image/jpeg", "BB", "b.jpg", true}}},
        {"no final line break after the closing delimiter", FieldPart("a", "x") + "--XyZ--", true, false, {}},
        {"part without disposition",
         "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n" + FieldPart("b", "y") + "--XyZ--\r\n",
         false,
         false,
         {}},
        {"disposition kind file at the top level",
         "--XyZ\r\nContent-Disposition: file; filename=\"a\"\r\n\r\nx\r\n--XyZ--\r\n",
         false,
         false,
         {}},
        {"delimiter followed by other bytes", FieldPart("a", "x") + "--XyZ junk\r\n", false, false, {}},
        {"blank between boundary and line break", "--XyZ \r\n", false, false, {}},
        {"delimiter without the line break before it",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ--\r\n",
         false,
         false,
         {}},
        {"nested part that never ends",
         "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
         "--in\r\nContent-Disposition: file; filename=\"a\"\r\n\r\nA\r\n--XyZ--\r\n",
         false,
         false,
         {}},
        {"nested part without boundary",
         "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\nContent-Type: multipart/mixed\r\n\r\n",
         false,
         false,
         {}},
    };
    // Every case, including the failing ones, must leave no temporary file once parse() returns.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Outcome outcome = parseEveryWay(c.body);
        EXPECT_EQ(outcome.ok, c.ok);
        EXPECT_EQ(outcome.atEnd, c.atEnd);
        EXPECT_EQ(outcome.parts, c.parts);
        EXPECT_EQ(filesLeft(), 0u);
    }
}

// Refused: no boundary, an empty one, one with bytes above 0x7F, and one of 71 characters. The
// 70-character boundary passes, so 70 is the largest allowed length.
TEST_F(WebServerMIMEStreamParserTest, InvalidBoundariesMakeNoParser) {
    WebServerMIMEStreamParser::Arguments arguments;
    WebServerMIMEStreamParser::Files files;
    for (const std::optional<std::string>& boundary :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("gr\xC3\xBC\xC3\x9F"), std::optional<std::string>(std::string(71, 'b'))})
        EXPECT_FALSE(WebServerMIMEStreamParser::create(boundary, std::nullopt, arguments, files));
    EXPECT_TRUE(WebServerMIMEStreamParser::create(std::string(70, 'b'), std::nullopt, arguments, files));
}

// Each nested multipart/mixed level is a parser of its own: the depth is bounded.
TEST_F(WebServerMIMEStreamParserTest, NestingDepthIsBounded) {
    // nested(n) opens n+1 header blocks and closes none. Level 0 is field n, and each deeper level
    // is a file part of type multipart/mixed. nested(1) gives "--XyZ … boundary=b1", then "--b1 …
    // boundary=b2", so only refusal is tested, not reaching the end.
    auto nested = [](int levels) {
        std::string body;
        for (int level = 0; level <= levels; ++level) {
            std::string boundary = level == 0 ? "XyZ" : "b" + std::to_string(level);
            std::string next = "b" + std::to_string(level + 1);
            body += "--" + boundary + "\r\nContent-Disposition: " + (level == 0 ? "form-data; name=\"n\"" : "file") +
                    "\r\nContent-Type: multipart/mixed; boundary=" + next + "\r\n\r\n";
        }
        return body + std::string(1000, 'x');  // enough to push every header block through
    };
    // One level below the maximum is accepted, the maximum itself is refused, and a very deep body
    // is refused too.
    EXPECT_TRUE(parse({nested(WebServerMIMEStreamParser::kMaximumNestingDepth - 1)}).ok);
    EXPECT_FALSE(parse({nested(WebServerMIMEStreamParser::kMaximumNestingDepth)}).ok);
    EXPECT_FALSE(parse({nested(10000)}).ok);
}

// Each body goes past one in-memory cap and must be refused with exceededSizeLimit set. The header
// case writes kMaximumHeadersSize bytes after "X-Long: " and never ends the header block.
TEST_F(WebServerMIMEStreamParserTest, InMemoryPartsAreCapped) {
    struct Case {
        const char* why;
        std::string body;
    } cases[] = {
        {"preamble", std::string(WebServerMIMEStreamParser::kMaximumPreambleSize + 100, 'p')},
        {"part headers", "--XyZ\r\nX-Long: " + std::string(WebServerMIMEStreamParser::kMaximumHeadersSize, 'h')},
        {"argument", FieldPart("a", std::string(WebServerMIMEStreamParser::kMaximumArgumentSize + 100, 'a'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Seed 1, and 65536 passed as the third argument to SplitRandomly.
        Outcome outcome = parse(httpservertest::SplitRandomly(c.body, 1, 65536));
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(outcome.sizeExceeded);
    }
    // A file part is streamed, so its size is not capped here.
    std::string big(WebServerMIMEStreamParser::kMaximumArgumentSize + 100, 'f');
    // A file part 100 bytes over the argument cap still parses, and all of its bytes reach the
    // temporary file.
    Outcome file = parse(httpservertest::SplitRandomly(FilePart("f", "big.bin", big) + "--XyZ--\r\n", 2, 1 << 20));
    EXPECT_TRUE(file.ok);
    ASSERT_EQ(file.parts.size(), 1u);
    EXPECT_EQ(file.parts[0].content.size(), big.size());
}

TEST_F(WebServerMIMEStreamParserTest, UnfinishedFilePartsLeaveNoTemporaryFile) {
    WebServerMIMEStreamParser::Arguments arguments;
    WebServerMIMEStreamParser::Files files;
    std::string start = FilePart("f", "x.bin", std::string(100000, 'x'));
    // Dropping the final CR LF leaves the part open, because the parser cannot yet tell whether
    // the content has ended.
    start.resize(start.size() - 2);  // the part is still open
    {
        auto parser = WebServerMIMEStreamParser::create("XyZ", std::nullopt, arguments, files);
        ASSERT_TRUE(parser->appendBytes(start.data(), start.size()));
        // The temporary file exists while the part is still streaming, before any delimiter ends
        // it.
        EXPECT_EQ(filesLeft(), 1u);
    }
    EXPECT_EQ(filesLeft(), 0u);  // released mid-part

    // The same arguments and files containers are reused; files.empty() below shows the unfinished
    // part was never added.
    auto parser = WebServerMIMEStreamParser::create("XyZ", std::nullopt, arguments, files);
    ASSERT_TRUE(parser->appendBytes(start.data(), start.size()));
    // A delimiter followed by bytes other than a line break or "--" is refused, as in the table
    // case.
    std::string bad = "\r\n--XyZ!!";
    EXPECT_FALSE(parser->appendBytes(bad.data(), bad.size()));
    EXPECT_EQ(filesLeft(), 0u);  // removed at the failure, not only at release
    EXPECT_TRUE(files.empty());
}

}  // namespace
