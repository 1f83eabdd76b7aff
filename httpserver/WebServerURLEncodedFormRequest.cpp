/*
 * Implements the URL-encoded form request. The data-request base gathers the whole body, and on
 * close the body is converted to text using the charset parameter of the Content-Type. That text
 * is then decoded into name/value arguments.
 */
#include "httpserver/WebServerURLEncodedFormRequest.h"

#include "httpserver/WebServerFunctions.h"

std::shared_ptr<WebServerURLEncodedFormRequest> WebServerURLEncodedFormRequest::create(
    const std::string& method, const std::string& url, const WebServerHeaders& headers, const std::string& path,
    const std::optional<WebServerQuery>& query) {
    return makeValid(new WebServerURLEncodedFormRequest(method, url, headers, path, query));
}

bool WebServerURLEncodedFormRequest::close(WebServerError* error) {
    // Arguments are decoded only after the base has accepted the close; a failure there is passed
    // on unchanged.
    if (!WebServerDataRequest::close(error)) return false;
    std::optional<std::string> charset;
    if (contentType()) charset = WebServerHeaderParameterValue(*contentType(), "charset");
    auto text = WebServerStringFromData(data(), WebServerStringEncodingForCharset(charset));
    // Text that cannot be converted in that encoding yields no arguments, yet close still
    // succeeds.
    _arguments = text ? WebServerDecodeURLEncodedForm(*text) : WebServerQuery{};
    return true;
}

std::string WebServerURLEncodedFormRequest::description() const {
    std::string text = WebServerDataRequest::description();
    text += "\n";
    for (const auto& [name, value] : _arguments) text += "\n" + name + " = " + value;
    return text;
}
