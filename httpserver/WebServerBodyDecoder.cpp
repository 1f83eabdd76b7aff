/*
 * Forwards open, each piece and close unchanged to the successor writer, returning its result and
 * any error it fills in; derived decoders may override these virtuals.
 */
#include "httpserver/WebServerBodyDecoder.h"

WebServerBodyDecoder::WebServerBodyDecoder(WebServerRequest* request, WebServerBodyWriter* writer)
    : _request(request), _writer(writer) {}

bool WebServerBodyDecoder::open(WebServerError* error) { return _writer->open(error); }

bool WebServerBodyDecoder::writeData(std::string_view data, WebServerError* error) {
    return _writer->writeData(data, error);
}

bool WebServerBodyDecoder::close(WebServerError* error) { return _writer->close(error); }
