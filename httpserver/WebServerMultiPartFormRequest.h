/*
 * Declares the request class for multipart/form-data bodies. The connection drives the body
 * through the open, writeData and close overrides of the body-writer interface, and the parts end
 * up as shared argument and file objects in two vectors. The accessors and the
 * first...ForControlName lookups read those vectors. The parser is reached only through a
 * forward-declared type, so only the implementation file needs its definition.
 */
#pragma once
// A request whose multipart/form-data body is parsed while it arrives:
// in-memory arguments and files streamed to temporary files.
#include <memory>
#include <vector>

#include "httpserver/WebServerMultiPartArgument.h"
#include "httpserver/WebServerMultiPartFile.h"
#include "httpserver/WebServerRequest.h"

class WebServerMIMEStreamParser;

class WebServerMultiPartFormRequest : public WebServerRequest {
public:
    static std::shared_ptr<WebServerMultiPartFormRequest> create(const std::string& method, const std::string& url,
                                                                 const WebServerHeaders& headers,
                                                                 const std::string& path,
                                                                 const std::optional<WebServerQuery>& query);
    static std::string mimeType() { return "multipart/form-data"; }
    // Declared here and defined out of line because _parser is a unique_ptr to a type that is
    // incomplete in this header, and the deleter needs the complete type.
    ~WebServerMultiPartFormRequest() override;

    bool open(WebServerError* error) override;
    bool writeData(std::string_view data, WebServerError* error) override;
    bool close(WebServerError* error) override;

    // The first part, in arrival order, with exactly this control name; nullptr when none.
    std::shared_ptr<WebServerMultiPartArgument> firstArgumentForControlName(const std::string& name) const;
    // Same lookup as firstArgumentForControlName, over the file parts.
    std::shared_ptr<WebServerMultiPartFile> firstFileForControlName(const std::string& name) const;

    std::string description() const override;

    const std::vector<std::shared_ptr<WebServerMultiPartArgument>>& arguments() const { return _arguments; }
    const std::vector<std::shared_ptr<WebServerMultiPartFile>>& files() const { return _files; }

protected:
    using WebServerRequest::WebServerRequest;

private:
    std::vector<std::shared_ptr<WebServerMultiPartArgument>> _arguments;
    std::vector<std::shared_ptr<WebServerMultiPartFile>> _files;
    // Owned by the request; it holds the parsing state between writeData calls.
    std::unique_ptr<WebServerMIMEStreamParser> _parser;
};
