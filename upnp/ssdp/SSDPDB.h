#pragma once
// The SSDP device cache: one record per USN heard on the network (root device,
// device or service), refreshed by announcements and search responses, removed
// by byebye or when its max-age has run out (UPnP Device Architecture 1.1, 1.2).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "upnp/ssdp/ObserverList.h"

namespace upnp {

struct SSDPDBDevice {
    bool isdevice = false;
    bool isroot = false;
    bool isservice = false;
    std::string uuid;                // with its "uuid:" prefix
    std::string urn;                 // from "urn" to the end of the USN; empty for a root
    std::string usn;                 // the whole USN, the record's key
    std::string type;                // device or service type, or "upnp:rootdevice"
    std::string version;             // empty for a root
    std::string host;                // HOST header, empty when absent
    std::string location;            // LOCATION header
    std::uint32_t ip = 0;            // sender's IPv4 address, network byte order
    std::uint16_t port = 0;          // sender's UDP port
    std::uint32_t cacheControl = 0;  // max-age in seconds
    // Monotonic seconds (see SSDPDB::Now) at the last refresh; a wall clock
    // step must neither expire nor immortalise a record.
    std::int64_t lastUpdate = 0;
    // Monotonic seconds at the last message sent from `ip` itself (records
    // are refreshed by their UUID from any address).
    std::int64_t heardFromOwnAddress = 0;
};

struct SSDPDBMessage {
    int type = 0;  // 1: root/device added or records removed; 2: service added
};

class SSDPDBObserver {
public:
    virtual ~SSDPDBObserver() = default;
    virtual int SSDPDBChanged(SSDPDBMessage message) = 0;
};

class SSDPDB {
public:
    // Records that strangers on the network may create; far beyond any home
    // network, small enough that a flood of forged USNs cannot exhaust memory.
    static constexpr std::size_t kDefaultCapacity = 4096;

    SSDPDB();
    ~SSDPDB();  // stops and joins the expiry thread
    SSDPDB(const SSDPDB&) = delete;
    SSDPDB& operator=(const SSDPDB&) = delete;

    int Start();  // starts the expiry thread; 0 on success, -9 when running
    int Stop();   // wakes and joins the expiry thread

    void Lock();
    void Unlock();

    // Appends a record keyed by usn; the caller fills it while holding the lock.
    // nullptr when the cache is full.
    SSDPDBDevice* AddDevice(std::string_view usn);
    SSDPDBDevice* FindDevice(std::string_view usn);  // caller holds the lock
    int UpdateCacheControl(std::string_view uuid, std::uint32_t maxAge);
    int DeleteDevicesByUUID(std::string_view uuid);
    int DeleteDevice(std::string_view usn);
    int RemoveAllDevices();
    std::vector<SSDPDBDevice*> GetDevices();  // caller holds the lock while using them

    int AddObserver(SSDPDBObserver* observer);
    int RemoveObserver(SSDPDBObserver* observer);
    int NotifyObservers(int type);

    // One expiry pass: removes every record whose max-age has run out and
    // notifies once when any went. Returns the number removed.
    int ExpireRecords();

    // Monotonic seconds used for lastUpdate and expiry.
    std::int64_t Now() const;

    // Tests control time, the expiry period and the capacity.
    void SetClockForTesting(std::function<std::int64_t()> clock);
    void SetExpiryInterval(std::chrono::milliseconds interval);
    void SetCapacity(std::size_t capacity);

private:
    // `running` is the flag of this loop's start, read under mLoopMutex.
    void CacheControlLoop(const bool& running);
    int DeleteWhere(const std::function<bool(const SSDPDBDevice&)>& match);

    // Guards the record list; recursive because the message processing holds it
    // across FindDevice/AddDevice/UpdateCacheControl.
    std::recursive_mutex mMutex;
    std::vector<std::unique_ptr<SSDPDBDevice>> mDevices;
    std::size_t mCapacity = kDefaultCapacity;
    std::function<std::int64_t()> mClock;  // guarded by mMutex

    ObserverList<SSDPDBObserver> mObservers;

    // Guards the running flags of the expiry loops and the period.
    std::mutex mLoopMutex;
    std::condition_variable mLoopWake;
    std::shared_ptr<bool> mRunning;  // the flag of the current loop
    std::chrono::milliseconds mInterval{30000};
    std::thread mThread;
};

}  // namespace upnp
