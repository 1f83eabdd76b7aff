#pragma once
// A request that keeps its body in memory, up to kMaximumBodySize bytes (a
// larger body fails with kWebServerErrorCodeBodyTooLarge, answered 413).
#include <nlohmann/json.hpp>

#include "httpserver/WebServerRequest.h"

class WebServerDataRequest : public WebServerRequest {
public:
    static constexpr std::uint64_t kMaximumBodySize = 64ull * 1024 * 1024;

    static std::shared_ptr<WebServerDataRequest> create(const std::string& method, const std::string& url,
                                                        const WebServerHeaders& headers, const std::string& path,
                                                        const std::optional<WebServerQuery>& query);

    // The body as text, only for "text/..." types, in the charset of the type
    // (UTF-8 by default); none when it does not decode.
    const std::optional<std::string>& text();
    // The body parsed as JSON, only for application/json, text/json and
    // text/javascript; none when it does not parse.
    const std::optional<nlohmann::json>& jsonObject();

    bool open(WebServerError* error) override;
    bool writeData(std::string_view data, WebServerError* error) override;
    bool close(WebServerError* error) override;
    std::string description() const override;

    const WebServerData& data() const { return _data; }

protected:
    using WebServerRequest::WebServerRequest;

private:
    WebServerData _data;
    bool _dataMade = false;
    std::optional<std::string> _text;
    std::optional<nlohmann::json> _jsonObject;
};
