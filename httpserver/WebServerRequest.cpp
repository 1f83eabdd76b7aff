/*
 * Implements the base request. The constructor derives every cached header value once, and create
 * discards requests whose header fields are invalid. The perform* methods route body bytes through
 * a writer chain that prepareForWriting builds, with any decoder placed in front of this object's
 * own writer methods. Subclasses override open, writeData and close to keep the body, since the
 * chain ends at this object.
 */
#include "httpserver/WebServerRequest.h"

#include <algorithm>
#include <vector>

#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerGZipDecoder.h"
#include "httpserver/WebServerLog.h"

namespace {

// Header maps compare names ignoring case, so "content-type" finds "Content-Type". The value comes
// back as a copy, or none when the field is absent.
std::optional<std::string> HeaderValue(const WebServerHeaders& headers, std::string_view name) {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

}  // namespace

std::shared_ptr<WebServerRequest> WebServerRequest::create(const std::string& method, const std::string& url,
                                                           const WebServerHeaders& headers, const std::string& path,
                                                           const std::optional<WebServerQuery>& query) {
    // The shared pointer takes ownership before the validity check, so an invalid request is
    // deleted and the caller gets nullptr.
    return makeValid(new WebServerRequest(method, url, headers, path, query));
}

WebServerRequest::WebServerRequest(const std::string& method, const std::string& url, const WebServerHeaders& headers,
                                   const std::string& path, const std::optional<WebServerQuery>& query)
    : _method(method), _url(url), _headers(headers), _path(path), _query(query) {
    // Set first because the branches below may fill in a default type or drop it.
    _type = WebServerCanonicalHeaderValue(HeaderValue(_headers, "Content-Type"));
    // Read as the connection reads it, so that the two never disagree on
    // where the body ends.
    auto transferEncoding = HeaderValue(_headers, "Transfer-Encoding");
    _chunked =
        transferEncoding && WebServerParseTransferEncoding(*transferEncoding) == WebServerTransferCoding::Chunked;

    if (auto lengthText = HeaderValue(_headers, "Content-Length")) {
        // RFC 9112 6.3: a Content-Length beside chunked coding, or one that is not
        // a plain decimal number, makes the message length unknowable.
        auto length = WebServerParseContentLength(*lengthText);
        // For example, "Content-Length: 12" together with "Transfer-Encoding: chunked" fails here
        // even though 12 parses. The constructor then returns early, leaving the later fields at
        // their defaults, and create returns nullptr.
        if (!length || _chunked) {
            WEBSERVER_LOG_WARNING("Invalid 'Content-Length' header '%s' for '%s' request on \"%s\"",
                                  lengthText->c_str(), _method.c_str(), _url.c_str());
            _valid = false;
            return;
        }
        _length = *length;
        // A declared length means a body, so a missing Content-Type becomes generic bytes;
        // hasBody() depends on _type being set.
        if (!_type) _type = "application/octet-stream";
    } else if (_chunked) {
        if (!_type) _type = "application/octet-stream";
        _length = kWebServerUnknown;
    } else {
        // With neither a length nor chunked coding there is no body, so a stray Content-Type is
        // dropped and hasBody() returns false.
        if (_type) {
            WEBSERVER_LOG_WARNING("Ignoring 'Content-Type' header for '%s' request on \"%s\"", _method.c_str(),
                                  _url.c_str());
            _type.reset();
        }
        _length = kWebServerUnknown;
    }

    if (auto modifiedSince = HeaderValue(_headers, "If-Modified-Since"))
        _modifiedSince = WebServerDateFromHTTPDateString(*modifiedSince);
    _noneMatch = HeaderValue(_headers, "If-None-Match");

    // Reset to "no range" so an unparsable Range header leaves the request as if it had none.
    _range = WebServerByteRange{};
    if (auto rangeText = HeaderValue(_headers, "Range")) {
        if (auto range = WebServerParseByteRange(*rangeText)) {
            _range = *range;
        } else {
            WEBSERVER_LOG_WARNING("Failed to parse 'Range' header \"%s\" for url: %s",
                                  WebServerCanonicalHeaderValue(*rangeText).c_str(), _url.c_str());
        }
    }

    // RFC 9110 12.5.3: a request without Accept-Encoding accepts any coding.
    auto acceptEncoding = HeaderValue(_headers, "Accept-Encoding");
    // A plain substring test on the whole value, so both "gzip" and "deflate, gzip" count as
    // accepting gzip.
    _gzipAccepted = !acceptEncoding || acceptEncoding->find("gzip") != std::string::npos;
}

WebServerRequest::~WebServerRequest() = default;

const std::any* WebServerRequest::attributeForKey(const std::string& key) const {
    auto found = _attributes.find(key);
    return found == _attributes.end() ? nullptr : &found->second;
}

void WebServerRequest::setAttribute(std::any value, const std::string& key) {
    // An empty std::any erases the key, so attributeForKey then returns nullptr rather than a
    // pointer to an empty value.
    if (value.has_value()) {
        _attributes[key] = std::move(value);
    } else {
        _attributes.erase(key);
    }
}

bool WebServerRequest::open(WebServerError*) { return true; }
bool WebServerRequest::writeData(std::string_view, WebServerError*) { return true; }
bool WebServerRequest::close(WebServerError*) { return true; }

// Starts the chain at this object. Each gzip decoder is built with the current head, becomes the
// new head, and is owned by _decoders so the raw _writer pointer stays valid.
void WebServerRequest::prepareForWriting() {
    _writer = this;
    if (WebServerCanonicalHeaderValue(HeaderValue(_headers, "Content-Encoding")) == "gzip") {
        auto decoder = std::make_unique<WebServerGZipDecoder>(this, _writer);
        _writer = decoder.get();
        _decoders.push_back(std::move(decoder));
    }
}

bool WebServerRequest::performOpen(WebServerError* error) {
    // Only the first call opens; later calls return false without touching error.
    if (_opened) return false;
    _opened = true;
    if (!_writer) _writer = this;  // a caller that skipped prepareForWriting gets the plain chain
    return _writer->open(error);
}

bool WebServerRequest::performWriteData(std::string_view data, WebServerError* error) {
    // Writes and closes before performOpen are refused with an error; performOpen is also what
    // guarantees that _writer is set.
    if (!_opened) {
        WebServerSetError(error, WebServerError::webServer("Request body written before it was opened"));
        return false;
    }
    return _writer->writeData(data, error);
}

bool WebServerRequest::performClose(WebServerError* error) {
    if (!_opened) {
        WebServerSetError(error, WebServerError::webServer("Request body closed before it was opened"));
        return false;
    }
    return _writer->close(error);
}

std::string WebServerRequest::localAddressString() const {
    return WebServerSocketAddressString(_localAddress, true).value_or("");
}

std::string WebServerRequest::remoteAddressString() const {
    return WebServerSocketAddressString(_remoteAddress, true).value_or("");
}

std::string WebServerRequest::description() const {
    std::string text = _method + " " + _path;
    if (_query) {
        for (const auto& [name, value] : *_query) text += "\n  " + name + " = " + value;
    }
    text += "\n";
    // Listed by ordinary (case-sensitive) text comparison of the names.
    std::vector<std::pair<std::string, std::string>> headers(_headers.begin(), _headers.end());
    // Pairs sort by name, then by value, using plain character order, so "Host" comes before
    // "accept".
    std::sort(headers.begin(), headers.end());
    for (const auto& [name, value] : headers) text += "\n" + name + ": " + value;
    return text;
}
