/*
 * Holds a form part's bytes in memory and, for text/ types, also a decoding of them through the
 * charset parameter of the type.
 */
#include "httpserver/WebServerMultiPartArgument.h"

#include "httpserver/WebServerFunctions.h"

WebServerMultiPartArgument::WebServerMultiPartArgument(std::string controlName, std::string contentType,
                                                       WebServerData data)
    : WebServerMultiPart(std::move(controlName), std::move(contentType)), _data(std::move(data)) {
    // For any other type, `_string` stays empty. It also stays empty for text whose bytes fail to
    // decode.
    if (this->contentType().starts_with("text/")) {
        auto charset = WebServerHeaderParameterValue(this->contentType(), "charset");
        _string = WebServerStringFromData(_data, WebServerStringEncodingForCharset(charset));
    }
}

std::string WebServerMultiPartArgument::description() const {
    return "<WebServerMultiPartArgument | '" + mimeType() + "' | " + std::to_string(_data.size()) + " bytes>";
}
