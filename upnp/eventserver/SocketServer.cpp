#include "upnp/eventserver/SocketServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include "platform/core/ThreadName.h"

namespace upnp {

namespace {
void printLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}
}  // namespace

SocketServerConnection::SocketServerConnection(platform::FileDescriptor socket_, const sockaddr_in& peer_)
    : peer(peer_),
      socket(std::move(socket_)),
      buffer(new char[kBufferSize]),
      lastActivity(std::chrono::steady_clock::now()) {}

int SocketServerConnection::Receive(sockaddr_in* from) {
    *from = peer;
    // A chunk that fills the whole buffer is an ordinary chunk: the rest
    // follows on the next pass.
    const ssize_t count = recv(socket.get(), buffer.get(), static_cast<std::size_t>(bufferSize), 0);
    if (count < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -2 : -1;
    return static_cast<int>(count);
}

int SocketServerConnection::Send(const char* data, int count) {
    int sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE.
        const ssize_t n = send(socket.get(), data + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd fd{socket.get(), POLLOUT, 0};
            int ready;
            do {
                ready = poll(&fd, 1, 1000);
            } while (ready == -1 && errno == EINTR);  // a signal is no reason to drop the answer
            if (ready > 0) continue;
        }
        return -1;
    }
    return sent;
}

SocketServer::SocketServer(std::uint16_t port, SocketServerOptions options)
    : mPort(port), mOptions(std::move(options)) {}

SocketServer::~SocketServer() {
    Stop();
    // Destroyed by an observer on the server thread itself: it cannot be
    // joined from here (nothing in the system does this).
    if (mThread.joinable()) mThread.detach();
}

int SocketServer::FindIPAddress(std::string* address, int retries) {
    for (int attempt = 0; attempt <= retries; ++attempt) {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
                if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
                const unsigned flags = entry->ifa_flags;
                if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
                if (!mOptions.interfaceName.empty() && mOptions.interfaceName != entry->ifa_name) continue;
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
                *address = text;
                std::printf("FOUND thisaddress->ifa_name:%s\n", entry->ifa_name);
                std::fflush(stdout);
                freeifaddrs(list);
                return 0;
            }
            freeifaddrs(list);
        }
        if (attempt < retries) std::this_thread::sleep_for(mOptions.findRetryDelay);
    }
    return -1;
}

std::string SocketServer::GetIPAddress() {
    std::lock_guard<std::mutex> guard(mAddressMutex);
    if (!mOptions.ipAddress.empty()) {
        mIPAddress = mOptions.ipAddress;
    } else {
        // Asked anew each time: the network may have come up, or changed,
        // since the start; devices must call back at the address we have now.
        std::string now;
        if (FindIPAddress(&now, mIPAddress.empty() ? 10 : 0) == 0) mIPAddress = now;
    }
    return mIPAddress;
}

int SocketServer::GetPort() { return mPort; }

int SocketServer::AddObserver(SocketServerObserver* observer) {
    mObservers.Add(observer);
    return 0;
}

int SocketServer::RemoveObserver(SocketServerObserver* observer) {
    mObservers.Remove(observer);
    return 0;
}

int SocketServer::Start() {
    if (mThread.joinable()) {
        // A loop stopped from its own thread ends after its pass; it is
        // joined here, so that a new loop never runs beside the old one.
        if (mRunning || mThread.get_id() == std::this_thread::get_id()) return -9;
        JoinAndClose();
    }
    {
        std::lock_guard<std::mutex> guard(mAddressMutex);
        if (!mOptions.ipAddress.empty())
            mIPAddress = mOptions.ipAddress;
        else if (FindIPAddress(&mIPAddress, mOptions.findRetries) != 0)
            return -1;
    }
    in_addr bindAddress{};
    bindAddress.s_addr = htonl(INADDR_ANY);
    if (!mOptions.bindAddress.empty() && inet_pton(AF_INET, mOptions.bindAddress.c_str(), &bindAddress) != 1) return -1;

    platform::FileDescriptor listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listening) return -1;
    const int fd = listening.get();
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        std::printf("stat error, ret=%d, not excepted=%d, errno=%d, line=%d, %s:%s\n", -1, -1, errno, __LINE__,
                    __FILE__, "Start");
        std::fflush(stdout);
        return -1;
    }
    int port = mPort;
    bool bound = false;
    for (int tries = 0; tries < mOptions.maxPortTries && port <= 65535; ++tries, ++port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr = bindAddress;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            bound = true;
            break;
        }
    }
    if (!bound) return -2;
    mPort = port;
    // Listening before Start returns: a caller may hand out the callback URL
    // (and a device may connect) at once.
    if (listen(fd, mOptions.poolLimit) != 0) return -1;
    platform::FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return -1;
    mListenSocket = std::move(listening);
    mWakeFd = std::move(wake);
    mRunning = true;
    try {
        mThread = std::thread([this] {
            platform::SetCurrentThreadName("event-server");
            Loop();
        });
    } catch (const std::system_error& error) {
        mRunning = false;
        mListenSocket.reset();
        mWakeFd.reset();
        return error.code().value();
    }
    return 0;
}

