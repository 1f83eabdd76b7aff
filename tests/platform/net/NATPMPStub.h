#pragma once
// A NAT-PMP gateway stand-in (RFC 6886) on 127.0.0.1:5351 for tests: it
// answers public-address requests with a documentation address and grants
// every TCP mapping with the external port given at construction, and keeps
// the mapping requests it saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class NATPMPStub {
public:
    // Ports and lifetime are in host order and hold what the client asked for, before any port
    // substitution.
    struct MappingRequest {
        std::uint16_t internalPort;
        std::uint16_t externalPort;
        std::uint32_t lifetime;
    };

    // externalPort 0 grants the external port that was asked for.
    explicit NATPMPStub(std::uint16_t externalPort = 0, const char* publicAddress = "203.0.113.7")
        : _externalPort(externalPort) {
        inet_pton(AF_INET, publicAddress, &_publicAddress);
        _socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // 5351 is the NAT-PMP server port that RFC 6886 assigns.
        address.sin_port = htons(5351);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is only recorded. The thread starts even when binding fails, so tests check
        // bound() first.
        _bound = ::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (::pipe(_stop) != 0) _stop[0] = _stop[1] = -1;
        _thread = std::thread([this] { run(); });
    }
    ~NATPMPStub() {
        char byte = 0;
        // Wakes the poll in run; the empty branch just consumes the write's result.
        if (::write(_stop[1], &byte, 1) < 0) {}
        _thread.join();
        ::close(_socket);
        ::close(_stop[0]);
        ::close(_stop[1]);
    }
    bool bound() const { return _bound; }
    std::vector<MappingRequest> mappingRequests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{_socket, POLLIN, 0}, {_stop[0], POLLIN, 0}};
            // No timeout: the loop waits until a datagram or the stop byte arrives. Checking the
            // pipe first means datagrams still queued at shutdown are dropped.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            unsigned char request[16];
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            ssize_t size =
                ::recvfrom(_socket, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Only version 0 datagrams of at least two bytes are read; the opcode is byte 1, and
            // anything past 16 bytes is cut off.
            if (size < 2 || request[0] != 0) continue;
            unsigned char reply[16] = {};
            std::size_t replySize = 0;
            // The epoch is fixed at 1000 seconds, in network order.
            const std::uint32_t epoch = htonl(1000);
            // Opcode 0, the public-address request: reply opcode 128, result code 0, epoch, then
            // the four address bytes, 12 bytes in all.
            if (request[1] == 0) {
                reply[1] = 128;
                std::memcpy(reply + 4, &epoch, 4);
                std::memcpy(reply + 8, &_publicAddress, 4);
                replySize = 12;
            } else if ((request[1] == 1 || request[1] == 2) && size >= 12) {
                std::uint16_t internal, external;
                std::uint32_t lifetime;
                // The fields stay in network order. They are converted only for the record and are
                // echoed unchanged into the reply.
                std::memcpy(&internal, request + 4, 2);
                std::memcpy(&external, request + 6, 2);
                std::memcpy(&lifetime, request + 8, 4);
                {
                    std::lock_guard lock(_mutex);
                    _requests.push_back({ntohs(internal), ntohs(external), ntohl(lifetime)});
                }
                // Only a grant with a nonzero lifetime gets the fixed port. For example, a stub
                // built with 40123 answers 8080/8080/7200 with external port 40123, while a
                // removal (lifetime 0) echoes its requested port.
                if (_externalPort != 0 && lifetime != 0) external = htons(_externalPort);
                // The reply opcode is 128 plus the request opcode (129 or 130). It is followed by
                // the epoch, internal port, external port and lifetime, 16 bytes in all.
                reply[1] = static_cast<unsigned char>(128 + request[1]);
                std::memcpy(reply + 4, &epoch, 4);
                std::memcpy(reply + 8, &internal, 2);
                std::memcpy(reply + 10, &external, 2);
                std::memcpy(reply + 12, &lifetime, 4);
                replySize = 16;
            } else {
                // Any other opcode, or a mapping request shorter than 12 bytes, gets no reply.
                continue;
            }
            ::sendto(_socket, reply, replySize, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    // 0 means the requested external port is echoed back.
    std::uint16_t _externalPort;
    in_addr _publicAddress{};
    int _socket = -1;
    bool _bound = false;
    int _stop[2] = {-1, -1};
    mutable std::mutex _mutex;  // guards _requests
    std::vector<MappingRequest> _requests;
    std::thread _thread;
};

}  // namespace nettest
