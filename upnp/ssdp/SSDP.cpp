#include "upnp/ssdp/SSDP.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include "platform/core/ThreadName.h"

namespace upnp {

namespace {

constexpr const char* kGroup = "239.255.255.250";

void printNotExpected(int line) {
    std::printf("stat error, ret=%d, not excepted=%d, errno=%d, line=%d, %s:%s\n", -1, -1, errno, line, __FILE__,
                "Start");
    std::fflush(stdout);
}

void printExpected(int result, int line) {
    std::printf("stat error, ret=%d, excepted=%d, errno=%d, line=%d, %s:%s\n", result, 0, errno, line, __FILE__,
                "Start");
    std::fflush(stdout);
}

void printLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int setInt(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace

SSDP::SSDP() : SSDP(Options{}) {}

SSDP::SSDP(Options options)
    : mOptions(std::move(options)), mDB(std::make_unique<SSDPDB>()), mParser(std::make_unique<SSDPParser>(mDB.get())) {
    // The cache's expiry runs from the engine's creation; a failure to start it
    // only means records never expire.
    mDB->Start();
}

SSDP::~SSDP() {
    Stop();
    mDB->Stop();
}

int SSDP::Start() {
    std::lock_guard<std::mutex> guard(mSocketMutex);
    if (mMulticastSocket || mUnicastSocket) return -9;

    in_addr interfaceAddress{};
    interfaceAddress.s_addr = htonl(INADDR_ANY);
    if (!mOptions.interfaceAddress.empty() &&
        inet_pton(AF_INET, mOptions.interfaceAddress.c_str(), &interfaceAddress) != 1) {
        errno = EINVAL;
        printNotExpected(__LINE__);
        return -1;
    }
    auto fail = [this](int result) {
        CloseSockets();
        return result;
    };
    auto nonBlocking = [](int fd) {
        const int flags = fcntl(fd, F_GETFL, 0);
        return flags == -1 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    };

    // Multicast socket: sends everything and receives the search responses.
    mMulticastSocket.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!mMulticastSocket) return printNotExpected(__LINE__), fail(-1);
    if (nonBlocking(mMulticastSocket.get()) == -1) return printNotExpected(__LINE__), fail(-1);
    int result;
    if ((result = setInt(mMulticastSocket.get(), SOL_SOCKET, SO_REUSEADDR, 1)) != 0)
        return printExpected(result, __LINE__), fail(result);
    if ((result = setInt(mMulticastSocket.get(), SOL_SOCKET, SO_REUSEPORT, 1)) != 0)
        return printExpected(result, __LINE__), fail(result);
    // Linux has no SO_NOSIGPIPE; datagram sends raise no SIGPIPE, and every
    // send passes MSG_NOSIGNAL besides.
    const unsigned char loop = 0;
    if (setsockopt(mMulticastSocket.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == -1)
        return printNotExpected(__LINE__), fail(-1);
    const unsigned char ttl = mTTL;
    if (setsockopt(mMulticastSocket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == -1)
        return printNotExpected(__LINE__), fail(-1);
    if (setInt(mMulticastSocket.get(), SOL_SOCKET, SO_SNDBUF, 5000) == -1) return printNotExpected(__LINE__), fail(-1);
    // The interface and the group are joined by JoinGroups below, now and
    // whenever the network changes: at start there may be no network yet.
    sockaddr_in multicastBind{};
    multicastBind.sin_family = AF_INET;
    multicastBind.sin_addr.s_addr = htonl(INADDR_ANY);
    multicastBind.sin_port = 0;
    result = bind(mMulticastSocket.get(), reinterpret_cast<sockaddr*>(&multicastBind), sizeof multicastBind);
    if (result != 0) {
        if (errno == EACCES || errno == EADDRINUSE) printLine("address in use");
        return printExpected(result, __LINE__), fail(result);
    }

    // Unicast socket: bound to the SSDP port, receives the group's NOTIFYs.
    mUnicastSocket.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!mUnicastSocket) return printNotExpected(__LINE__), fail(-1);
    if (nonBlocking(mUnicastSocket.get()) == -1) return printNotExpected(__LINE__), fail(-1);
    if ((result = setInt(mUnicastSocket.get(), SOL_SOCKET, SO_REUSEADDR, 1)) != 0)
        return printExpected(result, __LINE__), fail(result);
    if ((result = setInt(mUnicastSocket.get(), SOL_SOCKET, SO_REUSEPORT, 1)) != 0)
        return printExpected(result, __LINE__), fail(result);
    sockaddr_in unicastBind{};
    unicastBind.sin_family = AF_INET;
    unicastBind.sin_addr.s_addr = htonl(INADDR_ANY);
    unicastBind.sin_port = htons(mOptions.port);
    if ((result = bind(mUnicastSocket.get(), reinterpret_cast<sockaddr*>(&unicastBind), sizeof unicastBind)) != 0) {
        if (errno == EACCES || errno == EADDRINUSE) printLine("address in use");
        return printExpected(result, __LINE__), fail(result);
    }

    // Stop writes here to wake the read thread at once instead of within 5 s.
    mWakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mWakeFd) return printNotExpected(__LINE__), fail(-1);

    // The kernel tells of links, addresses and routes coming and going; each
    // change joins the group on what is up now and asks the network again.
    // Without it (no netlink here) discovery works on the network of the start.
    mNetlinkFd.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (mNetlinkFd) {
        sockaddr_nl groups{};
        groups.nl_family = AF_NETLINK;
        groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        if (bind(mNetlinkFd.get(), reinterpret_cast<sockaddr*>(&groups), sizeof groups) != 0) {
            mNetlinkFd.reset();
        }
    }
    if (JoinGroups() == 0) printLine("no multicast interface yet; waiting for the network");

    mRunning = true;
    // Each start has a flag of its own: a loop stopped from its own thread
    // (and not joined) still sees its flag cleared when a new start follows
    // at once, and never reads beside the new loop on reused descriptors.
    auto running = std::make_shared<std::atomic<bool>>(true);
    mLoopRunning = running;
    try {
        mThread = std::thread([this, m = mMulticastSocket.get(), u = mUnicastSocket.get(), w = mWakeFd.get(),
                               n = mNetlinkFd.get(), running] {
            platform::SetCurrentThreadName("ssdp-read");
            ReadLoop(m, u, w, n, *running);
        });
    } catch (const std::system_error& error) {
        mRunning = false;
        *running = false;
        CloseSockets();
        return error.code().value();
    }
    return 0;
}

int SSDP::Stop() {
    std::thread reader;
    {
        std::lock_guard<std::mutex> guard(mSocketMutex);
        mRunning = false;
        if (mLoopRunning) *mLoopRunning = false;
        reader = std::move(mThread);
        if (reader.joinable()) {
            const std::uint64_t one = 1;
            if (write(mWakeFd.get(), &one, sizeof one) < 0) {
                // The loop still sees the flag within its 5-second wait.
            }
        }
    }
    // Joined without the socket lock: an observer on the read thread may be
    // sending a search right now.
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id())
            reader.detach();  // stopped from the read thread itself: it ends after this pass
        else
            reader.join();
    }
    // Closed only once the reader is gone, so it never polls a reused descriptor.
    std::lock_guard<std::mutex> guard(mSocketMutex);
    if (!mThread.joinable()) CloseSockets();
    return 0;
}

