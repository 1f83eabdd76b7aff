#pragma once
// The embedded HTTP/1.1 server: an ordered list of handlers (the one added
// last is tried first), and while running one IPv4 and one IPv6 listening
// socket on the same port whose accepted connections are each served by a new
// connection object. It can announce itself by DNS service discovery and ask
// the gateway for a NAT port mapping, and reports its life to an optional
// delegate on the main queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "httpserver/WebServerDelegate.h"
#include "httpserver/WebServerError.h"
#include "httpserver/WebServerHandler.h"
#include "httpserver/WebServerTypes.h"
#include "platform/core/FileDescriptor.h"
#include "platform/dispatch/DispatchGroup.h"
#include "platform/net/NATPortMapping.h"
#include "platform/net/NetService.h"

class WebServerConnection;
class WebServerCore;

// Makes the connection object for an accepted socket ("ConnectionClass"):
// the server, the local and remote socket-address bytes and the socket.
using WebServerConnectionFactory = std::function<std::shared_ptr<WebServerConnection>(
    WebServer& server, WebServerData localAddress, WebServerData remoteAddress, int socket)>;

// One option value: booleans, integers, seconds, texts, the account table
// (user name -> password) and the connection factory.
using WebServerOptionValue = std::variant<bool, std::int64_t, double, std::string, std::map<std::string, std::string>,
                                          WebServerConnectionFactory>;
using WebServerOptions = std::map<std::string, WebServerOptionValue>;

inline constexpr const char* kWebServerOption_Port = "Port";
inline constexpr const char* kWebServerOption_BindToLocalhost = "BindToLocalhost";
inline constexpr const char* kWebServerOption_MaxPendingConnections = "MaxPendingConnections";
inline constexpr const char* kWebServerOption_ServerName = "ServerName";
inline constexpr const char* kWebServerOption_AuthenticationMethod = "AuthenticationMethod";
inline constexpr const char* kWebServerOption_AuthenticationRealm = "AuthenticationRealm";
inline constexpr const char* kWebServerOption_AuthenticationAccounts = "AuthenticationAccounts";
inline constexpr const char* kWebServerOption_ConnectionClass = "ConnectionClass";
inline constexpr const char* kWebServerOption_AutomaticallyMapHEADToGET = "AutomaticallyMapHEADToGET";
inline constexpr const char* kWebServerOption_ConnectedStateCoalescingInterval = "ConnectedStateCoalescingInterval";
inline constexpr const char* kWebServerOption_DispatchQueuePriority = "DispatchQueuePriority";
inline constexpr const char* kWebServerOption_BonjourName = "BonjourName";
inline constexpr const char* kWebServerOption_BonjourType = "BonjourType";
inline constexpr const char* kWebServerOption_RequestNATPortMapping = "RequestNATPortMapping";

inline constexpr const char* kWebServerAuthenticationMethod_Basic = "Basic";
inline constexpr const char* kWebServerAuthenticationMethod_DigestAccess = "DigestAccess";

