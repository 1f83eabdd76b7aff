#pragma once
// One parsed HTTP request: the request line and header fields, the values
// derived from them (content type and length, chunked transfer, conditional
// fields, one byte range, gzip acceptance), both socket addresses, handler
// attributes, and the sink of the request body. This base class discards the
// body; its subclasses keep it.
//
// Objects are made with create(); it yields none when the header fields are
// invalid (a malformed or negative "Content-Length", or one together with
// chunked transfer coding).
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/WebServerBodyWriter.h"
#include "httpserver/WebServerTypes.h"

class WebServerBodyDecoder;

class WebServerRequest : public WebServerBodyWriter {
public:
    static std::shared_ptr<WebServerRequest> create(const std::string& method, const std::string& url,
                                                    const WebServerHeaders& headers, const std::string& path,
                                                    const std::optional<WebServerQuery>& query);
    ~WebServerRequest() override;
    WebServerRequest(const WebServerRequest&) = delete;
    WebServerRequest& operator=(const WebServerRequest&) = delete;

    bool hasBody() const { return _type.has_value(); }
    bool hasByteRange() const { return !_range.isNone(); }

    // The attribute, or nullptr when none is set.
    const std::any* attributeForKey(const std::string& key) const;
    // An empty value removes the attribute.
    void setAttribute(std::any value, const std::string& key);

    // The body writer of this class: accepts and discards.
    bool open(WebServerError* error) override;
    bool writeData(std::string_view data, WebServerError* error) override;
    bool close(WebServerError* error) override;

    // Builds the writer chain (a gzip decoder in front for "Content-Encoding: gzip").
    // The connection calls it once, before the body, for requests with a body.
    void prepareForWriting();
    // Opens the chain; a second call fails without an error.
    bool performOpen(WebServerError* error);
    bool performWriteData(std::string_view data, WebServerError* error);
    bool performClose(WebServerError* error);

    // "host:port" of the stored addresses ("" when not set or not convertible).
    std::string localAddressString() const;
    std::string remoteAddressString() const;

    // For debug logging.
    virtual std::string description() const;

    const std::string& method() const { return _method; }
    const std::string& URL() const { return _url; }
    const WebServerHeaders& headers() const { return _headers; }
    const std::string& path() const { return _path; }
    const std::optional<WebServerQuery>& query() const { return _query; }
    const std::optional<std::string>& contentType() const { return _type; }
    std::uint64_t contentLength() const { return _length; }  // kWebServerUnknown when not given
    const std::optional<WebServerDate>& ifModifiedSince() const { return _modifiedSince; }
    const std::optional<std::string>& ifNoneMatch() const { return _noneMatch; }
    WebServerByteRange byteRange() const { return _range; }
    bool acceptsGzipContentEncoding() const { return _gzipAccepted; }
    bool usesChunkedTransferEncoding() const { return _chunked; }

    const WebServerData& localAddressData() const { return _localAddress; }
    void setLocalAddressData(WebServerData data) { _localAddress = std::move(data); }
    const WebServerData& remoteAddressData() const { return _remoteAddress; }
    void setRemoteAddressData(WebServerData data) { _remoteAddress = std::move(data); }

protected:
    WebServerRequest(const std::string& method, const std::string& url, const WebServerHeaders& headers,
                     const std::string& path, const std::optional<WebServerQuery>& query);
    // False when the header fields made the request invalid.
    bool isValid() const { return _valid; }

    template <class T>
    static std::shared_ptr<T> makeValid(T* request) {
        std::shared_ptr<T> result(request);
        if (!result->isValid()) return nullptr;
        return result;
    }

private:
    bool _valid = true;
    std::string _method;
    std::string _url;
    WebServerHeaders _headers;
    std::string _path;
    std::optional<WebServerQuery> _query;
    std::optional<std::string> _type;
    bool _chunked = false;
    std::uint64_t _length = kWebServerUnknown;
    std::optional<WebServerDate> _modifiedSince;
    std::optional<std::string> _noneMatch;
    WebServerByteRange _range;
    bool _gzipAccepted = false;
    WebServerData _localAddress;
    WebServerData _remoteAddress;
    bool _opened = false;
    std::vector<std::unique_ptr<WebServerBodyDecoder>> _decoders;
    std::map<std::string, std::any> _attributes;
    WebServerBodyWriter* _writer = nullptr;  // head of the chain; this or the last decoder
};

// What a handler's "request class" stands for: a function that makes a request
// of that class from the five values, e.g. &WebServerDataRequest::create.
using WebServerRequestFactory = std::function<std::shared_ptr<WebServerRequest>(
    const std::string& method, const std::string& url, const WebServerHeaders& headers, const std::string& path,
    const std::optional<WebServerQuery>& query)>;
