/*
 * Builds HTML error pages from a status code, a printf-style message and an optional underlying
 * error. The four variadic factories expand WEBSERVER_FORWARD_ERROR, which packs their arguments
 * into a va_list and calls responseWithStatusCode. That function formats and escapes the message
 * and the error's texts and assembles the page. The constructor then sets the status on a UTF-8
 * HTML data response.
 */
#include "httpserver/WebServerErrorResponse.h"

#include <cstdio>
#include <string>

#include "httpserver/WebServerHTMLEscape.h"

namespace {

std::string FormatMessage(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    // The first pass only measures, with a null buffer; it consumes a copy, since a va_list can be
    // walked once and the second pass needs the original.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error (negative length) and an empty message both give an empty string.
    if (length <= 0) return std::string();
    // One byte more for the terminating NUL that vsnprintf writes, dropped again by the resize:
    // "bad %s" with "x" measures 5, allocates 6 and keeps 5.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace

WebServerErrorResponse::WebServerErrorResponse(int statusCode, const std::string& html)
    : WebServerDataResponse(html, "text/html; charset=utf-8") {
    setStatusCode(statusCode);
}

std::shared_ptr<WebServerErrorResponse> WebServerErrorResponse::responseWithStatusCode(
    int statusCode, const WebServerError* underlyingError, const char* format, va_list arguments) {
    const std::string message = FormatMessage(format, arguments);
    // The title is not escaped: it is built only from fixed text and digits.
    const std::string title = "HTTP Error " + std::to_string(statusCode);
    std::string errorText;
    // Without an underlying error the h3 stays empty.
    if (underlyingError != nullptr) {
        errorText = "[" + WebServerEscapeHTML(underlyingError->domain()) + "] " +
                    WebServerEscapeHTML(underlyingError->localizedDescription().value_or("")) + " (" +
                    std::to_string(underlyingError->code()) + ")";
    }
    // Messages often quote what the client sent, so every text is escaped
    // before it goes into the page.
    const std::string html = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
                             "</title></head><body><h1>" + title + ": " + WebServerEscapeHTML(message) + "</h1><h3>" +
                             errorText + "</h3></body></html>";
    return std::make_shared<WebServerErrorResponse>(statusCode, html);
}

// Declares locals in the calling function, so it can be expanded once per function, and only where
// the last named parameter is called format.
#define WEBSERVER_FORWARD_ERROR(error)                                              \
    va_list arguments;                                                              \
    va_start(arguments, format);                                                    \
    auto response = responseWithStatusCode(statusCode, (error), format, arguments); \
    va_end(arguments);                                                              \
    return response

std::shared_ptr<WebServerErrorResponse> WebServerErrorResponse::responseWithClientError(int statusCode,
                                                                                        const char* format, ...) {
    WEBSERVER_FORWARD_ERROR(nullptr);
}

std::shared_ptr<WebServerErrorResponse> WebServerErrorResponse::responseWithServerError(int statusCode,
                                                                                        const char* format, ...) {
    WEBSERVER_FORWARD_ERROR(nullptr);
}

std::shared_ptr<WebServerErrorResponse> WebServerErrorResponse::responseWithClientError(
    int statusCode, const WebServerError& underlyingError, const char* format, ...) {
    WEBSERVER_FORWARD_ERROR(&underlyingError);
}

std::shared_ptr<WebServerErrorResponse> WebServerErrorResponse::responseWithServerError(
    int statusCode, const WebServerError& underlyingError, const char* format, ...) {
    WEBSERVER_FORWARD_ERROR(&underlyingError);
}
