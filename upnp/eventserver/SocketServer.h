#pragma once
// A small IPv4 TCP server: binds the first free port from a given one upward,
// accepts connections into a bounded pool on one thread, and hands every
// received chunk to its observers, sending back what an observer returns.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "platform/core/FileDescriptor.h"
#include "upnp/ssdp/ObserverList.h"

namespace upnp {

class SocketServerObserver {
public:
    // DataReceived result that asks the server to drop the connection.
    static constexpr int kCloseConnection = -100;

    virtual ~SocketServerObserver() = default;
    // 0: a reply can be fetched now with DataToSend; kCloseConnection: drop
    // the connection; anything else: no reply for this chunk.
    virtual int DataReceived(const sockaddr_in* peer, int count, const char* bytes) = 0;
    // A result and a count both not negative send `count` bytes of `buffer`.
    virtual int DataToSend(int* count, std::vector<char>* buffer) = 0;
    // The connection from `peer` is gone; whatever was kept for it can go.
    virtual void ConnectionClosed(const sockaddr_in* /*peer*/) {}
};

struct SocketServerOptions {
    // The address reported by GetIPAddress; empty: the first usable interface's.
    std::string ipAddress;
    // Restricts the interface search to one interface; empty: any.
    std::string interfaceName;
    // Where the listening socket binds; empty: any address.
    std::string bindAddress;
    int findRetries = 10;
    std::chrono::milliseconds findRetryDelay{1000};
    int maxPortTries = 500;
    int poolLimit = 20;
    // A connection that sends nothing for this long is dropped.
    std::chrono::milliseconds idleTimeout{60000};
};

class SocketServerConnection {
public:
    static constexpr int kBufferSize = 4096;
    SocketServerConnection(platform::FileDescriptor socket, const sockaddr_in& peer);
    SocketServerConnection(const SocketServerConnection&) = delete;
    SocketServerConnection& operator=(const SocketServerConnection&) = delete;

    // One recv of up to 4096 bytes: the count, 0 when the peer closed, -1 on an
    // error, -2 when nothing is there yet.
    int Receive(sockaddr_in* peer);
    // Sends all of the buffer (waiting briefly while the socket is full); the
    // bytes sent, or -1.
    int Send(const char* buffer, int count);
    int OnError() { return -1; }

    bool active = true;
    sockaddr_in peer{};
    platform::FileDescriptor socket;  // closes with the connection
    std::unique_ptr<char[]> buffer;
    int bufferSize = kBufferSize;
    std::chrono::steady_clock::time_point lastActivity;
};

class SocketServer {
public:
    explicit SocketServer(std::uint16_t port, SocketServerOptions options = {});
    ~SocketServer();  // stops and joins
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Finds the address, binds, listens and starts the thread. 0 on success;
    // -1 no interface, no socket or no listen; -2 no free port; -9 running;
    // a thread error number.
    int Start();
    // Wakes and joins the thread, then closes every socket. 0. From an
    // observer on the server thread: the loop ends after the current pass
    // and is joined by the next Start or Stop.
    int Stop();

    std::string GetIPAddress();
    int GetPort();
    int FindIPAddress(std::string* address, int retries);

    int AddObserver(SocketServerObserver* observer);
    int RemoveObserver(SocketServerObserver* observer);

private:
    int Loop();
    // Joins the (stopped) server thread, then closes the pool and the sockets.
    void JoinAndClose();
    void Deliver(SocketServerConnection& connection, int count);

    ObserverList<SocketServerObserver> mObservers;
    // Owned by the server thread while it runs.
    std::vector<std::unique_ptr<SocketServerConnection>> mPool;
    std::atomic<int> mPort;
    // Guards the IP text, which GetIPAddress may fill from any thread.
    std::mutex mAddressMutex;
    std::string mIPAddress;
    std::atomic<bool> mRunning{false};
    platform::FileDescriptor mListenSocket;
    platform::FileDescriptor mWakeFd;
    std::thread mThread;
    SocketServerOptions mOptions;
};

}  // namespace upnp
