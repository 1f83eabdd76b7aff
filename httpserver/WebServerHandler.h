#pragma once
// A handler: a match block that turns a request head into a request object of
// the right class (or declines), and an asynchronous process block that
// produces the response. Immutable once made.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpserver/WebServerRequest.h"
#include "httpserver/WebServerResponse.h"

// Given the method, the absolute URL, the header fields, the percent-decoded
// path and the query; returns a new request or nullptr to decline.
using WebServerMatchBlock = std::function<std::shared_ptr<WebServerRequest>(
    const std::string& method, const std::string& url, const WebServerHeaders& headers, const std::string& path,
    const std::optional<WebServerQuery>& query)>;
// Called once with the response, or nullptr (the connection then answers 500).
using WebServerCompletionBlock = std::function<void(std::shared_ptr<WebServerResponse> response)>;
using WebServerProcessBlock =
    std::function<std::shared_ptr<WebServerResponse>(std::shared_ptr<WebServerRequest> request)>;
using WebServerAsyncProcessBlock =
    std::function<void(std::shared_ptr<WebServerRequest> request, WebServerCompletionBlock completion)>;

// The request attribute under which pattern handlers store their captures
// (a std::vector<std::string>).
inline constexpr const char* kWebServerRequestAttribute_RegexCaptures = "WebServerRequestAttribute_RegexCaptures";

class WebServerHandler {
public:
    WebServerHandler(WebServerMatchBlock matchBlock, WebServerAsyncProcessBlock asyncProcessBlock);

    const WebServerMatchBlock& matchBlock() const { return _matchBlock; }
    const WebServerAsyncProcessBlock& asyncProcessBlock() const { return _asyncProcessBlock; }

private:
    const WebServerMatchBlock _matchBlock;
    const WebServerAsyncProcessBlock _asyncProcessBlock;
};
