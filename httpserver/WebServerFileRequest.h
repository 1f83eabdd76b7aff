#pragma once
// A request that writes its body into a temporary file, removed again when the
// request is released (move it away to keep it).
#include "httpserver/WebServerRequest.h"
#include "platform/core/FileDescriptor.h"

class WebServerFileRequest : public WebServerRequest {
public:
    static std::shared_ptr<WebServerFileRequest> create(const std::string& method, const std::string& url,
                                                        const WebServerHeaders& headers, const std::string& path,
                                                        const std::optional<WebServerQuery>& query);
    ~WebServerFileRequest() override;

    bool open(WebServerError* error) override;
    bool writeData(std::string_view data, WebServerError* error) override;
    bool close(WebServerError* error) override;
    std::string description() const override;

    const std::string& temporaryPath() const { return _temporaryPath; }

protected:
    WebServerFileRequest(const std::string& method, const std::string& url, const WebServerHeaders& headers,
                         const std::string& path, const std::optional<WebServerQuery>& query);

private:
    std::string _temporaryPath;
    platform::FileDescriptor _file;
};
