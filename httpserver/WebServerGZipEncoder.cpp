#include "httpserver/WebServerGZipEncoder.h"

#include <zlib.h>

#include "httpserver/WebServerResponse.h"

struct WebServerGZipEncoder::Stream {
    z_stream zlib{};
    WebServerData input;       // the source piece zlib is reading from
    bool sourceEnded = false;  // the source gave its empty piece
};

WebServerGZipEncoder::WebServerGZipEncoder(WebServerResponse* response, WebServerBodyReader* reader)
    : WebServerBodyEncoder(response, reader) {
    // The coded length is known only at the end: the body goes out chunked.
    response->setContentLength(kWebServerUnknown);
    response->setValue(std::string("gzip"), "Content-Encoding");
}

WebServerGZipEncoder::~WebServerGZipEncoder() { releaseStream(); }

void WebServerGZipEncoder::releaseStream() {
    if (_stream) {
        deflateEnd(&_stream->zlib);
        _stream.reset();
    }
}

bool WebServerGZipEncoder::open(WebServerError* error) {
    releaseStream();
    auto stream = std::make_unique<Stream>();
    int result = deflateInit2(&stream->zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        WebServerSetError(error, WebServerError::zlib(result));
        return false;
    }
    _stream = std::move(stream);
    _finished = false;
    if (!WebServerBodyEncoder::open(error)) {
        releaseStream();
        return false;
    }
    return true;
}

std::optional<WebServerData> WebServerGZipEncoder::readData(WebServerError* error) {
    if (_finished) return WebServerData();
    if (!_stream) {
        WebServerSetError(error, WebServerError::zlib(Z_STREAM_ERROR));
        return std::nullopt;
    }
    z_stream& zlib = _stream->zlib;
    WebServerData buffer(kOutputBufferSize, '\0');
    while (true) {
        if (zlib.avail_in == 0 && !_stream->sourceEnded) {
            auto piece = WebServerBodyEncoder::readData(error);
            if (!piece) return std::nullopt;
            _stream->input = std::move(*piece);
            _stream->sourceEnded = _stream->input.empty();
            zlib.next_in = reinterpret_cast<Bytef*>(_stream->input.data());
            zlib.avail_in = static_cast<uInt>(_stream->input.size());
        }
        zlib.next_out = reinterpret_cast<Bytef*>(buffer.data());
        zlib.avail_out = static_cast<uInt>(buffer.size());
        int result = deflate(&zlib, _stream->sourceEnded ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            _finished = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            WebServerSetError(error, WebServerError::zlib(result));
            return std::nullopt;
        }
        size_t produced = buffer.size() - zlib.avail_out;
        if (produced > 0) {
            // A full buffer returns at once; the rest stays in zlib (and in
            // `input`) for the next call, so pieces stay bounded.
            buffer.resize(produced);
            return buffer;
        }
        if (_finished) return WebServerData();
        if (result == Z_BUF_ERROR && _stream->sourceEnded) {
            WebServerSetError(error, WebServerError::zlib(result));  // cannot happen with Z_FINISH; never spin
            return std::nullopt;
        }
        // Nothing out yet: deflate took the input without output; read on.
    }
}

void WebServerGZipEncoder::close() {
    releaseStream();
    WebServerBodyEncoder::close();
}
