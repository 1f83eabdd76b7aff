#include "upnp/UPnPDB.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/core/Log.h"
#include "platform/core/ThreadName.h"

namespace upnp {

struct UPnPDB::Operation {
    std::shared_ptr<BasicUPnPDevice> device;
    std::uint64_t generation = 0;
    std::atomic<bool> cancelled{false};
};

namespace {
// Whether the device was made from this record: the same USN at the same
// LOCATION. A device that restarts on a new port keeps its USN; its old
// description points at a dead address, so it is described anew.
bool describes(const BasicUPnPDevice& device, const SSDPDBDevice_ObjC& record) {
    return device.usn() == record.usn() && device.xmlLocation() == record.location();
}
}  // namespace

std::shared_ptr<UPnPDB> UPnPDB::initWithSSDP(SSDPDB_ObjC* ssdp, DeviceMaker deviceMaker,
                                             std::size_t descriptionWorkers) {
    if (!ssdp || !deviceMaker) return nullptr;
    std::shared_ptr<UPnPDB> db(new UPnPDB(ssdp, std::move(deviceMaker)));
    db->start(std::max<std::size_t>(descriptionWorkers, 1));
    return db;
}

UPnPDB::UPnPDB(SSDPDB_ObjC* ssdp, DeviceMaker deviceMaker) : mSSDP(ssdp), mDeviceMaker(std::move(deviceMaker)) {}

UPnPDB::~UPnPDB() { stop(); }

void UPnPDB::start(std::size_t descriptionWorkers) {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    mSSDP->addObserver(this);
    mRegistered = true;
    mHTTPThread = std::thread([this] {
        platform::SetCurrentThreadName("upnp-db");
        httpThread();
    });
    for (std::size_t n = 0; n < descriptionWorkers; ++n)
        mWorkers.emplace_back([this] {
            platform::SetCurrentThreadName("upnp-db-fetch");
            workerThread();
        });
}

void UPnPDB::stop() {
    std::lock_guard<std::mutex> lifecycle(mLifecycleMutex);
    if (mRegistered) {
        mSSDP->removeObserver(this);
        // The face calls SSDPDBUpdated under its lock: once we hold it, a
        // call that picked us up before the removal has ended.
        mSSDP->lock();
        mSSDP->unlock();
        mRegistered = false;
    }
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        mStopping = true;
        for (auto& operation : mXmlLoadingQueue) operation->cancelled = true;
        for (auto& operation : mRunning) operation->cancelled = true;
        mXmlLoadingQueue.clear();
    }
    mQueueChanged.notify_all();
    if (mHTTPThread.joinable()) mHTTPThread.join();
    for (auto& worker : mWorkers)
        if (worker.joinable()) worker.join();
    mWorkers.clear();
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        mReadyForDescription.clear();
    }
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mRootDevices.clear();
}

void UPnPDB::lock() { mMutex.lock(); }

void UPnPDB::unlock() { mMutex.unlock(); }

void UPnPDB::notifyWillUpdate() {
    mObservers.forEach([this](const std::shared_ptr<UPnPDBObserver>& observer) { observer->UPnPDBWillUpdate(this); });
}

void UPnPDB::notifyUpdated() {
    mObservers.forEach([this](const std::shared_ptr<UPnPDBObserver>& observer) { observer->UPnPDBUpdated(this); });
}

std::size_t UPnPDB::addObserver(const std::weak_ptr<UPnPDBObserver>& observer) { return mObservers.addOnce(observer); }

std::size_t UPnPDB::removeObserver(const UPnPDBObserver* observer) { return mObservers.remove(observer); }

void UPnPDB::registerDeviceObserver(const std::shared_ptr<BasicUPnPDevice>& device) {
    addObserver(std::static_pointer_cast<UPnPDBObserver>(device));
}

void UPnPDB::SSDPDBWillUpdate(SSDPDB_ObjC*) {
    // Nothing is held from here to SSDPDBUpdated: the reconciliation runs
    // later on the description thread, atomic under mMutex.
}

void UPnPDB::SSDPDBUpdated(SSDPDB_ObjC*) {
    // The face holds its lock around this call. The reconciliation takes our
    // list lock, and observers of a removal may take their own locks and wait
    // for threads that read the face (a device re-synchronising its services,
    // the casting bridge rebuilding its list); a caller holding lock() may
    // read the face too. So nothing of that happens here: the description
    // thread reconciles with the face's snapshot, with no lock held.
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        mReconcileWanted = true;
    }
    mQueueChanged.notify_all();
}

void UPnPDB::reconcile() {
    const auto snapshot = mSSDP->SSDPObjCDevices();
    Records toQueue;
    bool lost = false;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        for (const auto& device : mRootDevices) device->setIsFound(false);
        for (const auto& record : snapshot) {
            if (!record->isdevice() || record->isroot()) continue;
            const auto found = std::find_if(mRootDevices.begin(), mRootDevices.end(),
                                            [&](const auto& device) { return describes(*device, *record); });
            if (found != mRootDevices.end())
                (*found)->setIsFound(true);
            else
                toQueue.push_back(record);
        }
        for (const auto& device : mRootDevices) lost = lost || !device->isFound();
    }
    for (const auto& record : toQueue) addToDescriptionQueue(*record);
    if (lost) removeLostDevices();
}

UPnPDB::Devices UPnPDB::lostDevices() {
    // The face's lock alone, then ours: never the face's inside ours.
    const auto snapshot = mSSDP->SSDPObjCDevices();
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    Devices lost;
    for (const auto& device : mRootDevices) {
        const bool present = std::any_of(snapshot.begin(), snapshot.end(), [&](const auto& record) {
            return record->isdevice() && !record->isroot() && describes(*device, *record);
        });
        if (!present) lost.push_back(device);
    }
    return lost;
}

