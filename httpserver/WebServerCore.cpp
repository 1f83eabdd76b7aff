#include "httpserver/WebServerCore.h"

#include <sys/resource.h>

#include <algorithm>

#include "httpserver/WebServerConnection.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

constexpr std::size_t kDescriptorReserve = 64;  // kept free for files, logs and the listening sockets
constexpr std::size_t kDefaultMaximumConnections = 16384;

// The cores whose callbacks run on this thread now, innermost last.
thread_local std::vector<const WebServerCore*> tCallbacks;

}  // namespace

// --- The server's presence ------------------------------------------------------------------

void WebServerCore::detach() {
    // A delegate that destroys the server from its own callback must not wait for itself.
    const long own = std::count(tCallbacks.begin(), tCallbacks.end(), this);
    std::unique_lock lock(_serverMutex);
    _server = nullptr;
    _callsEnded.wait(lock, [this, own] { return _callsInProgress <= own; });
}

bool WebServerCore::withServer(const std::function<void(WebServer&)>& work) {
    WebServer* server;
    {
        std::lock_guard lock(_serverMutex);
        server = _server;
        if (!server) return false;
        ++_callsInProgress;
    }
    tCallbacks.push_back(this);
    struct Done {
        WebServerCore& core;
        ~Done() {
            tCallbacks.pop_back();
            std::lock_guard lock(core._serverMutex);
            --core._callsInProgress;
            core._callsEnded.notify_all();
        }
    } done{*this};
    work(*server);
    return true;
}

void WebServerCore::notifyDelegate(std::function<void(WebServerDelegate&, WebServer&)> work) {
    std::weak_ptr<WebServerCore> weak = weak_from_this();
    platform::DispatchQueue::main().async([weak, work = std::move(work)] {
        auto core = weak.lock();
        if (!core) return;
        core->withServer([&](WebServer& server) {
            if (auto* delegate = core->_delegate.load()) work(*delegate, server);
        });
    });
}

// --- Connections ------------------------------------------------------------------------------

void WebServerCore::setLimits(const WebServerConnectionLimits& limits) {
    std::lock_guard lock(_mutex);
    _limits = limits;
}

WebServerConnectionLimits WebServerCore::limits() const {
    std::lock_guard lock(_mutex);
    return _limits;
}

std::size_t WebServerCore::activeConnectionCount() const {
    std::lock_guard lock(_mutex);
    return static_cast<std::size_t>(_activeConnections);
}

std::vector<std::shared_ptr<WebServerConnection>> WebServerCore::openConnections() const {
    std::vector<std::shared_ptr<WebServerConnection>> open;
    std::lock_guard lock(_mutex);
    for (const auto& weak : _connections) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    return open;
}

void WebServerCore::_registerConnection(const std::shared_ptr<WebServerConnection>& connection) {
    // Forget the connections that ended, then keep this one (oldest first).
    // The whole list is swept only once it has doubled since the last sweep,
    // so each connection costs a constant share of sweeping however many
    // stay open meanwhile (idle clients by the thousand).
    if (_connections.size() >= _connectionsSweepSize) {
        _connections.remove_if([](const std::weak_ptr<WebServerConnection>& entry) { return entry.expired(); });
        _connectionsSweepSize = std::max<std::size_t>(64, 2 * _connections.size());
    }
    _connections.push_back(connection);
}

std::size_t WebServerCore::_maximumConnections() const {
    if (_limits.maximumConnections != 0) return _limits.maximumConnections;
    struct rlimit limit {};
    std::size_t maximum = kDefaultMaximumConnections;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        maximum = limit.rlim_cur > kDescriptorReserve * 2 ? limit.rlim_cur - kDescriptorReserve : limit.rlim_cur / 2;
        maximum = std::min(maximum, kDefaultMaximumConnections);
    }
    return maximum;
}

std::shared_ptr<WebServerConnection> WebServerCore::_claimVictim() {
    // At the limit the connection that has waited longest for its head
    // gives way: idle or slow clients cannot lock out a working one.
    for (auto& weak : _connections) {
        auto connection = weak.lock();
        // Claimed here, so the next accepted connection picks another one
        // while this one is still going.
        if (connection && connection->claimForEviction()) {
            ++_evictingConnections;
            return connection;
        }
    }
    return nullptr;
}

bool WebServerCore::makeRoomForConnection() {
    std::shared_ptr<WebServerConnection> victim;
    {
        std::lock_guard lock(_mutex);
        // Far below any descriptor limit there is nothing to look up.
        if (_limits.maximumConnections == 0 &&
            static_cast<std::size_t>(_activeConnections + _reservedConnections) < kDescriptorReserve) {
            ++_reservedConnections;
            return true;
        }
        // Several threads accept at once: a slot is taken here, under the
        // lock, and handed to the connection when it starts. Connections
        // already asked to give way count as gone.
        const long open = _activeConnections + _reservedConnections - _evictingConnections;
        if (open < 0 || static_cast<std::size_t>(open) < _maximumConnections()) {
            ++_reservedConnections;
            return true;
        }
        // Every connection may be working, or the idle ones may be accepted
        // but not started yet: the newcomer then waits for one to give way.
        victim = _claimVictim();
        if (!victim) return false;
        ++_reservedConnections;
    }
    victim->evict();
    return true;
}

