#pragma once
// Decodes a gzip (RFC 1952) request body. Decoded bytes go to the successor in
// pieces of at most kOutputBufferSize bytes, so a small, highly compressed body
// never makes a large buffer. A body that ends before the gzip trailer fails
// at close; bytes after the first member are ignored.
#include <cstddef>
#include <memory>

#include "httpserver/WebServerBodyDecoder.h"

class WebServerGZipDecoder : public WebServerBodyDecoder {
public:
    static constexpr std::size_t kOutputBufferSize = 256 * 1024;

    WebServerGZipDecoder(WebServerRequest* request, WebServerBodyWriter* writer);
    ~WebServerGZipDecoder() override;

    bool open(WebServerError* error) override;
    bool writeData(std::string_view data, WebServerError* error) override;
    bool close(WebServerError* error) override;

private:
    struct Stream;
    void releaseStream();
    std::unique_ptr<Stream> _stream;  // the inflate state while open
    bool _finished = false;           // the gzip trailer has been read
};