void UPnPDB::removeLostDevices() {
    if (lostDevices().empty()) return;
    notifyWillUpdate();
    // Asked again: a device announced anew while the observers ran stays.
    const Devices removed = lostDevices();
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        std::erase_if(mRootDevices, [&](const auto& device) {
            return std::find(removed.begin(), removed.end(), device) != removed.end();
        });
    }
    for (const auto& device : removed) removeObserver(device.get());
    notifyUpdated();
}

std::shared_ptr<BasicUPnPDevice> UPnPDB::addToDescriptionQueue(const SSDPDBDevice_ObjC& record) {
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        for (const auto& device : mReadyForDescription)
            if (describes(*device, record)) return device;
        if (mStopping) return nullptr;
    }
    // The factory runs with no lock held; a second reconciliation racing us
    // for the same record is settled below.
    auto made = mDeviceMaker(record);
    if (!made) return nullptr;
    std::lock_guard<std::mutex> guard(mQueueMutex);
    for (const auto& device : mReadyForDescription)
        if (describes(*device, record)) return device;
    mReadyForDescription.push_back(made);
    // Start its download now rather than at the next poll.
    mDescriptionWanted = true;
    mQueueChanged.notify_all();
    return made;
}

UPnPDB::Records UPnPDB::getSSDPServicesFor(const BasicUPnPDevice& device) {
    return getSSDPServicesForUUID(device.uuid());
}

UPnPDB::Records UPnPDB::getSSDPServicesForUUID(const std::string& uuid) {
    // Only the face's lock, inside its snapshot accessor: taking ours first
    // would invert the order of a reconciliation, which runs under the face's.
    Records services;
    for (const auto& record : mSSDP->SSDPObjCDevices())
        if (record->isservice() && record->uuid() == uuid) services.push_back(record);
    return services;
}

UPnPDB::Devices UPnPDB::rootDevices() const {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mRootDevices;
}

UPnPDB::Devices UPnPDB::readyForDescription() const {
    std::lock_guard<std::mutex> guard(mQueueMutex);
    return mReadyForDescription;
}

void UPnPDB::httpThread() {
    std::unique_lock<std::mutex> guard(mQueueMutex);
    while (!mStopping) {
        if (mReconcileWanted) {
            mReconcileWanted = false;
            guard.unlock();
            reconcile();
            guard.lock();
            continue;
        }
        // Read without mMutex, which ranks outside mQueueMutex; a clear that
        // races this pass cancels whatever it queues.
        const std::uint64_t generation = mGeneration.load();
        bool queued = false;
        for (const auto& device : mReadyForDescription) {
            if (device->isLoadingDescriptionXML()) continue;
            device->setIsLoadingDescriptionXML(true);
            auto operation = std::make_shared<Operation>();
            operation->device = device;
            operation->generation = generation;
            mXmlLoadingQueue.push_back(std::move(operation));
            queued = true;
        }
        if (queued) mQueueChanged.notify_all();
        // Every change that needs a pass wakes this thread: nothing to poll.
        mQueueChanged.wait(guard, [this] { return mStopping || mDescriptionWanted || mReconcileWanted; });
        mDescriptionWanted = false;
    }
}

void UPnPDB::workerThread() {
    std::unique_lock<std::mutex> guard(mQueueMutex);
    for (;;) {
        mQueueChanged.wait(guard, [this] { return mStopping || !mXmlLoadingQueue.empty(); });
        if (mStopping) return;
        auto operation = std::move(mXmlLoadingQueue.front());
        mXmlLoadingQueue.pop_front();
        mRunning.push_back(operation);
        guard.unlock();
        describe(operation);
        guard.lock();
        std::erase(mRunning, operation);
    }
}

void UPnPDB::describe(const std::shared_ptr<Operation>& operation) {
    const auto& device = operation->device;
    const auto result = device->loadDeviceDescriptionFromXML();
    if (operation->cancelled) return;
    if (result == 0) {
        notifyWillUpdate();
        bool appended = false;
        {
            std::lock_guard<std::recursive_mutex> guard(mMutex);
            // A clear while the description loaded made this download stale.
            const bool stale = operation->cancelled || operation->generation != mGeneration;
            const bool known = std::any_of(mRootDevices.begin(), mRootDevices.end(), [&](const auto& root) {
                return root->usn() == device->usn() && root->xmlLocation() == device->xmlLocation();
            });
            if (!stale && !known) {
                mRootDevices.push_back(device);
                appended = true;
            }
        }
        if (appended) registerDeviceObserver(device);
        notifyUpdated();
    }
    if (operation->cancelled) return;
    std::lock_guard<std::mutex> guard(mQueueMutex);
    std::erase(mReadyForDescription, device);
}

void UPnPDB::clearRootDevices() {
    platform::Log("UPnPDB:clearRootDevices");
    Devices cleared;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        ++mGeneration;
        {
            std::lock_guard<std::mutex> queue(mQueueMutex);
            mReadyForDescription.clear();
            for (auto& operation : mXmlLoadingQueue) operation->cancelled = true;
            for (auto& operation : mRunning) operation->cancelled = true;
            mXmlLoadingQueue.clear();
        }
        cleared.swap(mRootDevices);
    }
    for (const auto& device : cleared) removeObserver(device.get());
    notifyUpdated();
}

}  // namespace upnp
