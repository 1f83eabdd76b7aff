#pragma once
// A response whose body is held in memory: bytes of a given type, text, HTML,
// an HTML template with its variables filled in, or JSON. The body is handed
// out whole as one piece.
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "httpserver/WebServerResponse.h"

class WebServerDataResponse : public WebServerResponse {
public:
    // Each yields none when its body cannot be made: text that is not UTF-8, a
    // template file that cannot be read as UTF-8, JSON that cannot be serialised.
    static std::shared_ptr<WebServerDataResponse> responseWithData(WebServerData data, const std::string& contentType);
    static std::shared_ptr<WebServerDataResponse> responseWithText(const std::string& text);
    static std::shared_ptr<WebServerDataResponse> responseWithHTML(const std::string& html);
    // Every "%%name%%" of the file's text replaced by the variable's value.
    static std::shared_ptr<WebServerDataResponse> responseWithHTMLTemplate(
        const std::string& path, const std::map<std::string, std::string>& variables);
    static std::shared_ptr<WebServerDataResponse> responseWithJSONObject(const nlohmann::json& object);
    static std::shared_ptr<WebServerDataResponse> responseWithJSONObject(const nlohmann::json& object,
                                                                         const std::string& contentType);

    WebServerDataResponse(WebServerData data, const std::string& contentType);

    std::optional<WebServerData> readData(WebServerError* error) override;
    std::string description() const override;

    const WebServerData& data() const { return _data; }

private:
    WebServerData _data;
    bool _done = false;  // the body has been handed out
};
