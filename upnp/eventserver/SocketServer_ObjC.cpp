/*
 * Adapts a SocketServer for listeners that only receive. A private Wrapper registers itself as the
 * server's observer when built and unregisters when destroyed. For each received chunk it renders
 * the peer's address as text and calls dataIn, which hands the chunk to every
 * SocketServer_ObjC_Observer. Both callbacks return -1, so this face supplies nothing back.
 */
#include "upnp/eventserver/SocketServer_ObjC.h"

#include <arpa/inet.h>

namespace upnp {

class SocketServer_ObjC::Wrapper : public SocketServerObserver {
public:
    Wrapper(SocketServer_ObjC* face, SocketServer* server) : mFace(face), mServer(server) {
        mServer->AddObserver(this);
    }
    ~Wrapper() override { mServer->RemoveObserver(this); }
    int DataReceived(const sockaddr_in* peer, int count, const char* bytes) override {
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer->sin_addr, address, sizeof address);
        return mFace->dataIn(bytes, count, address, ntohs(peer->sin_port));
    }
    int DataToSend(int*, std::vector<char>*) override { return -1; }

private:
    SocketServer_ObjC* mFace;
    SocketServer* mServer;
};

SocketServer_ObjC::SocketServer_ObjC() : SocketServer_ObjC(kDefaultPort) {}

SocketServer_ObjC::SocketServer_ObjC(std::uint16_t port, SocketServerOptions options)
    : mCppSocketServer(std::make_unique<SocketServer>(port, std::move(options))),
      mCppSocketServerObserverWrapper(std::make_unique<Wrapper>(this, mCppSocketServer.get())) {}

SocketServer_ObjC::~SocketServer_ObjC() {
    // The server thread calls the wrapper: stop it before the wrapper goes.
    mCppSocketServer->Stop();
    mCppSocketServerObserverWrapper.reset();
    mCppSocketServer.reset();
}

int SocketServer_ObjC::start() { return mCppSocketServer->Start(); }
int SocketServer_ObjC::stop() { return mCppSocketServer->Stop(); }
std::string SocketServer_ObjC::getIPAddress() { return mCppSocketServer->GetIPAddress(); }
int SocketServer_ObjC::getPort() { return mCppSocketServer->GetPort(); }
void SocketServer_ObjC::addObserver(SocketServer_ObjC_Observer* observer) { mObservers.Add(observer); }
void SocketServer_ObjC::removeObserver(SocketServer_ObjC_Observer* observer) { mObservers.Remove(observer); }

int SocketServer_ObjC::dataIn(const char* data, int length, const std::string& fromIP, std::uint16_t) {
    mObservers.ForEach([&](SocketServer_ObjC_Observer* observer) { observer->DataIn(this, data, length, fromIP); });
    return -1;
}

}  // namespace upnp
