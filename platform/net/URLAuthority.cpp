#include "platform/net/URLAuthority.h"

namespace platform {

std::string URLHost(std::string_view host) {
    // Only an IPv6 literal holds a colon; names and IPv4 addresses never do.
    if (host.find(':') == std::string_view::npos || host.front() == '[') return std::string(host);
    std::string text = "[";
    const std::size_t zone = host.find('%');
    text.append(host.substr(0, zone));
    if (zone != std::string_view::npos) text.append("%25").append(host.substr(zone + 1));
    text += ']';
    return text;
}

std::string URLAuthority(std::string_view host, std::uint16_t port) {
    return URLHost(host) + ":" + std::to_string(port);
}

}  // namespace platform
