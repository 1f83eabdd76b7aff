/*
 * Parses a multipart body as it arrives, using a state machine over a byte buffer: Start, then
 * Headers and Content for each part, then End. It searches for the "--" + boundary delimiter only
 * from `_searchFrom`, so bytes already scanned are not scanned again. Each part's headers pick
 * where its content goes: an in-memory argument, a temporary file, or a nested parser one level
 * deeper for multipart/mixed. File and nested content is handed on in chunks while a tail is held
 * back in case a delimiter is still arriving. The first failure marks the parser failed and drops
 * its file, nested parser and buffer, so every later append returns false.
 */
#include "httpserver/WebServerMIMEStreamParser.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerLog.h"
#include "platform/core/Text.h"

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kHeaderTerminator = "\r\n\r\n";
constexpr std::string_view kClosingMarker = "--\r\n";

bool WriteAll(int file, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(file, data.data(), data.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

using platform::EqualsIgnoringCase;
using platform::TrimWhiteSpace;

}  // namespace

std::unique_ptr<WebServerMIMEStreamParser> WebServerMIMEStreamParser::create(
    const std::optional<std::string>& boundary, const std::optional<std::string>& defaultControlName,
    Arguments& arguments, Files& files) {
    return create(boundary, defaultControlName, arguments, files, 0);
}

std::unique_ptr<WebServerMIMEStreamParser> WebServerMIMEStreamParser::create(
    const std::optional<std::string>& boundary, const std::optional<std::string>& defaultControlName,
    Arguments& arguments, Files& files, int depth) {
    // Nested parsers are made with depth + 1, so this check bounds the recursion.
    if (depth > kMaximumNestingDepth) return nullptr;
    if (!boundary || boundary->empty() || boundary->size() > kMaximumBoundaryLength) return nullptr;
    for (char c : *boundary)
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') return nullptr;
    // Delimiter lines begin with two hyphens, so boundary "XyZ" is searched for as "--XyZ".
    return std::unique_ptr<WebServerMIMEStreamParser>(
        new WebServerMIMEStreamParser("--" + *boundary, defaultControlName, arguments, files, depth));
}

WebServerMIMEStreamParser::WebServerMIMEStreamParser(std::string boundary,
                                                     std::optional<std::string> defaultControlName,
                                                     Arguments& arguments, Files& files, int depth)
    : _boundary(std::move(boundary)),
      _depth(depth),
      _defaultcontrolName(std::move(defaultControlName)),
      _arguments(arguments),
      _files(files) {
    _data.reserve(256 * 1024);
}

WebServerMIMEStreamParser::~WebServerMIMEStreamParser() { discardTemporaryFile(); }

void WebServerMIMEStreamParser::discardTemporaryFile() {
    _tmpFile.reset();
    if (_tmpPath) {
        ::unlink(_tmpPath->c_str());
        _tmpPath.reset();
    }
}

bool WebServerMIMEStreamParser::isAtEnd() const { return _state == kEnd; }

bool WebServerMIMEStreamParser::appendBytes(const void* bytes, std::size_t length) {
    if (_failed) return false;
    // Bytes after the closing delimiter are accepted and ignored.
    if (_state == kEnd) return true;  // the epilogue is not read
    _data.append(static_cast<const char*>(bytes), length);
    if (!_parseData()) {
        _failed = true;
        discardTemporaryFile();
        _subParser.reset();
        _data.clear();
        return false;
    }
    return true;
}

bool WebServerMIMEStreamParser::_parseData() {
    const size_t b = _boundary.size();
    while (true) {
        if (_state == kEnd) return true;

        if (_state == kHeaders) {
            size_t h = _data.find(kHeaderTerminator, _searchFrom);
            if (h == WebServerData::npos) {
                if (_data.size() > kMaximumHeadersSize) {
                    _sizeExceeded = true;
                    return false;
                }
                // The last three bytes are searched again, so a "\r\n\r\n" split across appends is
                // still found. For example, a buffer ending in "\r\n\r" is completed by a next
                // chunk that starts with "\n".
                _searchFrom = _data.size() >= 3 ? _data.size() - 3 : 0;
                return true;
            }
            if (!parseHeaders(h)) return false;
            // The headers and their terminator are dropped, so the content now starts at offset 0.
            _data.erase(0, h + kHeaderTerminator.size());
            _searchFrom = 0;
            _state = kContent;
        }

        // States Start and Content: look for the next delimiter.
        size_t p = _data.find(_boundary, _searchFrom);
        if (p == WebServerData::npos) {
            // A match needs b bytes, so no delimiter can start before size − b + 1. With b = 10
            // and 100 bytes buffered, the next search begins at 91.
            _searchFrom = _data.size() >= b ? _data.size() - b + 1 : 0;
            // The last 2·b bytes are always held back, enough for the line break before a
            // delimiter plus a delimiter that is only partly received. With b = 12 and 100 bytes,
            // 76 are handed on and 24 kept.
            if (_data.size() <= 2 * b) return true;
            size_t excess = _data.size() - 2 * b;
            // Streamed parts hand on their surplus and so are not bound by the in-memory caps.
            if (_state == kContent && (_subParser || _tmpFile)) return passOn(excess);
            // The preamble and argument parts wait in memory for their delimiter.
            size_t limit = _state == kStart ? kMaximumPreambleSize : kMaximumArgumentSize;
            // The cap applies to the bytes beyond the held-back tail, so a preamble may reach 64
            // KiB plus 2·b bytes before it fails.
            if (_data.size() > limit + 2 * b) {
                _sizeExceeded = true;
                return false;
            }
            return true;
        }

        // RFC 2046 5.1.1: the delimiter is followed by CRLF, the closing one by "--".
        std::string_view after(_data.data() + p + b, _data.size() - p - b);
        bool lineBreak = after.starts_with(kLineBreak);
        bool closing = after.starts_with(kClosingMarker);
        if (!lineBreak && !closing) {
            // A tail such as "\r" or "-" may still become a delimiter and waits for more bytes;
            // "-x" cannot and fails the parse.
            bool couldBeLineBreak = after.size() < kLineBreak.size() && kLineBreak.starts_with(after);
            bool couldBeClosing = after.size() < kClosingMarker.size() && kClosingMarker.starts_with(after);
            if (couldBeLineBreak || couldBeClosing) {
                // The search resumes at this same delimiter once its ending has arrived.
                _searchFrom = p;
                return true;  // more bytes are needed
            }
            return false;  // the boundary is followed by something that is no delimiter
        }

        // This must run before the erase below, because `finishPart` reads the part's bytes from
        // the start of `_data`.
        if (_state == kContent && !finishPart(p)) return false;
        // In state Start the bytes before the first delimiter are the preamble: dropped.

        if (lineBreak) {
            _data.erase(0, p + b + kLineBreak.size());
            _searchFrom = 0;
            _state = kHeaders;
            continue;
        }
        _data.erase(0, p + b + kClosingMarker.size());
        _data.clear();  // the epilogue is not read
        _searchFrom = 0;
        _state = kEnd;
        return true;
    }
}

bool WebServerMIMEStreamParser::parseHeaders(std::size_t h) {
    // All per-part state is cleared first, so a part without a file name or subtype inherits
    // nothing from the part before it.
    _controlName.reset();
    _fileName.reset();
    _contentType.clear();
    _tmpPath.reset();
    _subParser.reset();

    std::string_view headers(_data.data(), h);
    if (!WebServerIsValidUTF8(headers)) {
        WEBSERVER_LOG_ERROR("Failed decoding headers in part of 'multipart/form-data'");
        // Headers that are not valid UTF-8 count as absent; the part then has no control name and
        // is rejected below.
        headers = {};
    }
    std::optional<std::string> contentType;
    while (!headers.empty()) {
        size_t end = headers.find(kLineBreak);
        std::string_view line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + kLineBreak.size());
        size_t colon = line.find(':');
        // Lines without a colon are skipped. A later Content-Disposition line replaces what an
        // earlier one set.
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = TrimWhiteSpace(line.substr(colon + 1));
        if (EqualsIgnoringCase(name, "Content-Type")) {
            contentType = WebServerCanonicalHeaderValue(value);
        } else if (EqualsIgnoringCase(name, "Content-Disposition")) {
            std::string disposition = WebServerCanonicalHeaderValue(value);
            std::string kind(TrimWhiteSpace(WebServerHeaderValueWithoutParameters(disposition)));
            if (kind == "form-data") {
                _controlName = WebServerHeaderParameterValue(disposition, "name");
                _fileName = WebServerHeaderParameterValue(disposition, "filename");
            } else if (kind == "file") {
                // Parts of a nested multipart/mixed use "file" and take the name of the enclosing
                // form part.
                _controlName = _defaultcontrolName;
                _fileName = WebServerHeaderParameterValue(disposition, "filename");
            } else {
                _controlName.reset();
                _fileName.reset();
            }
        }
    }
    // A part without a Content-Type is stored as "text/plain".
    _contentType = contentType.value_or("text/plain");

    // RFC 7578 4.2: every part names its form field.
    if (!_controlName) return false;

    if (WebServerHeaderValueWithoutParameters(_contentType) == "multipart/mixed") {
        _subParser = create(WebServerHeaderParameterValue(_contentType, "boundary"), _controlName, _arguments, _files,
                            _depth + 1);
        return _subParser != nullptr;
    }
    if (_fileName) {
        std::string path = WebServerMakeTemporaryPath();
        // `O_EXCL` makes the open fail if the path already exists, and the part then fails.
        platform::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0644));
        if (!file) return false;
        _tmpFile = std::move(file);
        _tmpPath = path;
    }
    return true;
}

