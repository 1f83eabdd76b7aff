#pragma once
// A face of the socket server for observers that only listen: every received
// chunk goes to them with the sender's address; this face never answers.
#include <cstdint>
#include <memory>
#include <string>

#include "upnp/eventserver/SocketServer.h"
#include "upnp/ssdp/ObserverList.h"

namespace upnp {

class SocketServer_ObjC;

class SocketServer_ObjC_Observer {
public:
    virtual ~SocketServer_ObjC_Observer() = default;
    virtual void DataIn(SocketServer_ObjC* sender, const char* data, int length, const std::string& source) = 0;
};

class SocketServer_ObjC {
public:
    static constexpr std::uint16_t kDefaultPort = 42809;

    SocketServer_ObjC();
    explicit SocketServer_ObjC(std::uint16_t port, SocketServerOptions options = {});
    ~SocketServer_ObjC();  // unregisters and stops before anything goes

    int start();
    int stop();
    std::string getIPAddress();
    int getPort();
    void addObserver(SocketServer_ObjC_Observer* observer);
    void removeObserver(SocketServer_ObjC_Observer* observer);
    // Hands one chunk to every observer; -1 (no answer).
    int dataIn(const char* data, int length, const std::string& fromIP, std::uint16_t fromPort);

private:
    class Wrapper;
    std::unique_ptr<SocketServer> mCppSocketServer;
    std::unique_ptr<Wrapper> mCppSocketServerObserverWrapper;
    ObserverList<SocketServer_ObjC_Observer> mObservers;
};

}  // namespace upnp
