#pragma once
// A form part kept in memory.
#include <optional>
#include <string>

#include "httpserver/WebServerMultiPart.h"
#include "httpserver/WebServerTypes.h"

class WebServerMultiPartArgument : public WebServerMultiPart {
public:
    WebServerMultiPartArgument(std::string controlName, std::string contentType, WebServerData data);

    // "<WebServerMultiPartArgument | 'type' | N bytes>"
    std::string description() const override;

    const WebServerData& data() const { return _data; }
    // For "text/..." parts, the bytes in the charset of the type (UTF-8 by
    // default); none for other types or bytes that do not decode.
    const std::optional<std::string>& string() const { return _string; }

private:
    WebServerData _data;
    std::optional<std::string> _string;
};
