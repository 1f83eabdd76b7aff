#pragma once
// The interface through which a request receives its body: open, the pieces in
// order, close. Every operation returns false on failure and, when the caller
// gave a place, fills in the error.
#include <string_view>

#include "httpserver/WebServerError.h"

class WebServerBodyWriter {
public:
    virtual ~WebServerBodyWriter() = default;
    virtual bool open(WebServerError* error) = 0;
    virtual bool writeData(std::string_view data, WebServerError* error) = 0;
    virtual bool close(WebServerError* error) = 0;
};