// The bounds every connection keeps, so that slow, idle or hostile peers cannot
// hold the server's memory or descriptors.
struct WebServerConnectionLimits {
    std::size_t maximumHeadSize = 64 * 1024;            // larger heads are answered 431
    std::chrono::milliseconds headTimeout{30'000};      // for the whole request head (408)
    std::chrono::milliseconds bodyIdleTimeout{60'000};  // between two pieces of a request body
    // Between two pieces of a response body: long, since a paused renderer
    // simply stops reading for as long as the user pauses.
    std::chrono::milliseconds writeIdleTimeout{3'600'000};
    // How long the rest of a request is read and dropped after an answer, so
    // that the answer is not destroyed by a reset (RFC 9112 section 9.6).
    std::chrono::milliseconds lingerTimeout{2'000};
    std::size_t lingerBytes = 1024 * 1024;
    // Open connections at most; 0 takes the descriptor limit less a reserve.
    std::size_t maximumConnections = 0;
};

// What a connection reads from its server while it is served, fixed when the
// server starts: stopping the server, or changing its handlers afterwards,
// never changes it under connections that are still being served.
struct WebServerSnapshot {
    std::vector<std::shared_ptr<WebServerHandler>> handlers;
    std::string serverName;
    std::string authenticationRealm;
    std::map<std::string, std::string> authenticationBasicAccounts;
    std::map<std::string, std::string> authenticationDigestAccounts;
    bool mapHEADToGET = true;
};

class WebServer {
public:
    WebServer();
    // Stops, and shuts down the connections still served; they end at their
    // next step on their own threads, holding the server's core, not the server.
    // May run on any thread, as stop() may: the main thread, another thread of
    // the caller's, or one of the server's own threads (a handler's process
    // block or completion, a connection hook, a delegate callback); it returns
    // once the listening sockets are closed, without waiting for connections.
    // The response of a handler that destroys its own server may be cut short.
    virtual ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    WebServerDelegate* delegate() const;
    void setDelegate(WebServerDelegate* delegate);  // not owned

    // --- Handlers (change them only while the server is stopped) -----------------
    void addHandlerWithMatchBlock(WebServerMatchBlock matchBlock, WebServerProcessBlock processBlock);
    void addHandlerWithMatchBlock(WebServerMatchBlock matchBlock, WebServerAsyncProcessBlock processBlock);
    void addDefaultHandlerForMethod(const std::string& method, WebServerRequestFactory requestClass,
                                    WebServerProcessBlock processBlock);
    void addDefaultHandlerForMethod(const std::string& method, WebServerRequestFactory requestClass,
                                    WebServerAsyncProcessBlock processBlock);
    // The path must begin with "/"; it is compared without regard to case.
    void addHandlerForMethod(const std::string& method, const std::string& path, WebServerRequestFactory requestClass,
                             WebServerProcessBlock processBlock);
    void addHandlerForMethod(const std::string& method, const std::string& path, WebServerRequestFactory requestClass,
                             WebServerAsyncProcessBlock processBlock);
    // A case-insensitive regular expression searched in the path; its captures
    // become the request attribute kWebServerRequestAttribute_RegexCaptures.
    void addHandlerForMethodPathRegex(const std::string& method, const std::string& regex,
                                      WebServerRequestFactory requestClass, WebServerProcessBlock processBlock);
    void addHandlerForMethodPathRegex(const std::string& method, const std::string& regex,
                                      WebServerRequestFactory requestClass, WebServerAsyncProcessBlock processBlock);
    void addGETHandlerForPath(const std::string& path, WebServerData staticData, const std::string& contentType,
                              std::uint64_t cacheAge);
    void addGETHandlerForPath(const std::string& path, const std::string& filePath, bool isAttachment,
                              std::uint64_t cacheAge, bool allowRangeRequests);
    // Serves a directory tree under a base path that begins and ends with "/",
    // with HTML listings of its folders; never anything outside it.
    void addGETHandlerForBasePath(const std::string& basePath, const std::string& directoryPath,
                                  const std::optional<std::string>& indexFilename, std::uint64_t cacheAge,
                                  bool allowRangeRequests);
    void removeAllHandlers();
    const std::vector<std::shared_ptr<WebServerHandler>>& handlers() const { return _handlers; }

    // --- Running ----------------------------------------------------------------
    // Port 8080, announced under the server name.
    bool start();
    // Announced under the name when one is given (the server name when it is empty).
    bool startWithPort(std::uint16_t port, const std::optional<std::string>& bonjourName);
    // False at once (no error) when already running; socket failures give a
    // POSIX-domain error.
    bool startWithOptions(const WebServerOptions& options, WebServerError* error);
    bool isRunning() const;
    // Closes the listening sockets and returns once they are closed;
    // connections being served go on. May be called from any thread, a
    // handler's process block or completion on one of the server's own
    // threads included, but not at the same time as another start() or
    // stop() of this server.
    void stop();
    // Blocks, running the main queue, until SIGINT or SIGTERM.
    bool runWithPort(std::uint16_t port, const std::optional<std::string>& bonjourName);
    bool runWithOptions(const WebServerOptions& options, WebServerError* error);

    std::optional<std::string> serverURL() const;
    std::optional<std::string> bonjourServerURL() const;
    std::optional<std::string> publicServerURL() const;
    std::optional<std::string> bonjourName() const;
    std::optional<std::string> bonjourType() const;

    const std::string& serverName() const { return _serverName; }
    const std::string& authenticationRealm() const { return _authenticationRealm; }
    const std::map<std::string, std::string>& authenticationBasicAccounts() const {
        return _authenticationBasicAccounts;
    }
    const std::map<std::string, std::string>& authenticationDigestAccounts() const {
        return _authenticationDigestAccounts;
    }
    bool shouldAutomaticallyMapHEADToGET() const { return _mapHEADToGET; }
    std::int64_t dispatchQueuePriority() const { return _dispatchQueuePriority; }
    std::uint16_t port() const { return _port; }

    // What connections accepted now read; nullptr before the first start.
    std::shared_ptr<const WebServerSnapshot> snapshot() const { return _snapshot; }

    // Applies to connections accepted afterwards.
    void setConnectionLimits(const WebServerConnectionLimits& limits);
    WebServerConnectionLimits connectionLimits() const;
    // Connections open now.
    std::size_t activeConnectionCount() const;

    // Called by each connection at its start and its end.
    void willStartConnection(WebServerConnection& connection);
    void didEndConnection(WebServerConnection& connection);
    // What connections and queued notices share with the server; it outlives it.
    const std::shared_ptr<WebServerCore>& core() const { return _core; }

    // --- Logging ----------------------------------------------------------------
    static void setLogLevel(int level);
    void logVerbose(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logWarning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The HTML listing of a directory (entries in file-system order, hidden
    // names left out); nullptr when it cannot be read.
    std::shared_ptr<WebServerResponse> _responseWithContentsOfDirectory(const std::string& path);

private:
    struct ListeningSource;
    struct Announcement;

    platform::FileDescriptor _createListeningSocket(bool useIPv6, const void* localAddress, unsigned length,
                                                    int maxPendingConnections, WebServerError* error);
    std::vector<std::shared_ptr<ListeningSource>> _createDispatchSourceWithListeningSocket(int listeningSocket,
                                                                                           bool isIPv6);
    void _acceptConnections(const std::shared_ptr<ListeningSource>& source);
    void _acceptPendingConnections(const std::shared_ptr<ListeningSource>& source);
    // Starts a connection for an accepted socket when there is room for it;
    // false, keeping the socket and the addresses, when it must wait.
    bool _startConnection(platform::FileDescriptor& client, WebServerData& localAddress, WebServerData& remoteAddress);
    void _awaitRoom(const std::shared_ptr<ListeningSource>& source);
    bool _start(WebServerError* error);
    void _stop();
    std::optional<std::string> _urlWithHost(const std::string& host, std::uint16_t port) const;
    void _didRegisterService(const std::optional<platform::NetService::Error>& failure);  // main queue
    void _didResolveService(const std::optional<platform::NetService::Error>& failure);   // main queue
    void _didUpdatePortMapping(const platform::NATPortMapping::Reply& reply);             // main queue

    const std::shared_ptr<WebServerCore> _core;  // the count, the limits, the notices and the delegate
    platform::DispatchGroup _sourceGroup;
    std::vector<std::shared_ptr<WebServerHandler>> _handlers;
    std::optional<WebServerOptions> _options;
    std::string _serverName;
    std::string _authenticationRealm;
    std::map<std::string, std::string> _authenticationBasicAccounts;
    std::map<std::string, std::string> _authenticationDigestAccounts;
    WebServerConnectionFactory _connectionClass;
    bool _mapHEADToGET = true;
    std::int64_t _dispatchQueuePriority = 0;
    std::uint16_t _port = 0;
    // One waiter per pool thread on each listening socket: every thread
    // accepts and serves its own connections.
    std::vector<std::shared_ptr<ListeningSource>> _source4;
    std::vector<std::shared_ptr<ListeningSource>> _source6;
    // The listening sockets the sources above wait on, closed once every
    // source has stopped waiting.
    platform::FileDescriptor _socket4;
    platform::FileDescriptor _socket6;
    std::shared_ptr<const WebServerSnapshot> _snapshot;  // made at each start, before accepting begins
    std::unique_ptr<Announcement> _announcement;         // service registration, resolution and port mapping
    bool _bindToLocalhost = false;
};