bool WebServerMIMEStreamParser::finishPart(std::size_t p) {
    if (_subParser) {
        // The nested parser gets everything before the outer delimiter and succeeds only if it has
        // read its own closing delimiter.
        bool ok = _subParser->appendBytes(_data.data(), p) && _subParser->isAtEnd();
        _subParser.reset();
        return ok;
    }
    // The delimiter takes the line break before it; a part too short to hold
    // one is malformed.
    if (p < kLineBreak.size() || std::string_view(_data.data() + p - 2, 2) != kLineBreak) return false;
    // With "ab\r\n" before the delimiter, p = 4 and the part holds 2 bytes.
    size_t length = p - kLineBreak.size();
    if (_tmpFile) {
        bool written = WriteAll(_tmpFile.get(), std::string_view(_data.data(), length));
        // A failed close counts as a failed write, and the file is discarded.
        if (_tmpFile.close() < 0) written = false;
        if (!written) {
            discardTemporaryFile();
            return false;
        }
        _files.push_back(
            std::make_shared<WebServerMultiPartFile>(*_controlName, _contentType, _fileName.value_or(""), *_tmpPath));
        // The path now belongs to the new `WebServerMultiPartFile`; clearing it keeps
        // `discardTemporaryFile` from removing the file.
        _tmpPath.reset();
        return true;
    }
    _arguments.push_back(
        std::make_shared<WebServerMultiPartArgument>(*_controlName, _contentType, WebServerData(_data.data(), length)));
    return true;
}

bool WebServerMIMEStreamParser::passOn(std::size_t length) {
    bool ok = _subParser ? _subParser->appendBytes(_data.data(), length)
                         : WriteAll(_tmpFile.get(), std::string_view(_data.data(), length));
    _data.erase(0, length);
    // The search offset moves back with the erased bytes; with `_searchFrom` = 91 and 76 bytes
    // handed on, it becomes 15.
    _searchFrom = _searchFrom > length ? _searchFrom - length : 0;
    return ok;
}
