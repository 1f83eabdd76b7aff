/*
 * Records a streamed file part's client file name and the temporary path that holds its content,
 * and removes that path when the part is destroyed.
 */
#include "httpserver/WebServerMultiPartFile.h"

#include <unistd.h>

WebServerMultiPartFile::WebServerMultiPartFile(std::string controlName, std::string contentType, std::string fileName,
                                               std::string temporaryPath)
    : WebServerMultiPart(std::move(controlName), std::move(contentType)),
      _fileName(std::move(fileName)),
      _temporaryPath(std::move(temporaryPath)) {}

// Only the path is unlinked; if the file was moved elsewhere first, the call fails and the error
// is ignored.
WebServerMultiPartFile::~WebServerMultiPartFile() { ::unlink(_temporaryPath.c_str()); }

std::string WebServerMultiPartFile::description() const {
    return "<WebServerMultiPartFile | '" + mimeType() + "' | '" + _fileName + ">'";
}
