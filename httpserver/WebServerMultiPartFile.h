#pragma once
// A form part whose content was streamed into a temporary file; the file is
// removed when the part is released (move it away to keep it).
#include <string>

#include "httpserver/WebServerMultiPart.h"

class WebServerMultiPartFile : public WebServerMultiPart {
public:
    WebServerMultiPartFile(std::string controlName, std::string contentType, std::string fileName,
                           std::string temporaryPath);
    ~WebServerMultiPartFile() override;

    // "<WebServerMultiPartFile | 'type' | 'name>'" (the closing bracket inside the quote, as logged)
    std::string description() const override;

    const std::string& fileName() const { return _fileName; }
    const std::string& temporaryPath() const { return _temporaryPath; }

private:
    std::string _fileName;
    std::string _temporaryPath;
};
