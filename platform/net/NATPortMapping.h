#pragma once
// A TCP port mapping on the network's gateway by NAT-PMP (RFC 6886), on
// libnatpmp. The request runs on a thread of its own; each reply is handed to
// the callback on the queue given at creation. The mapping is renewed at half
// its lifetime and removed again when the object goes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class NATPortMapping {
public:
    // error: 0 on success, else the negative libnatpmp code (for example -7
    // when the gateway does not speak NAT-PMP, -5 when nothing answers).
    struct Reply {
        int error = 0;
        std::string externalAddress;  // numeric IPv4 text; empty on error
        std::uint16_t externalPort = 0;
        std::uint32_t lifetime = 0;  // seconds granted
    };
    using Callback = std::function<void(const Reply&)>;

    // Asks for a TCP mapping of externalPort to internalPort (host order).
    // A lifetime of 0 asks for the recommended two hours (RFC 6886 section
    // 3.3; on the wire 0 would delete the mapping). Returns nullptr and sets
    // error to the libnatpmp code when the request cannot be made (no gateway,
    // no socket).
    static std::unique_ptr<NATPortMapping> create(std::uint16_t internalPort, std::uint16_t externalPort,
                                                  std::uint32_t lifetime, DispatchQueue& callbackQueue,
                                                  Callback callback, int* error);
    ~NATPortMapping();  // stops the thread, joins it, removes the mapping
    NATPortMapping(const NATPortMapping&) = delete;
    NATPortMapping& operator=(const NATPortMapping&) = delete;

    // Tests point the requests at a responder of their own (a numeric IPv4
    // address) instead of the default route's gateway; nullopt restores that.
    static void setGatewayForTesting(std::optional<std::string> gateway);

private:
    struct State;
    explicit NATPortMapping(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

}  // namespace platform
