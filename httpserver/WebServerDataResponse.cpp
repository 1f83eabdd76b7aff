/*
 * Builds responses whose bodies are already in memory. The factories check or produce the bytes
 * (UTF-8 text, a filled-in template, serialised JSON) and return null when that fails. Each
 * success ends in the constructor, which sets the content type and length from the data. readData
 * then gives the whole buffer on its first call and an empty one after.
 */
#include "httpserver/WebServerDataResponse.h"

#include <fstream>
#include <sstream>

#include "httpserver/WebServerFunctions.h"

std::shared_ptr<WebServerDataResponse> WebServerDataResponse::responseWithData(WebServerData data,
                                                                               const std::string& contentType) {
    return std::make_shared<WebServerDataResponse>(std::move(data), contentType);
}

std::shared_ptr<WebServerDataResponse> WebServerDataResponse::responseWithText(const std::string& text) {
    // Text that is not UTF-8 yields null rather than a body labelled charset=utf-8.
    if (!WebServerIsValidUTF8(text)) return nullptr;
    return responseWithData(text, "text/plain; charset=utf-8");
}

std::shared_ptr<WebServerDataResponse> WebServerDataResponse::responseWithHTML(const std::string& html) {
    if (!WebServerIsValidUTF8(html)) return nullptr;
    return responseWithData(html, "text/html; charset=utf-8");
}

std::shared_ptr<WebServerDataResponse> WebServerDataResponse::responseWithHTMLTemplate(
    const std::string& path, const std::map<std::string, std::string>& variables) {
    // Binary mode keeps the bytes as they are for the UTF-8 check.
    std::ifstream file(path, std::ios::binary);
    if (!file) return nullptr;
    std::stringstream contents;
    contents << file.rdbuf();
    if (file.bad()) return nullptr;
    std::string html = contents.str();
    if (!WebServerIsValidUTF8(html)) return nullptr;
    // Variables are applied in the map's key order, so a value holding the token of a variable
    // whose name sorts later is replaced in its turn.
    for (const auto& [name, value] : variables) {
        const std::string token = "%%" + name + "%%";
        std::size_t position = 0;
        while ((position = html.find(token, position)) != std::string::npos) {
            html.replace(position, token.size(), value);
            // Resuming after the inserted value keeps a value that contains its own token from
            // being replaced again and keeps the loop finite: with token %%a%% and value x%%a%%,
            // the search resumes six bytes on.
            position += value.size();
        }
    }
    // responseWithHTML checks UTF-8 once more, since the values may bring in other bytes.
    return responseWithHTML(html);
}

std::shared_ptr<WebServerDataResponse> WebServerDataResponse::responseWithJSONObject(const nlohmann::json& object) {
    return responseWithJSONObject(object, "application/json");
}

std::shared_ptr<WebServerDataResponse> WebServerDataResponse::responseWithJSONObject(const nlohmann::json& object,
                                                                                     const std::string& contentType) {
    std::string text;
    try {
        text = object.dump();
    } catch (const nlohmann::json::exception&) {
        return nullptr;  // texts that are not UTF-8 cannot be serialised
    }
    return responseWithData(std::move(text), contentType);
}

WebServerDataResponse::WebServerDataResponse(WebServerData data, const std::string& contentType)
    : _data(std::move(data)) {
    setContentType(contentType);
    // The length is taken now, before readData moves the buffer out.
    setContentLength(_data.size());
}

std::optional<WebServerData> WebServerDataResponse::readData(WebServerError*) {
    if (_done) return WebServerData();
    _done = true;
    // Handed out whole and only once, so the buffer moves instead of being copied.
    return std::move(_data);
}

std::string WebServerDataResponse::description() const {
    return WebServerResponse::description() + "\n\n" + WebServerDataDescription(_data, contentType().value_or(""));
}
