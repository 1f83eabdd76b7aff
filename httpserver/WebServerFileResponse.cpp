/*
 * Serves a regular file, or one byte range of it, as a response body. responseWithFile() stats the
 * path once and works out the offset and byte count. It sets the status and headers and records
 * the file's identity. open() reopens the path without following links, checks that identity again
 * and seeks to the offset. Then readData() or sendToSocket() consume _size from the one shared
 * file position until it reaches zero, and close() drops the descriptor.
 */
#include "httpserver/WebServerFileResponse.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "httpserver/WebServerFunctions.h"

namespace {

// Trailing slashes are dropped except for a lone "/". For example, "/a/b.txt/" gives "b.txt", "/"
// gives "", and a name with no slash comes back whole.
std::string LastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string PathExtension(const std::string& path) {
    std::string name = LastPathComponent(path);
    std::size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden name such as ".profile", which has no extension.
    // "archive.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0) return std::string();
    return name.substr(dot + 1);
}

}  // namespace

std::shared_ptr<WebServerFileResponse> WebServerFileResponse::responseWithFile(const std::string& path) {
    // The shorter overloads forward with an empty range (the whole file) and no attachment
    // disposition.
    return responseWithFile(path, WebServerByteRange(), false);
}

std::shared_ptr<WebServerFileResponse> WebServerFileResponse::responseWithFile(const std::string& path,
                                                                               bool isAttachment) {
    return responseWithFile(path, WebServerByteRange(), isAttachment);
}

std::shared_ptr<WebServerFileResponse> WebServerFileResponse::responseWithFile(const std::string& path,
                                                                               WebServerByteRange byteRange) {
    return responseWithFile(path, byteRange, false);
}

std::shared_ptr<WebServerFileResponse> WebServerFileResponse::responseWithFile(const std::string& path,
                                                                               WebServerByteRange range,
                                                                               bool isAttachment) {
    struct stat info;
    // lstat sees a symbolic link itself, so a link is refused like a directory or device.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(info.st_size);

    std::uint64_t offset = 0;
    std::uint64_t size = fileSize;
    bool partial = false;
    if (range.isNone()) {
        // the whole file
    } else if (range.location == kWebServerUnknown) {
        // suffix range: the last n bytes (RFC 9110 section 14.1.2)
        size = std::min(range.length, fileSize);
        // Example: for a 1000-byte file, "bytes=-200" gives offset 800 and size 200. A suffix
        // longer than the file gives the whole file, but still as a 206.
        offset = fileSize - size;
        partial = true;
    } else {
        // Example: for a 1000-byte file, location 100 with an unknown length gives offset 100 and
        // size 900. Location 1500 is clamped to offset 1000, which leaves size 0.
        offset = std::min(range.location, fileSize);
        size = std::min(fileSize - offset, range.length);  // an unknown length runs to the end
        partial = true;
    }
    // An unsatisfiable range yields none. A whole-file response for an empty file is still made,
    // with size 0.
    if (partial && size == 0) return nullptr;

    std::shared_ptr<WebServerFileResponse> response(new WebServerFileResponse());
    response->_path = path;
    response->_offset = offset;
    response->_size = size;
    response->_identity =
        Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), fileSize,
                 static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    if (partial) {
        response->setStatusCode(206);
        char text[96];
        // The end position is inclusive, so offset 800 and size 200 of 1000 bytes give "bytes
        // 800-999/1000". The 96-byte buffer holds three 20-digit numbers.
        std::snprintf(text, sizeof(text), "bytes %llu-%llu/%llu", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(offset + size - 1), static_cast<unsigned long long>(fileSize));
        response->setValue(std::string(text), "Content-Range");
    }
    if (isAttachment) {
        std::string name = LastPathComponent(path);
        std::string unquoted;
        // Quotes are stripped only for the plain filename parameter; filename* escapes the
        // original name.
        for (char c : name) {
            if (c != '"') unquoted += c;
        }
        // The lossy Latin-1 round trip turns characters outside Latin-1 into '?'. For example,
        // "naïve €.txt" gives filename="naïve ?.txt" and
        // filename*=UTF-8''na%C3%AFve%20%E2%82%AC.txt. A name that is not valid UTF-8 fails both
        // conversions, and then no Content-Disposition is set.
        auto latin1 = WebServerDataFromString(unquoted, kWebServerLatin1Encoding, true);
        auto back = latin1 ? WebServerStringFromData(*latin1, kWebServerLatin1Encoding) : std::nullopt;
        if (back) {
            // RFC 6266 section 4.3: a plain filename for old clients, and the
            // exact name in the RFC 8187 form for the others.
            response->setValue(
                "attachment; filename=\"" + *back + "\"; filename*=UTF-8''" + WebServerPercentEscapeString(name),
                "Content-Disposition");
        }
    }
    response->setContentType(WebServerContentTypeForExtension(PathExtension(path)));
    response->setContentLength(size);
    response->setLastModifiedDate(WebServerDate(std::chrono::duration_cast<WebServerDate::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec))));
    // The entity tag is built from the inode and the modification time to the nanosecond, so a
    // rewrite that touches the time changes the tag. The device and size are checked only through
    // _identity in open().
    response->setETag(std::to_string(static_cast<unsigned long long>(info.st_ino)) + "/" +
                      std::to_string(static_cast<long>(info.st_mtim.tv_sec)) + "/" +
                      std::to_string(static_cast<long>(info.st_mtim.tv_nsec)));
    return response;
}

