/*
 * Feeds a multipart/form-data request body through the stream parser. `open` builds the parser
 * from the boundary parameter of Content-Type, `writeData` appends each chunk, and `close` checks
 * that the closing delimiter was read. Parts collect in `_arguments` and `_files` as they
 * complete; these outlive the parser and are looked up by control name afterwards. After a failed
 * `open`, every `writeData` fails, and `close` fails unless the parser had reached its end.
 */
#include "httpserver/WebServerMultiPartFormRequest.h"

#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerMIMEStreamParser.h"

std::shared_ptr<WebServerMultiPartFormRequest> WebServerMultiPartFormRequest::create(
    const std::string& method, const std::string& url, const WebServerHeaders& headers, const std::string& path,
    const std::optional<WebServerQuery>& query) {
    return makeValid(new WebServerMultiPartFormRequest(method, url, headers, path, query));
}

WebServerMultiPartFormRequest::~WebServerMultiPartFormRequest() = default;

bool WebServerMultiPartFormRequest::open(WebServerError* error) {
    std::optional<std::string> boundary;
    // A missing Content-Type or boundary parameter leaves `boundary` empty, so `create` returns
    // null and `open` fails.
    if (contentType()) boundary = WebServerHeaderParameterValue(*contentType(), "boundary");
    // There is no default control name, so a top-level part with disposition "file" has no name
    // and fails the parse.
    _parser = WebServerMIMEStreamParser::create(boundary, std::nullopt, _arguments, _files);
    if (!_parser) {
        WebServerSetError(error, WebServerError::webServer("Failed starting to parse multipart form data"));
        return false;
    }
    return true;
}

bool WebServerMultiPartFormRequest::writeData(std::string_view data, WebServerError* error) {
    if (!_parser) {
        WebServerSetError(error, WebServerError::webServer("Failed continuing to parse multipart form data"));
        return false;
    }
    if (!_parser->appendBytes(data.data(), data.size())) {
        // A size cap is reported as body-too-large; any other failure is reported as a general
        // parse error.
        if (_parser->exceededSizeLimit()) {
            WebServerSetError(error, WebServerError(kWebServerErrorDomain, kWebServerErrorCodeBodyTooLarge,
                                                    "Multipart form data part too large"));
        } else {
            WebServerSetError(error, WebServerError::webServer("Failed continuing to parse multipart form data"));
        }
        return false;
    }
    return true;
}

bool WebServerMultiPartFormRequest::close(WebServerError* error) {
    // The end state is read before the reset, which destroys the parser.
    bool atEnd = _parser && _parser->isAtEnd();
    _parser.reset();  // also closes and removes an unfinished file part
    if (!atEnd) {
        WebServerSetError(error, WebServerError::webServer("Failed finishing to parse multipart form data"));
        return false;
    }
    return true;
}

std::shared_ptr<WebServerMultiPartArgument> WebServerMultiPartFormRequest::firstArgumentForControlName(
    const std::string& name) const {
    // Parts are kept in arrival order, so when a control name repeats, the earliest part wins.
    for (const auto& argument : _arguments)
        if (argument->controlName() == name) return argument;
    return nullptr;
}

std::shared_ptr<WebServerMultiPartFile> WebServerMultiPartFormRequest::firstFileForControlName(
    const std::string& name) const {
    for (const auto& file : _files)
        if (file->controlName() == name) return file;
    return nullptr;
}

// Appends each in-memory argument with its decoded data, then each file part with its client name
// and temporary path.
std::string WebServerMultiPartFormRequest::description() const {
    std::string text = WebServerRequest::description();
    if (!_arguments.empty()) {
        text += "\n";
        for (const auto& argument : _arguments) {
            text += "\n" + argument->controlName() + " (" + argument->contentType() + ")\n";
            text += WebServerDataDescription(argument->data(), argument->contentType());
        }
    }
    if (!_files.empty()) {
        text += "\n";
        for (const auto& file : _files) {
            text += "\n" + file->controlName() + " (" + file->contentType() + "): " + file->fileName() + "\n{" +
                    file->temporaryPath() + "}";
        }
    }
    return text;
}
