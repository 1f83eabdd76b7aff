#pragma once
// A tiny HTTP server on 127.0.0.1 and an ephemeral port, for tests of HTTP
// clients. Each connection carries one request; the handler gives the raw
// bytes to answer with, or nothing to stall (the connection stays open and
// silent until the stub stops). The stub records every request it read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class LoopbackHttpStub {
public:
    using Handler = std::function<std::optional<std::string>(const std::string& request)>;

    explicit LoopbackHttpStub(Handler handler) : mHandler(std::move(handler)) {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(mListener, 16) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback stub: cannot listen");
        mPort = ntohs(address.sin_port);
        if (::pipe2(mWake, O_CLOEXEC) != 0) throw std::runtime_error("loopback stub: no pipe");
        mThread = std::thread([this] { run(); });
    }

    ~LoopbackHttpStub() {
        mStopping = true;
        const char byte = 0;
        (void)!::write(mWake[1], &byte, 1);
        mThread.join();
        for (int fd : mStalled) ::close(fd);
        ::close(mListener);
        ::close(mWake[0]);
        ::close(mWake[1]);
    }

    std::uint16_t port() const { return mPort; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mMutex);
        return mRequests;
    }

    // A 200 (or other status) answer with the given body and content type.
    static std::string Answer(int status, const std::string& body, const std::string& type = "text/xml") {
        return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    // A port on 127.0.0.1 where nothing listens (bound, then closed).
    static std::uint16_t ClosedPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Unbound, the port read is 0, where nothing listens either.
        // NOLINTNEXTLINE(bugprone-unused-return-value)
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    bool waitReadable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {mWake[0], POLLIN, 0}};
        while (!mStopping) {
            const int ready = ::poll(fds, 2, 1000);
            if (ready < 0 && errno != EINTR) return false;
            if (fds[1].revents) return false;
            if (ready > 0 && fds[0].revents) return true;
        }
        return false;
    }

    // Reads one request: the head up to the blank line, then Content-Length bytes.
    std::string readRequest(int fd) {
        std::string data;
        char buffer[4096];
        std::size_t expected = std::string::npos;
        while (waitReadable(fd)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            data.append(buffer, static_cast<std::size_t>(got));
            const auto headEnd = data.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            if (expected == std::string::npos) {
                std::size_t bodyLength = 0;
                std::string head = data.substr(0, headEnd);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto field = head.find("\r\ncontent-length:");
                if (field != std::string::npos) bodyLength = std::stoul(head.substr(field + 17));
                expected = headEnd + 4 + bodyLength;
            }
            if (data.size() >= expected) break;
        }
        return data;
    }

    void run() {
        while (waitReadable(mListener)) {
            const int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const std::string request = readRequest(client);
            {
                std::lock_guard lock(mMutex);
                mRequests.push_back(request);
            }
            const auto answer = mHandler(request);
            if (!answer) {
                mStalled.push_back(client);
                continue;
            }
            std::size_t sent = 0;
            while (sent < answer->size()) {
                const ssize_t n = ::send(client, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    Handler mHandler;
    int mListener = -1;
    int mWake[2] = {-1, -1};
    std::uint16_t mPort = 0;
    std::atomic<bool> mStopping{false};
    std::thread mThread;
    std::vector<int> mStalled;  // touched by the server thread, then by the destructor after join
    mutable std::mutex mMutex;  // guards mRequests
    std::vector<std::string> mRequests;
};

}  // namespace testing_support