WebServerFileResponse::~WebServerFileResponse() = default;

bool WebServerFileResponse::open(WebServerError* error) {
    platform::FileDescriptor file;
    do {
        // O_NOFOLLOW refuses a path that became a symbolic link after responseWithFile(). The open
        // is retried after EINTR.
        file.reset(::open(_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    } while (!file && errno == EINTR);
    if (!file) {
        WebServerSetError(error, WebServerError::posix(errno));
        return false;
    }
    // The head announces the length and entity tag taken when the response was
    // made; a file replaced or rewritten since then must not be sent under them.
    struct stat info;
    if (fstat(file.get(), &info) != 0) {
        WebServerSetError(error, WebServerError::posix(errno));
        return false;
    }
    Identity now{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                 static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                 static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    // All five identity fields must match, so a replaced file (new inode) or an edited one (new
    // size or time) fails here, before any byte is sent.
    if (!S_ISREG(info.st_mode) || !(now == _identity)) {
        WebServerSetError(error, WebServerError::webServer("File changed since the response was made: " + _path));
        return false;
    }
    // The descriptor stays local until every check passes, so a failed open() leaves _file unset.
    if (_offset > 0 && lseek(file.get(), static_cast<off_t>(_offset), SEEK_SET) != static_cast<off_t>(_offset)) {
        WebServerSetError(error, WebServerError::posix(errno));
        return false;
    }
    _file = std::move(file);
    return true;
}

std::optional<WebServerData> WebServerFileResponse::readData(WebServerError* error) {
    // An empty piece is returned once every announced byte has gone out.
    if (_size == 0) return WebServerData();
    // Each call reads at most kMaximumPieceSize bytes. For example, 100000 bytes come out as
    // 32768, 32768, 32768 and 1696.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(_size, kMaximumPieceSize));
    WebServerData data(length, '\0');
    ssize_t result;
    do {
        result = ::read(_file.get(), data.data(), length);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        WebServerSetError(error, WebServerError::posix(errno));
        return std::nullopt;
    }
    if (result == 0) {
        // The file shrank after it was opened: the announced length can no
        // longer be honoured, so the body fails rather than ends short.
        WebServerSetError(error, WebServerError::webServer("File ended before the announced length: " + _path));
        return std::nullopt;
    }
    data.resize(static_cast<std::size_t>(result));
    // readData() and sendToSocket() both lower _size and move the same file position, so either
    // can continue after the other.
    _size -= static_cast<std::uint64_t>(result);
    return data;
}

long long WebServerFileResponse::sendToSocket(int socket, std::size_t maximumLength, WebServerError* error) {
    if (_size == 0) return 0;
    // A cap given by the caller that is below _size just makes this call send less; the rest
    // follows on later calls.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(_size, maximumLength));
    // sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked on this thread for the
    // call, and one that it raised is taken off the thread again.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t sent;
    do {
        sent = ::sendfile(socket, _file.get(), nullptr, length);  // from, and advancing, the file position
    } while (sent < 0 && errno == EINTR);
    // errno is saved at once, because the signal calls below may change it before it is reported.
    const int number = errno;
    // A peer that resets in the middle raises SIGPIPE even when part of the
    // data went out and the call reports that count rather than EPIPE.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const struct timespec immediately = {0, 0};
        // A zero timeout only takes the pending SIGPIPE off the thread and never waits.
        sigtimedwait(&pipeSignal, nullptr, &immediately);
    }
    // The previous mask comes back before any return, so the block lasts only for this call.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (sent < 0) {
        errno = number;
        // A full socket is not an error: errno is left as EAGAIN or EWOULDBLOCK with no error set,
        // and the caller retries when the socket is writable.
        if (number != EAGAIN && number != EWOULDBLOCK) WebServerSetError(error, WebServerError::posix(number));
        return -1;
    }
    // Zero sent while bytes remain means the file reached its end early. That is reported like the
    // shrinking case in readData().
    if (sent == 0) {
        WebServerSetError(error, WebServerError::webServer("File ended before the announced length: " + _path));
        errno = EIO;
        return -1;
    }
    _size -= static_cast<std::uint64_t>(sent);
    return sent;
}

// Only the descriptor is dropped; _size and the recorded identity stay as they are.
void WebServerFileResponse::close() { _file.reset(); }

std::string WebServerFileResponse::description() const {
    return WebServerResponse::description() + "\n\n{" + _path + "}";
}
