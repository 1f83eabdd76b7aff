#pragma once
// A small blocking TCP client on loopback for the event-server tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace testclient {

class Client {
public:
    // If socket fails, fd stays -1 and connect fails, so connected is false; tests check connected
    // before relying on the connection.
    explicit Client(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Closing here is how tests end a connection, for example to make the server drop a pending
    // request or free a pool place.
    ~Client() {
        if (fd >= 0) close(fd);
    }
    // Copies are deleted because each copy would close the same descriptor in its destructor.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Loops because one send may write fewer bytes than asked; MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE, and a return of 0 or less ends with false.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Sends the pieces with a pause between, so that each arrives as its own chunk.
    bool sendPieces(const std::string& bytes, std::initializer_list<std::size_t> cuts) {
        // cuts are absolute, rising offsets into bytes; {3, 10} sends bytes 0–2, 3–9, then the
        // rest.
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            if (!send(bytes.substr(from, cut - from))) return false;
            from = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        return send(bytes.substr(from));
    }
    // Reads until `count` bytes came, the peer closed, or the time ran out.
    std::string receive(std::size_t count, int timeoutMs = 2000) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // A single recv can take up to 4096 bytes, so the result may be longer than count when
        // more has arrived.
        while (text.size() < count) {
            // The remaining time is recomputed on each pass, so several short reads together still
            // stop at the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // Both an orderly close (0) and a read error end the wait and are reported as closed
            // by the peer.
            if (n <= 0) {
                closedByPeer = true;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // True when the server closed the connection within the time.
    bool waitClosed(int timeoutMs) {
        // The count is so large that only a close or the timeout ends the read; the bytes read are
        // dropped.
        receive(1 << 30, timeoutMs);
        return closedByPeer;
    }

    int fd = -1;
    bool connected = false;
    bool closedByPeer = false;
};

}  // namespace testclient
