#pragma once
// The event-callback HTTP server: turns the socket server's chunks into HTTP
// requests (GENA NOTIFY, UPnP Device Architecture 1.1, 4.3), hands each complete
// request to its observers and answers "HTTP/1.1 200 OK" when the first
// observer reports 200.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upnp/eventserver/BasicHTTPRequest.h"
#include "upnp/eventserver/SocketServer.h"

namespace upnp {

class BasicHTTPObserver {
public:
    virtual ~BasicHTTPObserver() = default;
    virtual bool CanProcessMethod(const std::string& method) = 0;
    virtual bool Request(const std::string& ip, std::uint16_t port, const std::string& method, const std::string& path,
                         const std::string& version, const std::map<std::string, std::string>& headers,
                         const char* body, int bodyLength) = 0;
    virtual bool Response(int* code, std::map<std::string, std::string>* headers, std::vector<char>* body) = 0;
};

class BasicHTTPServer : public SocketServerObserver {
public:
    explicit BasicHTTPServer(std::uint16_t port, SocketServerOptions options = {});
    ~BasicHTTPServer() override;  // stops the socket server before anything goes

    int Start();
    int Stop();
    int AddObserver(BasicHTTPObserver* observer);
    int RemoveObserver(BasicHTTPObserver* observer);
    SocketServer* GetSocketServer() { return mSocketServer.get(); }

    int DataReceived(const sockaddr_in* peer, int count, const char* bytes) override;
    int DataToSend(int* count, std::vector<char>* buffer) override;
    void ConnectionClosed(const sockaddr_in* peer) override;

    // Requests in the table (partially received), for tests of its bounds.
    std::size_t PendingRequests() const;

private:
    void Dispatch(const BasicHTTPRequest& request);

    std::unique_ptr<SocketServer> mSocketServer;
    ObserverList<BasicHTTPObserver> mObservers;
    // Guards the request table (used by the server thread; read by tests).
    mutable std::mutex mRequestMutex;
    std::map<std::string, std::unique_ptr<BasicHTTPRequest>> mRequests;
    // Requests completed by the last chunk and not yet answered; server thread only.
    int mAnswersPending = 0;
};

}  // namespace upnp
