/*
 * Forwards open, each read and close unchanged to the source reader, so an empty piece still marks
 * the end and none a failure.
 */
#include "httpserver/WebServerBodyEncoder.h"

WebServerBodyEncoder::WebServerBodyEncoder(WebServerResponse* response, WebServerBodyReader* reader)
    : _response(response), _reader(reader) {}

bool WebServerBodyEncoder::open(WebServerError* error) { return _reader->open(error); }

std::optional<WebServerData> WebServerBodyEncoder::readData(WebServerError* error) { return _reader->readData(error); }

void WebServerBodyEncoder::close() { _reader->close(); }
