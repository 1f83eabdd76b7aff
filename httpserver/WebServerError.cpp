/*
 * Builds the server's errors for its three domains and renders an error as one text line for logs.
 */
#include "httpserver/WebServerError.h"

#include <cstring>

WebServerError::WebServerError(std::string domain, int code, std::optional<std::string> description)
    : _domain(std::move(domain)), _code(code), _description(std::move(description)) {}

WebServerError WebServerError::webServer(std::string description) {
    return WebServerError(kWebServerErrorDomain, -1, std::move(description));
}

WebServerError WebServerError::posix(int errorNumber) {
    char buffer[256];
    // GNU strerror_r returns the text (possibly not in the buffer).
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    return WebServerError(kPOSIXErrorDomain, errorNumber, std::string(text ? text : "Unknown error"));
}

WebServerError WebServerError::zlib(int zlibResult) { return WebServerError(kZlibErrorDomain, zlibResult); }

std::string WebServerError::description() const {
    // For example, POSIX error 2 reads: Error Domain=NSPOSIXErrorDomain Code=2 "No such file or
    // directory".
    std::string text = "Error Domain=" + _domain + " Code=" + std::to_string(_code);
    // Without a description the quoted part is left out, as for every zlib error.
    if (_description) text += " \"" + *_description + "\"";
    return text;
}
