// The multipart/form-data parser: no crash, no temporary file left behind,
// and the same parts whether the body arrives whole or in pieces.
#include <sys/stat.h>

#include <string>

#include "FuzzSupport.h"
#include "httpserver/WebServerMIMEStreamParser.h"

namespace {

struct Outcome {
    bool ok = true;
    bool atEnd = false;
    std::vector<std::string> parts;  // name, type, size (and file name) of each part
    std::vector<std::string> paths;
};

Outcome Run(const std::vector<std::string_view>& pieces) {
    WebServerMIMEStreamParser::Arguments arguments;
    WebServerMIMEStreamParser::Files files;
    Outcome outcome;
    {
        auto parser = WebServerMIMEStreamParser::create("XyZ", std::nullopt, arguments, files);
        for (auto piece : pieces) {
            if (!parser->appendBytes(piece.data(), piece.size())) {
                outcome.ok = false;
                break;
            }
        }
        outcome.atEnd = parser->isAtEnd();
    }
    for (const auto& argument : arguments)
        outcome.parts.push_back("A " + argument->controlName() + "|" + argument->contentType() + "|" +
                                argument->data());
    for (const auto& file : files) {
        struct stat status;
        FUZZ_CHECK(stat(file->temporaryPath().c_str(), &status) == 0);
        outcome.parts.push_back("F " + file->controlName() + "|" + file->contentType() + "|" + file->fileName() + "|" +
                                std::to_string(status.st_size));
        outcome.paths.push_back(file->temporaryPath());
    }
    return outcome;  // the parts are released here, and with them their files
}

bool Exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::Split(data, size);
    Outcome whole = Run({input.body});
    Outcome pieces = Run(input.pieces);
    // A body is accepted when every piece was taken and the closing delimiter
    // was read. When it is refused may differ: in pieces, a nested part streams
    // its bytes to its own parser before the outer delimiter shows, so that
    // parser can refuse them earlier. Whether it is refused may not.
    bool wholeAccepted = whole.ok && whole.atEnd;
    bool piecesAccepted = pieces.ok && pieces.atEnd;
    FUZZ_CHECK(wholeAccepted == piecesAccepted);
    if (whole.ok && pieces.ok) FUZZ_CHECK(whole.atEnd == pieces.atEnd);
    if (wholeAccepted) FUZZ_CHECK(whole.parts == pieces.parts);
    for (const auto& path : whole.paths) FUZZ_CHECK(!Exists(path));
    for (const auto& path : pieces.paths) FUZZ_CHECK(!Exists(path));
    return 0;
}
