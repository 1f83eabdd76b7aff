/*
 * Implements the base response: factories for plain, status-only and redirect responses, and a
 * body reader that yields one empty piece. It also holds the perform* methods, which the
 * connection calls on the head of the reader chain built by prepareForReading. Subclasses supply
 * real bodies by overriding the reader methods that sit at the end of that chain.
 */
#include "httpserver/WebServerResponse.h"

#include <algorithm>

#include "httpserver/WebServerBodyEncoder.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerGZipEncoder.h"

std::shared_ptr<WebServerResponse> WebServerResponse::response() { return std::make_shared<WebServerResponse>(); }

std::shared_ptr<WebServerResponse> WebServerResponse::responseWithStatusCode(int statusCode) {
    return std::make_shared<WebServerResponse>(statusCode);
}

std::shared_ptr<WebServerResponse> WebServerResponse::responseWithRedirect(const std::string& location,
                                                                           bool permanent) {
    // 301 is the permanent redirect; 307 is the temporary one that keeps the request method and
    // body.
    auto result = std::make_shared<WebServerResponse>(permanent ? 301 : 307);
    result->setValue(location, "Location");
    return result;
}

WebServerResponse::WebServerResponse() = default;

WebServerResponse::WebServerResponse(int statusCode) : _status(statusCode) {}

WebServerResponse::~WebServerResponse() = default;

void WebServerResponse::setValue(const std::optional<std::string>& value, const std::string& header) {
    if (value) {
        _headers[header] = *value;
    } else {
        _headers.erase(header);
    }
}

bool WebServerResponse::open(WebServerError*) { return true; }

std::optional<WebServerData> WebServerResponse::readData(WebServerError*) { return WebServerData(); }

void WebServerResponse::close() {}

void WebServerResponse::prepareForReading() {
    _reader = this;
    // gzip must be enabled before this call to take effect. The encoder is made with the current
    // head and becomes the new head, and _encoders owns it so _reader never dangles.
    if (_gzipped) {
        auto encoder = std::make_unique<WebServerGZipEncoder>(this, _reader);
        _reader = encoder.get();
        _encoders.push_back(std::move(encoder));
    }
}

bool WebServerResponse::performOpen(WebServerError* error) {
    if (_opened) return false;
    _opened = true;
    // _reader starts as this, so opening works even when prepareForReading was not called.
    return _reader->open(error);
}

void WebServerResponse::performReadDataWithCompletion(AsyncReadCompletion completion) {
    if (_reader->supportsAsyncRead()) {
        _reader->asyncReadDataWithCompletion(std::move(completion));
        return;
    }
    // Synchronous fallback: the completion runs on this thread before the method returns, with an
    // error only when readData gave no data.
    WebServerError error;
    auto data = _reader->readData(&error);
    const bool failed = !data.has_value();
    completion(std::move(data), failed ? &error : nullptr);
}

void WebServerResponse::performClose() { _reader->close(); }

std::string WebServerResponse::description() const {
    std::string text = "Status Code = " + std::to_string(_status);
    if (_type) text += "\nContent Type = " + *_type;
    // An unknown length is left out rather than printed as the all-ones number.
    if (_length != kWebServerUnknown) text += "\nContent Length = " + std::to_string(_length);
    text += "\nCache Control Max Age = " + std::to_string(_maxAge);
    if (_lastModified) text += "\nLast Modified Date = " + WebServerHTTPDateString(*_lastModified);
    if (_eTag) text += "\nETag = " + *_eTag;
    if (!_headers.empty()) {
        std::vector<std::pair<std::string, std::string>> sorted(_headers.begin(), _headers.end());
        std::sort(sorted.begin(), sorted.end());
        text += "\n";
        for (const auto& [name, value] : sorted) text += "\n" + name + ": " + value;
    }
    return text;
}
