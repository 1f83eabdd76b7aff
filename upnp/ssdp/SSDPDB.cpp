/*
 * Keeps the cache of discovered devices: records are owned by mDevices under a recursive mutex,
 * found by USN and refreshed by UUID. A thread started by Start deletes records whose last update
 * plus max-age has passed. Deletions change the list under the mutex and notify observers with
 * type 1 only after it is released. The expiry loop waits on a separate loop mutex, which Stop and
 * SetExpiryInterval signal to end or shorten its wait.
 */
#include "upnp/ssdp/SSDPDB.h"

#include <algorithm>
#include <cstdio>
#include "platform/core/ThreadName.h"

namespace upnp {

SSDPDB::SSDPDB() = default;

SSDPDB::~SSDPDB() { Stop(); }

int SSDPDB::Start() {
    std::lock_guard<std::mutex> guard(mLoopMutex);
    // A loop that was stopped and detached leaves mThread empty, so a new start after a self-stop
    // is allowed.
    if (mThread.joinable()) return -9;
    // Each start has a flag of its own: a loop stopped from its own thread
    // (by an observer of an expiry notice) is not joined, and must end even
    // when a new start follows before it has looked at its flag again.
    auto running = std::make_shared<bool>(true);
    mRunning = running;
    try {
        mThread = std::thread([this, running] {
            platform::SetCurrentThreadName("ssdp-expiry");
            CacheControlLoop(*running);
        });
    } catch (const std::system_error& error) {
        *running = false;
        return error.code().value();
    }
    return 0;
}

int SSDPDB::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(mLoopMutex);
        // The loop holds mLoopMutex except while expiring, so the flag cannot change between its
        // check and its wait and the notify below is not missed.
        if (mRunning) *mRunning = false;
        thread = std::move(mThread);
    }
    mLoopWake.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();  // an observer stopping the cache from an expiry notice
        else
            thread.join();
    }
    return 0;
}

void SSDPDB::Lock() { mMutex.lock(); }
void SSDPDB::Unlock() { mMutex.unlock(); }

SSDPDBDevice* SSDPDB::AddDevice(std::string_view usn) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // A full cache yields nullptr rather than a record. The pointer returned stays valid only
    // until that record is deleted or expires.
    if (mDevices.size() >= mCapacity) return nullptr;
    auto device = std::make_unique<SSDPDBDevice>();
    device->usn = std::string(usn);
    mDevices.push_back(std::move(device));
    return mDevices.back().get();
}

SSDPDBDevice* SSDPDB::FindDevice(std::string_view usn) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& device : mDevices)
        if (device->usn == usn) return device.get();
    return nullptr;
}

int SSDPDB::UpdateCacheControl(std::string_view uuid, std::uint32_t maxAge) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const std::int64_t now = Now();
    int changed = 0;
    for (auto& device : mDevices) {
        // Several records may share one UUID, and each is refreshed: maxAge 100 at Now() 5000
        // keeps each until 5100.
        if (device->uuid != uuid) continue;
        device->cacheControl = maxAge;
        device->lastUpdate = now;
        ++changed;
    }
    return changed;
}

int SSDPDB::DeleteWhere(const std::function<bool(const SSDPDBDevice&)>& match) {
    std::size_t removed;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        const auto before = mDevices.size();
        std::erase_if(mDevices, [&](const std::unique_ptr<SSDPDBDevice>& d) { return match(*d); });
        removed = before - mDevices.size();
    }
    // Observers are told after the mutex is released: the face and the device
    // database take their own locks, which rank outside this one.
    if (removed > 0) NotifyObservers(1);
    return static_cast<int>(removed);
}

int SSDPDB::DeleteDevicesByUUID(std::string_view uuid) {
    return DeleteWhere([uuid](const SSDPDBDevice& d) { return d.uuid == uuid; });
}

int SSDPDB::DeleteDevice(std::string_view usn) {
    return DeleteWhere([usn](const SSDPDBDevice& d) { return d.usn == usn; });
}

int SSDPDB::RemoveAllDevices() {
    std::printf("SSDPDB::RemoveAllDevices\n");
    std::fflush(stdout);
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mDevices.clear();
    }
    // Observers are told even if the cache was already empty, unlike the other deletion paths.
    NotifyObservers(1);
    return 0;
}

// Pointers, not copies: holding Lock while using them keeps ExpireRecords, which needs the same
// mutex, from deleting them meanwhile.
std::vector<SSDPDBDevice*> SSDPDB::GetDevices() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    std::vector<SSDPDBDevice*> list;
    list.reserve(mDevices.size());
    for (auto& device : mDevices) list.push_back(device.get());
    return list;
}

int SSDPDB::AddObserver(SSDPDBObserver* observer) {
    mObservers.Add(observer);
    return 0;
}

int SSDPDB::RemoveObserver(SSDPDBObserver* observer) {
    mObservers.Remove(observer);
    return 0;
}

int SSDPDB::NotifyObservers(int type) {
    mObservers.ForEach([type](SSDPDBObserver* observer) { observer->SSDPDBChanged(SSDPDBMessage{type}); });
    return 0;
}

int SSDPDB::ExpireRecords() {
    std::size_t removed;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        const std::int64_t now = Now();
        const auto before = mDevices.size();
        std::erase_if(mDevices, [now](const std::unique_ptr<SSDPDBDevice>& d) {
            // A record goes once its age reaches its max-age: lastUpdate 1000 with cacheControl
            // 100 is removed when Now() is 1100.
            return d->lastUpdate + static_cast<std::int64_t>(d->cacheControl) <= now;
        });
        removed = before - mDevices.size();
    }
    if (removed > 0) NotifyObservers(1);
    return static_cast<int>(removed);
}

std::int64_t SSDPDB::Now() const {
    // mClock is set only by tests, before any record exists.
    if (mClock) return mClock();
    // Whole seconds of a steady clock, so changes of the wall clock neither expire nor keep
    // records.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SSDPDB::SetClockForTesting(std::function<std::int64_t()> clock) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mClock = std::move(clock);
}

void SSDPDB::SetExpiryInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard<std::mutex> guard(mLoopMutex);
        mInterval = interval;
    }
    mLoopWake.notify_all();
}

// A capacity below the current count deletes nothing; AddDevice simply refuses until records go.
void SSDPDB::SetCapacity(std::size_t capacity) {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mCapacity = capacity;
}

void SSDPDB::CacheControlLoop(const bool& running) {
    std::unique_lock<std::mutex> lock(mLoopMutex);
    while (running) {
        auto deadline = std::chrono::steady_clock::now() + mInterval;
        // A shorter period set meanwhile takes effect at once.
        while (running && std::chrono::steady_clock::now() < deadline) {
            if (mLoopWake.wait_until(lock, deadline) == std::cv_status::no_timeout)
                deadline = std::min(deadline, std::chrono::steady_clock::now() + mInterval);
        }
        if (!running) break;
        // Released during expiry so that an observer notified on this thread can call Stop, which
        // takes mLoopMutex, without deadlocking.
        lock.unlock();
        ExpireRecords();
        lock.lock();
    }
}

}  // namespace upnp
