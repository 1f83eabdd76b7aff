#pragma once
// What a server shares with its connections and with the notices it queues on
// the main queue: the connection count and list, the connection limits, the
// connected state with its coalescing timer, and the delegate. Connections
// hold the core strongly, so it outlives each of them; queued notices and
// timers hold it weakly and do nothing once it is gone. The server detaches
// itself from the core when it is destroyed, after which no notice reaches
// the delegate and no callback is handed the server.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "httpserver/WebServer.h"

class WebServerCore : public std::enable_shared_from_this<WebServerCore> {
public:
    explicit WebServerCore(WebServer& server) : _server(&server) {}
    WebServerCore(const WebServerCore&) = delete;
    WebServerCore& operator=(const WebServerCore&) = delete;

    // The server is going away: waits for a callback that is using it now
    // (unless that callback is the caller), and no other starts afterwards.
    void detach();
    // Runs the work with the server when it still exists, holding off its
    // destruction meanwhile; false when it is gone.
    bool withServer(const std::function<void(WebServer&)>& work);
    // Queues the work on the main queue, to run with the server and its
    // delegate when both are still there then.
    void notifyDelegate(std::function<void(WebServerDelegate&, WebServer&)> work);

    WebServerDelegate* delegate() const { return _delegate.load(); }
    void setDelegate(WebServerDelegate* delegate) { _delegate = delegate; }

    void setLimits(const WebServerConnectionLimits& limits);
    WebServerConnectionLimits limits() const;
    std::size_t activeConnectionCount() const;
    // The connections not yet ended.
    std::vector<std::shared_ptr<WebServerConnection>> openConnections() const;

    // Takes a slot for a connection being accepted; at the limit the oldest
    // connection still waiting for its head gives way. False when none can
    // now: the caller keeps the newcomer waiting and asks again shortly.
    bool makeRoomForConnection();
    // The connection asked to give way has request bytes waiting in its
    // socket: it stays, and another one gives way in its place when the
    // server is still over its limit.
    void evictionDeclined(WebServerConnection& connection);
    // Runs the wake-up once, when a connection next starts or ends: a
    // newcomer that found no room may find some then.
    void wakeWhenRoomMayBeMade(std::function<void()> wake);
    // Gives back a slot taken for a connection that did not start.
    void releaseReservation();

    // The listening sockets exist, and the coalescing interval of this run.
    void setAccepting(bool accepting, double disconnectDelay);
    // Called by each connection at its start and its end.
    void willStartConnection(WebServerConnection& connection);
    void didEndConnection(WebServerConnection& connection);
    // The server stopped: a pending disconnected notice is given at once.
    void serverDidStop();

private:
    void _registerConnection(const std::shared_ptr<WebServerConnection>& connection);  // under _mutex
    std::size_t _maximumConnections() const;                                           // under _mutex
    std::vector<std::function<void()>> _takeRoomWaiters();                             // under _mutex
    // Claims the oldest connection still waiting for its head, counted as
    // going from then on; null when there is none. Under _mutex.
    std::shared_ptr<WebServerConnection> _claimVictim();
    void _scheduleDisconnectedNotice();  // under _mutex
    bool _cancelDisconnectTimer();       // main queue; whether one was pending
    void _didConnect();                  // main queue
    void _didDisconnect();               // main queue

    std::atomic<WebServerDelegate*> _delegate{nullptr};  // read by connections' threads too

    // Guards _server and _callsInProgress.
    mutable std::mutex _serverMutex;
    std::condition_variable _callsEnded;
    WebServer* _server;         // nullptr once detached
    long _callsInProgress = 0;  // withServer calls running now

    // Guards _activeConnections, _reservedConnections, _evictingConnections, _roomWaiters, _connections,
    // _connectionsSweepSize, _limits, _accepting and _disconnectDelay, and each connection's
    // claim for eviction; connections change the count from any thread.
    mutable std::mutex _mutex;
    long _activeConnections = 0;
    long _reservedConnections = 0;  // accepted, not yet started
    long _evictingConnections = 0;  // active ones asked to give way, not yet ended or declined
    std::vector<std::function<void()>> _roomWaiters;
    std::list<std::weak_ptr<WebServerConnection>> _connections;
    std::size_t _connectionsSweepSize = 64;  // _connections is swept of ended ones when it grows to this
    WebServerConnectionLimits _limits;
    bool _accepting = false;
    double _disconnectDelay = 1.0;

    // Main queue only.
    bool _connected = false;
    std::uint64_t _disconnectTimerGeneration = 0;  // a pending timer fires only if unchanged
    bool _disconnectTimerPending = false;
};
