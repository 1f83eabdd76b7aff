#pragma once
// One HTTP response: a status code, the values from which the connection forms
// the standard header fields (content type and length, cache age, last
// modification date, entity tag), extra header fields, and a body that the
// connection pulls piece by piece through the body-reader interface, with the
// body encoders (gzip) chained in front when asked for.
//
// This base class has no body of its own. Responses are shared objects: a
// handler makes one and hands it to the connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/WebServerBodyReader.h"
#include "httpserver/WebServerTypes.h"

class WebServerBodyEncoder;

class WebServerResponse : public WebServerBodyReader {
public:
    // Status 200, no body.
    static std::shared_ptr<WebServerResponse> response();
    static std::shared_ptr<WebServerResponse> responseWithStatusCode(int statusCode);
    // 301 when permanent, else 307, with "Location" set to the URL.
    static std::shared_ptr<WebServerResponse> responseWithRedirect(const std::string& location, bool permanent);

    WebServerResponse();
    explicit WebServerResponse(int statusCode);
    ~WebServerResponse() override;
    WebServerResponse(const WebServerResponse&) = delete;
    WebServerResponse& operator=(const WebServerResponse&) = delete;

    // Sets an extra header field; none removes it.
    void setValue(const std::optional<std::string>& value, const std::string& header);

    // A response has a body exactly when it has a content type.
    bool hasBody() const { return _type.has_value(); }
    // With a body of unknown length the body goes out chunked.
    bool usesChunkedTransferEncoding() const { return _type.has_value() && _length == kWebServerUnknown; }

    // The base class's body: none.
    bool open(WebServerError* error) override;
    std::optional<WebServerData> readData(WebServerError* error) override;
    void close() override;

    // Builds the reader chain (a gzip encoder when gzip coding is enabled).
    // The connection calls it once, before the head, for responses with a body.
    void prepareForReading();
    // Opens the chain; a second call fails without an error.
    bool performOpen(WebServerError* error);
    // The next piece from the head of the chain, through its asynchronous form
    // when it offers one; the completion may run on another thread.
    void performReadDataWithCompletion(AsyncReadCompletion completion);
    void performClose();

    // For debug logging.
    virtual std::string description() const;

    const std::optional<std::string>& contentType() const { return _type; }
    void setContentType(std::optional<std::string> type) { _type = std::move(type); }
    std::uint64_t contentLength() const { return _length; }  // kWebServerUnknown when not known
    void setContentLength(std::uint64_t length) { _length = length; }
    int statusCode() const { return _status; }
    void setStatusCode(int status) { _status = status; }
    std::uint64_t cacheControlMaxAge() const { return _maxAge; }
    void setCacheControlMaxAge(std::uint64_t seconds) { _maxAge = seconds; }
    const std::optional<WebServerDate>& lastModifiedDate() const { return _lastModified; }
    void setLastModifiedDate(std::optional<WebServerDate> date) { _lastModified = date; }
    const std::optional<std::string>& eTag() const { return _eTag; }
    void setETag(std::optional<std::string> tag) { _eTag = std::move(tag); }
    bool isGZipContentEncodingEnabled() const { return _gzipped; }
    void setGzipContentEncodingEnabled(bool enabled) { _gzipped = enabled; }
    const WebServerHeaders& additionalHeaders() const { return _headers; }

private:
    std::optional<std::string> _type;
    std::uint64_t _length = kWebServerUnknown;
    int _status = 200;
    std::uint64_t _maxAge = 0;
    std::optional<WebServerDate> _lastModified;
    std::optional<std::string> _eTag;
    WebServerHeaders _headers;
    bool _gzipped = false;
    bool _opened = false;
    std::vector<std::unique_ptr<WebServerBodyEncoder>> _encoders;
    WebServerBodyReader* _reader = this;  // head of the chain; this or the last encoder
};
