/*
 * Stores a part's control name and full content type, and derives its MIME type by dropping the
 * parameters.
 */
#include "httpserver/WebServerMultiPart.h"

#include "httpserver/WebServerFunctions.h"

WebServerMultiPart::WebServerMultiPart(std::string controlName, std::string contentType)
    : _controlName(std::move(controlName)),
      _contentType(std::move(contentType)),
      _mimeType(WebServerHeaderValueWithoutParameters(_contentType)) {}
