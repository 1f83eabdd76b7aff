#pragma once
// A response that streams a regular file, or one byte range of it (206 with
// "Content-Range"), in pieces of at most 32 KiB. The file's identity (device,
// inode, size, modification time) is taken when the response is made; a file
// that is replaced or changed before it is opened fails the body instead of
// sending other bytes under the announced length and entity tag.
#include <cstdint>
#include <memory>
#include <string>

#include "httpserver/WebServerResponse.h"
#include "platform/core/FileDescriptor.h"

class WebServerFileResponse : public WebServerResponse {
public:
    static constexpr std::size_t kMaximumPieceSize = 32768;

    // Each yields none when the path is not a regular file (symbolic links are
    // not followed) or a range was asked for that the file cannot satisfy.
    static std::shared_ptr<WebServerFileResponse> responseWithFile(const std::string& path);
    static std::shared_ptr<WebServerFileResponse> responseWithFile(const std::string& path, bool isAttachment);
    static std::shared_ptr<WebServerFileResponse> responseWithFile(const std::string& path,
                                                                   WebServerByteRange byteRange);
    static std::shared_ptr<WebServerFileResponse> responseWithFile(const std::string& path,
                                                                   WebServerByteRange byteRange, bool isAttachment);
    ~WebServerFileResponse() override;

    bool open(WebServerError* error) override;
    std::optional<WebServerData> readData(WebServerError* error) override;
    void close() override;
    std::string description() const override;

    // The same bytes as readData() would give, copied by the kernel from the
    // open file straight to a non-blocking socket (sendfile), at most
    // maximumLength of them: the count sent, 0 when the body is complete, or
    // -1 with errno EAGAIN when the socket is full, or -1 with the error set.
    // A peer that went away is an error here, never SIGPIPE.
    long long sendToSocket(int socket, std::size_t maximumLength, WebServerError* error);

private:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t modifiedSeconds = 0;
        std::int64_t modifiedNanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };

    WebServerFileResponse() = default;

    std::string _path;
    std::uint64_t _offset = 0;       // first byte to send
    std::uint64_t _size = 0;         // bytes still to send
    platform::FileDescriptor _file;  // while open
    Identity _identity;
};
