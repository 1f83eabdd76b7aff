/*
 * Collects a request body in memory as the connection writes it. open checks the announced length
 * against kMaximumBodySize and reserves room, writeData appends each piece while the total stays
 * within that cap, and close has nothing left to do. text and jsonObject decode the gathered bytes
 * when first asked and keep a successful result; a failure stays unset, so the next call tries
 * again.
 */
#include "httpserver/WebServerDataRequest.h"

#include <algorithm>

#include "httpserver/WebServerFunctions.h"

namespace {
// The announced length is only a claim of the peer: reserve at most this much
// up front and let the buffer grow with what really arrives.
constexpr std::uint64_t kMaximumReservation = 1024 * 1024;

WebServerError BodyTooLargeError() {
    return WebServerError(kWebServerErrorDomain, kWebServerErrorCodeBodyTooLarge, "Request body too large");
}
}  // namespace

std::shared_ptr<WebServerDataRequest> WebServerDataRequest::create(const std::string& method, const std::string& url,
                                                                   const WebServerHeaders& headers,
                                                                   const std::string& path,
                                                                   const std::optional<WebServerQuery>& query) {
    return makeValid(new WebServerDataRequest(method, url, headers, path, query));
}

bool WebServerDataRequest::open(WebServerError* error) {
    std::uint64_t length = contentLength();
    // A body announced above the cap is refused before anything is read.
    if (length != kWebServerUnknown && length > kMaximumBodySize) {
        WebServerSetError(error, BodyTooLargeError());
        return false;
    }
    _data.clear();
    // The reservation is capped: an announced 10 MB reserves 1 MB, while an announced 500 bytes
    // reserves exactly 500.
    if (length != kWebServerUnknown) _data.reserve(static_cast<size_t>(std::min(length, kMaximumReservation)));
    // Lets description show the body only once open has succeeded.
    _dataMade = true;
    return true;
}

bool WebServerDataRequest::writeData(std::string_view data, WebServerError* error) {
    // The room left is found by subtraction, which cannot wrap since _data never exceeds the cap;
    // with 10 bytes of room an 11-byte piece is refused whole and none of it is appended.
    if (data.size() > kMaximumBodySize - _data.size()) {
        WebServerSetError(error, BodyTooLargeError());
        return false;
    }
    _data.append(data);
    return true;
}

bool WebServerDataRequest::close(WebServerError*) { return true; }

const std::optional<std::string>& WebServerDataRequest::text() {
    if (!_text && contentType() && contentType()->starts_with("text/")) {
        auto charset = WebServerHeaderParameterValue(*contentType(), "charset");
        _text = WebServerStringFromData(_data, WebServerStringEncodingForCharset(charset));
    }
    return _text;
}

const std::optional<nlohmann::json>& WebServerDataRequest::jsonObject() {
    if (!_jsonObject && contentType()) {
        // Parameters are dropped so that "application/json; charset=utf-8" still matches.
        std::string mimeType = WebServerHeaderValueWithoutParameters(*contentType());
        if (mimeType == "application/json" || mimeType == "text/json" || mimeType == "text/javascript") {
            // Without exceptions, malformed JSON comes back as a discarded value, which leaves
            // _jsonObject unset.
            auto parsed = nlohmann::json::parse(_data, nullptr, /*allow_exceptions=*/false);
            if (!parsed.is_discarded()) _jsonObject = std::move(parsed);
        }
    }
    return _jsonObject;
}

std::string WebServerDataRequest::description() const {
    std::string text = WebServerRequest::description();
    if (_dataMade) {
        text += "\n\n";
        text += WebServerDataDescription(_data, contentType().value_or(""));
    }
    return text;
}
