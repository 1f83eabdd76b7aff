#pragma once
// A body writer placed in front of a request: it receives the body as sent and
// writes it on to its successor (the request or an earlier decoder). This base
// class forwards unchanged.
#include "httpserver/WebServerBodyWriter.h"

class WebServerRequest;

class WebServerBodyDecoder : public WebServerBodyWriter {
public:
    WebServerBodyDecoder(WebServerRequest* request, WebServerBodyWriter* writer);

    bool open(WebServerError* error) override;
    bool writeData(std::string_view data, WebServerError* error) override;
    bool close(WebServerError* error) override;

protected:
    WebServerRequest* request() const { return _request; }
    WebServerBodyWriter* writer() const { return _writer; }

private:
    WebServerRequest* _request;    // not owned: the request owns this decoder
    WebServerBodyWriter* _writer;  // not owned: the successor
};
