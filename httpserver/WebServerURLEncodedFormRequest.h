/*
 * Declares a data request that decodes its collected body into form arguments when it is closed;
 * arguments() reads them.
 */
#pragma once
// A request whose application/x-www-form-urlencoded body is decoded into
// arguments when it is complete.
#include "httpserver/WebServerDataRequest.h"

class WebServerURLEncodedFormRequest : public WebServerDataRequest {
public:
    static std::shared_ptr<WebServerURLEncodedFormRequest> create(const std::string& method, const std::string& url,
                                                                  const WebServerHeaders& headers,
                                                                  const std::string& path,
                                                                  const std::optional<WebServerQuery>& query);
    // The content type this request class is meant for.
    static std::string mimeType() { return "application/x-www-form-urlencoded"; }

    bool close(WebServerError* error) override;
    std::string description() const override;

    const WebServerQuery& arguments() const { return _arguments; }

protected:
    using WebServerDataRequest::WebServerDataRequest;

private:
    // Empty until close has decoded the body; a repeated name keeps only its last value.
    WebServerQuery _arguments;
};
