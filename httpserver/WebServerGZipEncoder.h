#pragma once
// Encodes a response body with gzip (RFC 1952). Making the encoder sets the
// response's length to unknown (chunked transfer) and "Content-Encoding: gzip".
// Each read returns a non-empty piece of at most kOutputBufferSize bytes until
// the coded stream is complete, then empty pieces.
#include <cstddef>
#include <memory>

#include "httpserver/WebServerBodyEncoder.h"

class WebServerGZipEncoder : public WebServerBodyEncoder {
public:
    static constexpr std::size_t kOutputBufferSize = 256 * 1024;

    WebServerGZipEncoder(WebServerResponse* response, WebServerBodyReader* reader);
    ~WebServerGZipEncoder() override;

    bool open(WebServerError* error) override;
    std::optional<WebServerData> readData(WebServerError* error) override;
    void close() override;

private:
    struct Stream;
    void releaseStream();
    std::unique_ptr<Stream> _stream;  // the deflate state while open
    bool _finished = false;           // the coded stream is complete
};
