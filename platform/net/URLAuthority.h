#pragma once
// A host and port as they stand in a URL or a Host field (RFC 3986 section
// 3.2.2): an IPv6 literal in brackets, so that its colons are not read as
// the port's.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The host as a URL writes it: an IPv6 literal in brackets, with the "%" of
// a zone (fe80::1%eth0) written "%25" (RFC 6874 section 2); a name or an IPv4
// address unchanged, and so is a literal already in brackets.
std::string URLHost(std::string_view host);

// URLHost(host) ":" port: "[::1]:8080", "192.168.1.2:8080".
std::string URLAuthority(std::string_view host, std::uint16_t port);

}  // namespace platform
