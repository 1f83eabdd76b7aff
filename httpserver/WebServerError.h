#pragma once
// The error object of the HTTP server: a domain, an integer code and an
// optional description.
#include <optional>
#include <string>

inline constexpr const char* kWebServerErrorDomain = "WebServerErrorDomain";
inline constexpr const char* kZlibErrorDomain = "ZlibErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Code of a "WebServerErrorDomain" error raised when a request body exceeds
// what the server keeps in memory; the connection answers it with 413.
inline constexpr int kWebServerErrorCodeBodyTooLarge = 413;

class WebServerError {
public:
    WebServerError() = default;
    WebServerError(std::string domain, int code, std::optional<std::string> description = std::nullopt);

    // "WebServerErrorDomain", code -1, with the description.
    static WebServerError webServer(std::string description);
    // The POSIX domain with the errno value and the strerror text.
    static WebServerError posix(int errorNumber);
    // "ZlibErrorDomain" with the zlib return value, without description.
    static WebServerError zlib(int zlibResult);

    const std::string& domain() const { return _domain; }
    int code() const { return _code; }
    const std::optional<std::string>& localizedDescription() const { return _description; }

    // For log lines: "Error Domain=<domain> Code=<code> \"<description>\"".
    std::string description() const;

    bool operator==(const WebServerError&) const = default;

private:
    std::string _domain;
    int _code = 0;
    std::optional<std::string> _description;
};

// Stores the error where the caller gave a place for it.
inline void WebServerSetError(WebServerError* place, WebServerError error) {
    if (place) *place = std::move(error);
}
