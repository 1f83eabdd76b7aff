#include "httpserver/WebServerGZipDecoder.h"

#include <zlib.h>

#include "httpserver/WebServerTypes.h"

struct WebServerGZipDecoder::Stream {
    z_stream zlib{};
    // Reused for every piece: the successor consumes each output before the next.
    std::unique_ptr<char[]> output{new char[kOutputBufferSize]};
};

WebServerGZipDecoder::WebServerGZipDecoder(WebServerRequest* request, WebServerBodyWriter* writer)
    : WebServerBodyDecoder(request, writer) {}

WebServerGZipDecoder::~WebServerGZipDecoder() { releaseStream(); }

void WebServerGZipDecoder::releaseStream() {
    if (_stream) {
        inflateEnd(&_stream->zlib);
        _stream.reset();
    }
}

bool WebServerGZipDecoder::open(WebServerError* error) {
    releaseStream();
    auto stream = std::make_unique<Stream>();
    // Window bits 15 + 16: a gzip wrapper only (RFC 1952); zlib-wrapped or raw
    // deflate data is a data error.
    int result = inflateInit2(&stream->zlib, 15 + 16);
    if (result != Z_OK) {
        WebServerSetError(error, WebServerError::zlib(result));
        return false;
    }
    _stream = std::move(stream);
    _finished = false;
    if (!WebServerBodyDecoder::open(error)) {
        releaseStream();
        return false;
    }
    return true;
}

bool WebServerGZipDecoder::writeData(std::string_view data, WebServerError* error) {
    if (_finished) return true;  // bytes after the first member never reach the request
    if (!_stream) {
        WebServerSetError(error, WebServerError::zlib(Z_STREAM_ERROR));
        return false;
    }
    z_stream& zlib = _stream->zlib;
    zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zlib.avail_in = static_cast<uInt>(data.size());
    char* buffer = _stream->output.get();
    while (true) {
        zlib.next_out = reinterpret_cast<Bytef*>(buffer);
        zlib.avail_out = static_cast<uInt>(kOutputBufferSize);
        int result = inflate(&zlib, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            _finished = true;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            // Z_BUF_ERROR only says no progress was possible (all input used and
            // nothing pending, e.g. after a piece that exactly filled the buffer).
            zlib.next_in = nullptr;
            zlib.avail_in = 0;
            WebServerSetError(error, WebServerError::zlib(result == Z_NEED_DICT ? Z_DATA_ERROR : result));
            return false;
        }
        size_t produced = kOutputBufferSize - zlib.avail_out;
        if (produced > 0) {
            // Each full buffer goes on at once: the output held here never
            // exceeds one buffer, however far the data expands.
            if (!WebServerBodyDecoder::writeData(std::string_view(buffer, produced), error)) {
                zlib.next_in = nullptr;
                zlib.avail_in = 0;
                return false;
            }
        }
        bool outputFull = zlib.avail_out == 0;
        if (_finished || result == Z_BUF_ERROR || (!outputFull && zlib.avail_in == 0)) break;
    }
    // zlib must not keep pointers into the caller's piece.
    zlib.next_in = nullptr;
    zlib.avail_in = 0;
    return true;
}

bool WebServerGZipDecoder::close(WebServerError* error) {
    bool complete = _finished;
    releaseStream();
    WebServerError closeError;
    bool closed = WebServerBodyDecoder::close(&closeError);
    if (!complete) {
        // A body that stops before the gzip trailer lost data (RFC 1952 2.3.1).
        WebServerSetError(error, WebServerError::zlib(Z_BUF_ERROR));
        return false;
    }
    if (!closed) WebServerSetError(error, std::move(closeError));
    return closed;
}