void SSDP::CloseSockets() {
    for (auto* fd : {&mMulticastSocket, &mUnicastSocket, &mWakeFd, &mNetlinkFd}) fd->reset();
}

int SSDP::JoinGroups() {
    // With mSocketMutex held (or before the read thread runs).
    std::vector<in_addr> interfaces;
    if (!mOptions.interfaceAddress.empty()) {
        in_addr address{};
        inet_pton(AF_INET, mOptions.interfaceAddress.c_str(), &address);
        interfaces.push_back(address);
    } else {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
                if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
                const unsigned flags = entry->ifa_flags;
                if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
                interfaces.push_back(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr);
            }
            freeifaddrs(list);
        }
    }
    int joined = 0;
    for (const in_addr& address : interfaces) {
        ip_mreq membership{};
        inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
        membership.imr_interface = address;
        bool member = true;
        for (int fd : {mMulticastSocket.get(), mUnicastSocket.get()}) {
            // Joined already (EADDRINUSE) counts as joined.
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == -1 &&
                errno != EADDRINUSE)
                member = false;
        }
        joined += member;
    }
    // Searches leave by the chosen interface, or by the route for the group.
    if (!mOptions.interfaceAddress.empty() && !interfaces.empty())
        (void)setsockopt(mMulticastSocket.get(), IPPROTO_IP, IP_MULTICAST_IF, &interfaces.front(), sizeof(in_addr));
    return joined;
}

