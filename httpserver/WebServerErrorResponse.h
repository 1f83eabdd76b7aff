#pragma once
// An HTML error page: "HTTP Error <status>", the message, and the underlying
// error's domain, description and code when one is given. Message and error
// texts are HTML-escaped.
#include <cstdarg>
#include <memory>

#include "httpserver/WebServerDataResponse.h"
#include "httpserver/WebServerError.h"

class WebServerErrorResponse : public WebServerDataResponse {
public:
    // The status code is not checked against the 4xx or 5xx class.
    static std::shared_ptr<WebServerErrorResponse> responseWithClientError(int statusCode, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static std::shared_ptr<WebServerErrorResponse> responseWithServerError(int statusCode, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static std::shared_ptr<WebServerErrorResponse> responseWithClientError(int statusCode,
                                                                           const WebServerError& underlyingError,
                                                                           const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static std::shared_ptr<WebServerErrorResponse> responseWithServerError(int statusCode,
                                                                           const WebServerError& underlyingError,
                                                                           const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // What the four forms above forward to; the error may be null.
    static std::shared_ptr<WebServerErrorResponse> responseWithStatusCode(int statusCode,
                                                                          const WebServerError* underlyingError,
                                                                          const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));

    WebServerErrorResponse(int statusCode, const std::string& html);
};
