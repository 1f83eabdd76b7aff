/*
 * Answers three questions about this host's networking from Linux sources, keeping no state
 * between calls. DefaultRouteInterfaceFromRouteTable scans the text of /proc/net/route, which
 * PrimaryInterfaceName reads whole, for up default routes and keeps the one with the lowest
 * metric. InterfaceAddress walks getifaddrs for an up entry of the named interface and asked-for
 * family. SourceAddressTowards resolves a host and lets the kernel choose a source address by
 * connecting a UDP socket to it.
 */
#include "platform/net/PrimaryInterface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/core/FileDescriptor.h"

namespace platform {
namespace {

constexpr unsigned kRouteFlagUp = 0x1;  // RTF_UP in <linux/route.h>

// Splits on runs of spaces and tabs and yields no empty fields: " a\t\tb " gives "a" and "b".
std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

template <class T>
bool ParseNumber(std::string_view text, int base, T& value) {
    // Succeeds only when the whole text is a number in that base; "12x", "" and an overflowing
    // value all fail.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::string> DefaultRouteInterfaceFromRouteTable(std::string_view table) {
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    // The first line holds column titles and is skipped whatever it contains.
    bool header = true;
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        // A last line without '\n' is taken whole; a trailing '\n' leaves nothing more to scan.
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        if (header) {  // column titles
            header = false;
            continue;
        }
        auto fields = SplitFields(line);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (fields.size() < 8) continue;
        unsigned long destination = 1, mask = 1, metric = 0;
        unsigned flags = 0;
        // A row with any unreadable column is skipped rather than guessed at.
        if (!ParseNumber(fields[1], 16, destination) || !ParseNumber(fields[3], 16, flags) ||
            !ParseNumber(fields[6], 10, metric) || !ParseNumber(fields[7], 16, mask)) {
            continue;
        }
        // A default route has destination and mask 0 and the Up flag set; every other row is
        // ignored.
        if (destination != 0 || mask != 0 || !(flags & kRouteFlagUp)) continue;
        // The strict comparison keeps the earlier row on equal metrics. Rows eth0 at metric 100
        // and wlan0 at 600 give eth0.
        if (!best || metric < bestMetric) {
            best = std::string(fields[0]);
            bestMetric = metric;
        }
    }
    return best;
}

std::optional<std::string> PrimaryInterfaceName() {
    std::ifstream file("/proc/net/route");
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return DefaultRouteInterfaceFromRouteTable(text.str());
}

std::optional<std::string> InterfaceAddress(const std::string& interfaceName, bool useIPv6) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> result;
    const int family = useIPv6 ? AF_INET6 : AF_INET;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        // Interfaces that are down are skipped even when the name matches.
        if (interfaceName != entry->ifa_name || !(entry->ifa_flags & IFF_UP)) continue;
        if (entry->ifa_addr->sa_family != family) continue;
        const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        char host[NI_MAXHOST];
        if (getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
            result = host;
        }
        // Stops at the first entry matching name, state and family, even when getnameinfo fails
        // there, which yields nullopt.
        break;
    }
    // Reached on every path once getifaddrs succeeded, so the list is always released.
    freeifaddrs(list);
    return result;
}

std::optional<std::string> SourceAddressTowards(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Any port will do: connecting a UDP socket only looks up the route.
    if (host.empty() || getaddrinfo(host.c_str(), "9", &hints, &found) != 0) return std::nullopt;
    // Frees the resolved list on each return below.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        const FileDescriptor socket(::socket(entry->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Connecting a UDP socket sends nothing; it fixes the route, whose source address
        // getsockname then reads.
        if (!socket || ::connect(socket.get(), entry->ai_addr, entry->ai_addrlen) != 0) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = local.ss_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr);
        if (inet_ntop(local.ss_family, address, text, sizeof text) == nullptr) continue;
        const std::string source(text);
        // Unspecified: the kernel had no address to send from.
        if (source == "0.0.0.0" || source == "::") continue;
        return source;
    }
    return std::nullopt;
}

}  // namespace platform