void SSDP::NetworkChanged(int netlinkSocket) {
    // Only that something changed matters; the messages are drained.
    char buffer[8192];
    while (recv(netlinkSocket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
    std::string search;
    {
        std::lock_guard<std::mutex> guard(mSocketMutex);
        if (!mMulticastSocket) return;
        JoinGroups();
        search = mLastSearch;
    }
    // Devices that announced themselves while we could not hear are asked again.
    if (!search.empty()) SendText(search);
}

std::string SSDP::SearchText(std::string_view target) const {
    std::lock_guard<std::mutex> guard(mTextMutex);
    std::string text = "M-SEARCH * HTTP/1.1\r\n";
    text += "Mx: " + std::to_string(5) + "\r\n";
    text += "St: ";
    text += target;
    text += "\r\n";
    text += "Man: \"ssdp:discover\"\r\n";
    text += "User-Agent: UPnP/1.1 " + mOS + " " + mProduct + "\r\n";
    text += "Connection: close\r\n";
    text += "Host: 239.255.255.250:1900\r\n\r\n";
    return text;
}

std::string SSDP::AliveText() const {
    std::lock_guard<std::mutex> guard(mTextMutex);
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=100\r\nNT: "
           "upnp:rootdevice\r\nNTS: ssdp:alive\r\nSERVER: " +
           mOS + "/14.0.0, " + mProduct + ", UPnP/1.1\r\nX-User-Agent: maltoby\r\n\r\n";
}

std::string SSDP::ByeByeText() const {
    std::lock_guard<std::mutex> guard(mTextMutex);
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=100\r\nNT: "
           "upnp:rootdevice\r\nNTS: ssdp:byebye\r\nSERVER: " +
           mOS + ", " + mProduct + ", UPnP/1.1\r\nX-User-Agent: maltoby\r\n\r\n";
}

int SSDP::SendText(const std::string& text) {
    std::lock_guard<std::mutex> guard(mSocketMutex);
    if (!mMulticastSocket) {
        printLine("invalid socket");
        return 0;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(mOptions.port);
    inet_pton(AF_INET, kGroup, &destination.sin_addr);
    // The result is not examined: discovery is best effort and repeated.
    (void)sendto(mMulticastSocket.get(), text.data(), text.size(), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    return 0;
}

int SSDP::Search(std::string_view target) {
    std::string text = SearchText(target);
    {
        std::lock_guard<std::mutex> guard(mSocketMutex);
        mLastSearch = text;
    }
    return SendText(text);
}
int SSDP::SearchAll() { return Search("ssdp:all"); }
int SSDP::SearchForMediaServer() { return Search("urn:schemas-upnp-org:device:MediaServer:1"); }
int SSDP::SearchForMediaRenderer() { return Search("urn:schemas-upnp-org:device:MediaRenderer:1"); }
int SSDP::SearchForContentDirectory() { return Search("urn:schemas-upnp-org:service:ContentDirectory:1"); }
int SSDP::NotifyAlive() { return SendText(AliveText()); }
int SSDP::NotifyByeBye() { return SendText(ByeByeText()); }

void SSDP::SetOS(const char* os) {
    if (!os) return;
    std::lock_guard<std::mutex> guard(mTextMutex);
    mOS = os;
}

void SSDP::SetProduct(const char* product) {
    if (!product) return;
    std::lock_guard<std::mutex> guard(mTextMutex);
    mProduct = product;
}

int SSDP::AddObserver(SSDPObserver* observer) {
    mObservers.Add(observer);
    return 0;
}

int SSDP::RemoveObserver(SSDPObserver* observer) {
    mObservers.Remove(observer);
    return 0;
}

int SSDP::IncomingMessage(const sockaddr_in* sender, const char* data, std::size_t length) {
    std::lock_guard<std::mutex> parserGuard(mParserMutex);
    mParser->ReInit();
    mParser->Parse(sender, data, length);
    mObservers.ForEach([this](SSDPObserver* observer) { observer->MessageReceived(mParser.get()); });
    return 0;
}

int SSDP::ReadLoop(int multicastSocket, int unicastSocket, int wakeFd, int netlinkSocket,
                   const std::atomic<bool>& running) {
    char buffer[4096];
    while (running) {
        pollfd fds[4] = {
            {multicastSocket, POLLIN, 0}, {unicastSocket, POLLIN, 0}, {wakeFd, POLLIN, 0}, {netlinkSocket, POLLIN, 0}};
        // No time-out: stopping writes to the wake descriptor, and network
        // changes come as notices, so an idle network costs no wake-ups.
        const int ready = poll(fds, netlinkSocket == -1 ? 3 : 4, -1);
        if (ready == -1) {
            if (errno == EINTR) continue;  // a signal is no reason to stop discovery
            printLine("Socket error!");
            return -1;
        }
        if (ready == 0) continue;
        if (netlinkSocket != -1 && (fds[3].revents & POLLIN) && running) NetworkChanged(netlinkSocket);
        const char* names[2] = {"Error on Multicast socket, continue", "Error on Unicast socket, continue"};
        for (int i = 0; i < 2 && running; ++i) {
            if (fds[i].revents & POLLNVAL) {
                printLine("Socket error!");
                return -1;
            }
            if (fds[i].revents & POLLERR) printLine(names[i]);
            if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            // A pending ICMP error is consumed by this receive, which then
            // fails; datagrams over 4096 bytes are cut.
            const ssize_t count = recvfrom(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (count > 0 && sender.sin_family == AF_INET)
                IncomingMessage(&sender, buffer, static_cast<std::size_t>(count));
        }
    }
    return 0;
}

SSDPSingleton::SSDPSingleton() : mSSDP(new SSDP()) {}

SSDPSingleton* SSDPSingleton::GetInstance() {
    // A function-local static is created once even when two threads race.
    static SSDPSingleton* instance = new SSDPSingleton();
    return instance;
}

}  // namespace upnp
