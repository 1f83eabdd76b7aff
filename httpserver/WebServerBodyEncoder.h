#pragma once
// A body reader placed in front of a response: the connection reads from it and
// it reads from its source (the response or an earlier encoder). This base
// class forwards unchanged.
#include "httpserver/WebServerBodyReader.h"

class WebServerResponse;

class WebServerBodyEncoder : public WebServerBodyReader {
public:
    WebServerBodyEncoder(WebServerResponse* response, WebServerBodyReader* reader);

    bool open(WebServerError* error) override;
    std::optional<WebServerData> readData(WebServerError* error) override;
    void close() override;

protected:
    WebServerResponse* response() const { return _response; }
    WebServerBodyReader* reader() const { return _reader; }

private:
    WebServerResponse* _response;  // not owned: the response owns this encoder
    WebServerBodyReader* _reader;  // not owned: the source
};
