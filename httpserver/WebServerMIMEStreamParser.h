#pragma once
// Incremental multipart/form-data parser (RFC 7578, RFC 2046 5.1). Bytes are
// appended as they arrive; parts are appended to the owner's lists as they
// complete. Argument parts, the preamble and part headers are held in memory
// up to fixed caps; file parts and nested multipart/mixed parts are streamed.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/WebServerMultiPartArgument.h"
#include "httpserver/WebServerMultiPartFile.h"
#include "httpserver/WebServerTypes.h"
#include "platform/core/FileDescriptor.h"

class WebServerMIMEStreamParser {
public:
    using Arguments = std::vector<std::shared_ptr<WebServerMultiPartArgument>>;
    using Files = std::vector<std::shared_ptr<WebServerMultiPartFile>>;

    // Largest argument part, preamble and header block held in memory.
    static constexpr std::size_t kMaximumArgumentSize = 16 * 1024 * 1024;
    static constexpr std::size_t kMaximumPreambleSize = 64 * 1024;
    static constexpr std::size_t kMaximumHeadersSize = 64 * 1024;
    // Longest boundary (RFC 2046 5.1.1 allows 70 characters).
    static constexpr std::size_t kMaximumBoundaryLength = 70;
    // multipart/mixed parts inside multipart/mixed parts: each level is a
    // parser of its own, so the depth is bounded.
    static constexpr int kMaximumNestingDepth = 4;

    // None for a missing, empty, overlong or non-ASCII boundary. The lists are
    // the owner's and must outlive the parser.
    static std::unique_ptr<WebServerMIMEStreamParser> create(const std::optional<std::string>& boundary,
                                                             const std::optional<std::string>& defaultControlName,
                                                             Arguments& arguments, Files& files);
    ~WebServerMIMEStreamParser();
    WebServerMIMEStreamParser(const WebServerMIMEStreamParser&) = delete;
    WebServerMIMEStreamParser& operator=(const WebServerMIMEStreamParser&) = delete;

    // Appends and parses; false once the body is malformed or a cap is exceeded.
    bool appendBytes(const void* bytes, std::size_t length);
    // The closing delimiter has been read.
    bool isAtEnd() const;
    // The last failure was a size cap (the request is then answered 413).
    bool exceededSizeLimit() const { return _sizeExceeded; }

private:
    enum State : int { kStart = 1, kHeaders = 2, kContent = 3, kEnd = 4 };

    static std::unique_ptr<WebServerMIMEStreamParser> create(const std::optional<std::string>& boundary,
                                                             const std::optional<std::string>& defaultControlName,
                                                             Arguments& arguments, Files& files, int depth);
    WebServerMIMEStreamParser(std::string boundary, std::optional<std::string> defaultControlName, Arguments& arguments,
                              Files& files, int depth);
    bool _parseData();
    bool parseHeaders(std::size_t terminator);
    bool finishPart(std::size_t delimiter);
    bool passOn(std::size_t length);
    void discardTemporaryFile();

    WebServerData _boundary;  // "--" + boundary
    int _depth = 0;           // 0 for the body, 1 for a part nested in it, ...
    std::optional<std::string> _defaultcontrolName;
    State _state = kStart;
    WebServerData _data;
    std::size_t _searchFrom = 0;  // bytes of _data already known to hold no delimiter start
    Arguments& _arguments;
    Files& _files;
    std::optional<std::string> _controlName;
    std::optional<std::string> _fileName;
    std::string _contentType;
    std::optional<std::string> _tmpPath;
    platform::FileDescriptor _tmpFile;
    std::unique_ptr<WebServerMIMEStreamParser> _subParser;
    bool _failed = false;
    bool _sizeExceeded = false;
};
