/*
 * Stores an uploaded request body in a file at a fresh temporary path. The constructor picks the
 * path, and open() creates the file there. Then writeData() appends each piece and close()
 * finishes the file. The destructor drops any open descriptor and unlinks the path.
 */
#include "httpserver/WebServerFileRequest.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "httpserver/WebServerFunctions.h"

std::shared_ptr<WebServerFileRequest> WebServerFileRequest::create(const std::string& method, const std::string& url,
                                                                   const WebServerHeaders& headers,
                                                                   const std::string& path,
                                                                   const std::optional<WebServerQuery>& query) {
    return makeValid(new WebServerFileRequest(method, url, headers, path, query));
}

WebServerFileRequest::WebServerFileRequest(const std::string& method, const std::string& url,
                                           const WebServerHeaders& headers, const std::string& path,
                                           const std::optional<WebServerQuery>& query)
    : WebServerRequest(method, url, headers, path, query), _temporaryPath(WebServerMakeTemporaryPath()) {}

WebServerFileRequest::~WebServerFileRequest() {
    // The descriptor is released before the path is unlinked. The unlink runs even when open()
    // never succeeded, and its result is ignored.
    _file.reset();
    ::unlink(_temporaryPath.c_str());
}

bool WebServerFileRequest::open(WebServerError* error) {
    // O_EXCL: the name is new, so an existing file (or a planted link) there is refused.
    _file.reset(::open(_temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0644));
    if (!_file) {
        WebServerSetError(error, WebServerError::posix(errno));
        return false;
    }
    return true;
}

bool WebServerFileRequest::writeData(std::string_view data, WebServerError* error) {
    while (!data.empty()) {
        ssize_t written = ::write(_file.get(), data.data(), data.size());
        // A write cut short by a signal is retried with the same remaining data.
        if (written < 0 && errno == EINTR) continue;
        // A write that returns zero is reported as EIO, so the loop cannot spin forever without
        // progress.
        if (written <= 0) {
            WebServerSetError(error, WebServerError::posix(written < 0 ? errno : EIO));
            return false;
        }
        // Partial writes only advance the view, and the loop keeps writing until every byte is
        // written or an error ends it.
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool WebServerFileRequest::close(WebServerError* error) {
    if (_file.close() < 0) {
        WebServerSetError(error, WebServerError::posix(errno));
        return false;
    }
    return true;
}

std::string WebServerFileRequest::description() const {
    return WebServerRequest::description() + "\n\n{" + _temporaryPath + "}";
}