int SocketServer::Stop() {
    if (!mThread.joinable()) return 0;
    mRunning = false;
    const std::uint64_t one = 1;
    if (write(mWakeFd.get(), &one, sizeof one) < 0) {
        // The loop still notices within its poll limit.
    }
    // Stopped by an observer: the loop ends after this pass, and the next
    // Start, Stop or the destructor joins it and closes its sockets.
    if (mThread.get_id() == std::this_thread::get_id()) return 0;
    JoinAndClose();
    return 0;
}

void SocketServer::JoinAndClose() {
    mThread.join();
    // Closed only after the thread is gone, so it never polls a reused descriptor.
    mPool.clear();
    mListenSocket.reset();
    mWakeFd.reset();
}

void SocketServer::Deliver(SocketServerConnection& connection, int count) {
    mObservers.ForEach([&](SocketServerObserver* observer) {
        const int result = observer->DataReceived(&connection.peer, count, connection.buffer.get());
        if (result == SocketServerObserver::kCloseConnection) {
            connection.active = false;
            return;
        }
        if (result != 0) return;
        int size = count;
        std::vector<char> reply;
        const int sendResult = observer->DataToSend(&size, &reply);
        if (sendResult >= 0 && size >= 0) {
            size = std::min<int>(size, static_cast<int>(reply.size()));
            if (connection.Send(reply.data(), size) < 0) connection.active = false;
        }
    });
}

int SocketServer::Loop() {
    using Clock = std::chrono::steady_clock;
    // While the process is out of descriptors (or memory) for new sockets,
    // accepting is paused: the caller stays in the backlog, and the listening
    // socket, readable all along, must not turn the loop into a busy spin.
    constexpr auto kAcceptPause = std::chrono::milliseconds(100);
    Clock::time_point acceptPausedUntil{};
    std::vector<pollfd> fds;
    while (mRunning) {
        fds.clear();
        auto now = Clock::now();
        // A full pool leaves the listening socket out: callers wait in the
        // backlog instead of waking the loop on every pass.
        const bool paused = now < acceptPausedUntil;
        const bool accepting = mPool.size() < static_cast<std::size_t>(mOptions.poolLimit) && !paused;
        fds.push_back({mWakeFd.get(), POLLIN, 0});
        fds.push_back({accepting ? mListenSocket.get() : -1, POLLIN, 0});
        // Idle and accepting, only traffic or the wake descriptor ends the
        // wait; a full pool looks again every 5 seconds to say so.
        constexpr auto kNoTimeout = std::chrono::milliseconds(INT_MAX);
        auto wait = accepting ? kNoTimeout : std::chrono::milliseconds(5000);
        if (paused)
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(acceptPausedUntil - now) +
                   std::chrono::milliseconds(1);
        for (auto& connection : mPool) {
            fds.push_back({connection->socket.get(), POLLIN, 0});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection->lastActivity +
                                                                                    mOptions.idleTimeout - now);
            wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
        }
        const int ready = poll(fds.data(), fds.size(), wait == kNoTimeout ? -1 : static_cast<int>(wait.count()));
        if (ready == -1) {
            if (errno == EINTR) continue;  // a signal is not a reason to stop serving
            printLine("Socket error!");
            return -1;
        }
        if (!mRunning) break;
        if (!accepting && !paused) {
            // The pool is full: say so on every pass while a caller waits in
            // the backlog (a pass comes with traffic or the 5-second limit).
            pollfd waiting{mListenSocket.get(), POLLIN, 0};
            if (poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN))
                printLine("New Connection Refused because connection pool is full!");
        }
        if (fds[1].revents & POLLERR) printLine("Error on socket, continue");
        if (fds[1].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            platform::FileDescriptor client(accept4(mListenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (client)
                mPool.push_back(std::make_unique<SocketServerConnection>(std::move(client), peer));
            else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil = Clock::now() + kAcceptPause;
        }
        now = Clock::now();
        for (std::size_t i = 0; i < mPool.size() && i + 2 < fds.size(); ++i) {
            auto& connection = *mPool[i];
            const short events = fds[i + 2].revents;
            if (events & (POLLIN | POLLHUP)) {
                sockaddr_in peer{};
                const int count = connection.Receive(&peer);
                if (count > 0) {
                    connection.lastActivity = now;
                    Deliver(connection, count);
                } else if (count != -2) {
                    connection.active = false;
                }
            } else if (events & (POLLERR | POLLNVAL)) {
                connection.OnError();
                connection.active = false;
            }
            if (connection.active && now - connection.lastActivity >= mOptions.idleTimeout) connection.active = false;
        }
        std::vector<std::unique_ptr<SocketServerConnection>> closed;
        for (auto& connection : mPool)
            if (!connection->active) closed.push_back(std::move(connection));
        std::erase(mPool, nullptr);
        for (auto& connection : closed)
            mObservers.ForEach([&](SocketServerObserver* observer) { observer->ConnectionClosed(&connection->peer); });
    }
    // Stopped: the connections go now, also when the stop came from an
    // observer on this thread and nobody joins the loop yet.
    mPool.clear();
    return 0;
}

}  // namespace upnp
