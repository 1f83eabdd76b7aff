#pragma once
// The SSDP engine: two UDP sockets joined to 239.255.255.250:1900, M-SEARCH and
// NOTIFY senders, and a read thread that feeds every datagram to the parser,
// which keeps the device cache (UPnP Device Architecture 1.1, section 1).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "platform/core/FileDescriptor.h"
#include "upnp/ssdp/ObserverList.h"
#include "upnp/ssdp/SSDPDB.h"
#include "upnp/ssdp/SSDPParser.h"

namespace upnp {

class SSDPObserver {
public:
    virtual ~SSDPObserver() = default;
    virtual int MessageReceived(SSDPParser* parser) = 0;
};

class SSDP {
public:
    struct Options {
        // IPv4 address of the interface to join the group on and send from;
        // empty: any (the kernel follows the route for 224.0.0.0/4).
        std::string interfaceAddress;
        std::uint16_t port = 1900;
    };

    SSDP();
    explicit SSDP(Options options);
    virtual ~SSDP();  // stops the read thread and the cache's expiry thread
    SSDP(const SSDP&) = delete;
    SSDP& operator=(const SSDP&) = delete;

    // 0 started; -9 already started; -1 or the failed call's result otherwise.
    int Start();
    // Wakes and joins the read thread, then closes both sockets.
    int Stop();

    int Search(std::string_view target);
    int SearchAll();
    int SearchForMediaServer();
    int SearchForMediaRenderer();
    int SearchForContentDirectory();
    int NotifyAlive();
    int NotifyByeBye();

    void SetOS(const char* os);            // nullptr changes nothing
    void SetProduct(const char* product);  // nullptr changes nothing

    SSDPDB* GetDB() { return mDB.get(); }

    int AddObserver(SSDPObserver* observer);
    int RemoveObserver(SSDPObserver* observer);

    // Parses one datagram from `sender` into the cache and tells the observers.
    int IncomingMessage(const sockaddr_in* sender, const char* data, std::size_t length);

    // The texts as they would go out now (also what Search sends).
    std::string SearchText(std::string_view target) const;
    std::string AliveText() const;
    std::string ByeByeText() const;

private:
    int ReadLoop(int multicastSocket, int unicastSocket, int wakeFd, int netlinkSocket,
                 const std::atomic<bool>& running);
    // Joins the group on every IPv4 interface that is up and can multicast
    // (or on the chosen one); the number joined. With mSocketMutex held.
    int JoinGroups();
    // A link, address or route changed: join anew and repeat the last search.
    void NetworkChanged(int netlinkSocket);
    int SendText(const std::string& text);
    void CloseSockets();

    Options mOptions;
    // Guards the sockets against a Stop while a search sends on them.
    std::mutex mSocketMutex;
    platform::FileDescriptor mMulticastSocket;
    platform::FileDescriptor mUnicastSocket;
    platform::FileDescriptor mWakeFd;
    platform::FileDescriptor mNetlinkFd;  // the kernel's notices of network changes, or none
    std::string mLastSearch;              // guarded by mSocketMutex
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    // The running flag of the current read loop (guarded by mSocketMutex).
    std::shared_ptr<std::atomic<bool>> mLoopRunning;
    std::uint8_t mTTL = 2;

    // Guards the user-agent texts, set from the casting bridge's queue.
    mutable std::mutex mTextMutex;
    std::string mOS = "mac/1.0";
    std::string mProduct = "upnpcp/1.0";

    ObserverList<SSDPObserver> mObservers;

    std::unique_ptr<SSDPDB> mDB;
    // Guards the parser: one datagram at a time.
    std::mutex mParserMutex;
    std::unique_ptr<SSDPParser> mParser;
};

// The process's one engine, created on first use and never destroyed.
class SSDPSingleton {
public:
    static SSDPSingleton* GetInstance();
    SSDP* GetSSDP() { return mSSDP; }

private:
    SSDPSingleton();
    SSDP* mSSDP;
};

}  // namespace upnp
