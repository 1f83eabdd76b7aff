#pragma once
// One part of a multipart/form-data body: its control name and content type.
#include <string>

class WebServerMultiPart {
public:
    WebServerMultiPart(std::string controlName, std::string contentType);
    virtual ~WebServerMultiPart() = default;
    WebServerMultiPart(const WebServerMultiPart&) = delete;
    WebServerMultiPart& operator=(const WebServerMultiPart&) = delete;

    virtual std::string description() const = 0;

    const std::string& controlName() const { return _controlName; }
    const std::string& contentType() const { return _contentType; }
    const std::string& mimeType() const { return _mimeType; }  // the type without parameters

private:
    std::string _controlName;
    std::string _contentType;
    std::string _mimeType;
};