void WebServerCore::evictionDeclined(WebServerConnection& connection) {
    std::shared_ptr<WebServerConnection> victim;
    {
        std::lock_guard lock(_mutex);
        if (!connection.releaseEvictionClaim()) return;
        --_evictingConnections;
        const long open = _activeConnections + _reservedConnections - _evictingConnections;
        if (open <= 0 || static_cast<std::size_t>(open) <= _maximumConnections()) return;
        victim = _claimVictim();
    }
    if (victim) victim->evict();
}

void WebServerCore::wakeWhenRoomMayBeMade(std::function<void()> wake) {
    std::lock_guard lock(_mutex);
    _roomWaiters.push_back(std::move(wake));
}

std::vector<std::function<void()>> WebServerCore::_takeRoomWaiters() {
    std::vector<std::function<void()>> waiters;
    waiters.swap(_roomWaiters);
    return waiters;
}

void WebServerCore::releaseReservation() {
    std::lock_guard lock(_mutex);
    if (_reservedConnections > 0) --_reservedConnections;
}

// --- Connected and disconnected notices ------------------------------------------------

void WebServerCore::setAccepting(bool accepting, double disconnectDelay) {
    std::lock_guard lock(_mutex);
    _accepting = accepting;
    _disconnectDelay = disconnectDelay;
}

void WebServerCore::willStartConnection(WebServerConnection& connection) {
    std::vector<std::function<void()>> waiters;
    std::unique_lock lock(_mutex);
    // A newcomer waiting for room may have this one give way.
    if (!_roomWaiters.empty()) waiters = _takeRoomWaiters();
    // Kept for eviction under the same lock as the count, so that a
    // connection costs the threads one turn at the lock less.
    _registerConnection(connection.shared_from_this());
    if (_reservedConnections > 0) --_reservedConnections;
    if (_activeConnections == 0 && _delegate.load()) {
        std::weak_ptr<WebServerCore> weak = weak_from_this();
        platform::DispatchQueue::main().async([weak] {
            auto core = weak.lock();
            if (!core) return;
            core->_cancelDisconnectTimer();
            if (!core->_connected) core->_didConnect();
        });
    }
    ++_activeConnections;
    lock.unlock();
    for (auto& wake : waiters) wake();
}

void WebServerCore::didEndConnection(WebServerConnection& connection) {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(_mutex);
        if (connection.releaseEvictionClaim()) --_evictingConnections;
        --_activeConnections;
        // A newcomer waiting for room has some now.
        if (!_roomWaiters.empty()) waiters = _takeRoomWaiters();
        if (_activeConnections == 0 && _delegate.load()) _scheduleDisconnectedNotice();
    }
    for (auto& wake : waiters) wake();
}

void WebServerCore::_scheduleDisconnectedNotice() {
    std::weak_ptr<WebServerCore> weak = weak_from_this();
    const bool running = _accepting;
    const double delay = _disconnectDelay;
    platform::DispatchQueue::main().async([weak, running, delay] {
        auto core = weak.lock();
        if (!core) return;
        if (delay <= 0 || !running) {
            core->_didDisconnect();
            return;
        }
        const std::uint64_t generation = ++core->_disconnectTimerGeneration;
        core->_disconnectTimerPending = true;
        platform::DispatchQueue::main().after(
            std::chrono::duration_cast<platform::DispatchQueue::Duration>(std::chrono::duration<double>(delay)),
            [weak, generation] {
                auto core = weak.lock();
                if (!core || generation != core->_disconnectTimerGeneration) return;
                core->_disconnectTimerPending = false;
                core->_didDisconnect();
            });
    });
}

void WebServerCore::serverDidStop() {
    std::weak_ptr<WebServerCore> weak = weak_from_this();
    platform::DispatchQueue::main().async([weak] {
        auto core = weak.lock();
        if (core && core->_cancelDisconnectTimer()) core->_didDisconnect();
    });
}

bool WebServerCore::_cancelDisconnectTimer() {
    if (!_disconnectTimerPending) return false;
    _disconnectTimerPending = false;
    ++_disconnectTimerGeneration;  // the pending timer finds itself outdated
    return true;
}

void WebServerCore::_didConnect() {
    _connected = true;
    withServer([this](WebServer& server) {
        if (auto* delegate = _delegate.load()) delegate->webServerDidConnect(server);
    });
}

void WebServerCore::_didDisconnect() {
    _connected = false;
    withServer([this](WebServer& server) {
        if (auto* delegate = _delegate.load()) delegate->webServerDidDisconnect(server);
    });
}
