#pragma once
// DNS service discovery (DNS-SD over multicast DNS, RFC 6762/6763) through the
// Avahi daemon: one service to register under a name, type, domain and port,
// or to resolve to its target host. Results are handed to the callback on the
// queue given to registerService()/resolve(). Without a running daemon the
// callback reports the failure; nothing else is affected.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class NetService {
public:
    // The error domain of every failure reported here (the network-services
    // domain); the code is Avahi's error code, or kTimeoutError.
    static constexpr int kNetServicesErrorDomain = 10;
    static constexpr int kTimeoutError = -72007;

    struct Error {
        int code = 0;
        int domain = kNetServicesErrorDomain;
    };
    // nullopt on success.
    using Callback = std::function<void(std::optional<Error>)>;

    // nullptr when the type is empty or the name is not valid UTF-8 of at
    // most 63 bytes (a DNS label).
    static std::unique_ptr<NetService> create(std::string domain, std::string type, std::string name,
                                              std::uint16_t port);
    ~NetService();  // cancels, withdraws a registration, joins the Avahi thread
    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;

    // Announces the service; the callback is told once it is established or
    // has failed. On a name collision the next alternative name is tried.
    void registerService(DispatchQueue& queue, Callback callback);
    // Looks up the service's target host; the callback is told once it is
    // found, has failed, or the time-out passed (kTimeoutError).
    void resolve(double timeoutSeconds, DispatchQueue& queue, Callback callback);
    // Stops a registration or resolution in progress; no callback follows.
    void cancel();

    std::string domain() const;
    std::string type() const;
    std::string name() const;  // after a collision, the name in use
    std::uint16_t port() const;
    // The resolved host name with its trailing dot ("host.local."), or empty.
    std::string targetHost() const;

private:
    struct State;
    explicit NetService(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

}  // namespace platform
