#pragma once
// The event-callback server as the GENA event manager sees it: owns the server
// on port 52809 (or the first free port above), reports the address and port
// for the CALLBACK URL, and forwards each request with upper-case header names.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upnp/eventserver/SocketServer.h"
#include "upnp/ssdp/ObserverList.h"

namespace upnp {

class BasicHTTPServer_ObjC;

class BasicHTTPServer_ObjC_Observer {
public:
    virtual ~BasicHTTPServer_ObjC_Observer() = default;
    virtual bool canProcessMethod(BasicHTTPServer_ObjC* sender, const std::string& method) = 0;
    virtual bool request(BasicHTTPServer_ObjC* sender, const std::string& method, const std::string& path,
                         const std::string& version, const std::map<std::string, std::string>& headers,
                         const std::string& body) = 0;
    virtual bool response(BasicHTTPServer_ObjC* sender, int* returncode, std::map<std::string, std::string>* headers,
                          std::string* body) = 0;
};

class BasicHTTPServer_ObjC {
public:
    static constexpr std::uint16_t kDefaultPort = 52809;

    BasicHTTPServer_ObjC();
    explicit BasicHTTPServer_ObjC(std::uint16_t port, SocketServerOptions options = {});
    ~BasicHTTPServer_ObjC();  // stops the server thread before anything goes

    int start();
    int stop();
    void addObserver(BasicHTTPServer_ObjC_Observer* observer);
    void removeObserver(BasicHTTPServer_ObjC_Observer* observer);
    std::vector<BasicHTTPServer_ObjC_Observer*> getObservers() const;
    std::string getIPAddress();
    std::uint16_t getPort();

private:
    class Wrapper;
    ObserverList<BasicHTTPServer_ObjC_Observer> mObservers;
    std::unique_ptr<Wrapper> httpServerWrapper;
};

}  // namespace upnp
