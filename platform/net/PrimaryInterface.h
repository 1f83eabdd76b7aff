#pragma once
// The host's primary network interface: the interface of the IPv4 default
// route (lowest metric), which plays the part of the network configuration
// store's "PrimaryInterface"; the addresses of an interface, from getifaddrs;
// and the address this host sends from towards another.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The name of the loopback interface on Linux.
inline constexpr const char* kLoopbackInterfaceName = "lo";

// The interface of the IPv4 default route in /proc/net/route, or nullopt when
// there is no default route or the table cannot be read.
std::optional<std::string> PrimaryInterfaceName();

// Parses the text of /proc/net/route (header line first) and returns the
// interface of the usable default route with the lowest metric.
std::optional<std::string> DefaultRouteInterfaceFromRouteTable(std::string_view table);

// The numeric address of the first entry of getifaddrs whose interface has the
// given name, is up, and has the family asked for (IPv6 or IPv4); nullopt when
// there is none or the list cannot be read.
std::optional<std::string> InterfaceAddress(const std::string& interfaceName, bool useIPv6);

// The numeric address of this host from which it reaches `host` (a numeric
// IPv4 or IPv6 address, an IPv6 one with its zone after "%", or a name, which
// is resolved): the source the routing table picks for it, as a connected UDP
// socket learns it (nothing is sent). Loopback only for a host that is this
// one; an IPv6 address without a zone. nullopt when no route leads there.
std::optional<std::string> SourceAddressTowards(const std::string& host);

}  // namespace platform
