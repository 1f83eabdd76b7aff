#pragma once
// What a server reports about its life. Every operation is optional and is
// called on the main queue with the server.
class WebServer;

class WebServerDelegate {
public:
    virtual ~WebServerDelegate() = default;
    virtual void webServerDidStart(WebServer&) {}
    // The first connection began after a quiet period.
    virtual void webServerDidConnect(WebServer&) {}
    // The last connection ended and no other began within the coalescing interval.
    virtual void webServerDidDisconnect(WebServer&) {}
    virtual void webServerDidCompleteBonjourRegistration(WebServer&) {}
    virtual void webServerDidUpdateNATPortMapping(WebServer&) {}
    virtual void webServerDidStop(WebServer&) {}
};
