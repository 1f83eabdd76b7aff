#pragma once
// The device database: turns the SSDP cache (through its face) into a list of
// described root devices. Every change of the SSDP cache reconciles the list
// with the cache's snapshot and queues devices not yet known for a description
// download; a description thread hands each queued device to a small pool of
// workers, and a device whose description loaded joins rootDevices. Observers
// hear before and after every change of the list.
//
// Locks, outermost first: mMutex (the lists; lock() hands it to callers),
// then the SSDP face's lock, then mQueueMutex (readyForDescription, the work
// queue and the wake-up flags); the observer list's lock is taken alone. This object
// itself never takes the face's lock while holding one of its own, and holds
// none of its locks, nor the face's, while an observer runs or while a
// description is fetched: an observer (a device re-synchronising its
// services, the casting bridge rebuilding its list) may read the database and
// the face from any thread, and may wait for threads that do. The face calls
// SSDPDBUpdated with its lock held, so that call only wakes the description
// thread, which reconciles with the face's snapshot, removes the devices
// whose record is gone and tells the observers (additions are told from the
// description workers).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/UPnPDBObserver.h"
#include "upnp/UPnPServiceRecordSource.h"
#include "upnp/ssdp/SSDPDB_ObjC.h"
#include "upnp/WeakObserverList.h"

namespace upnp {

class UPnPDB : public UPnPServiceRecordSource,
               public SSDPDB_ObjC_Observer,
               public std::enable_shared_from_this<UPnPDB> {
public:
    using Devices = std::vector<std::shared_ptr<BasicUPnPDevice>>;
    using Records = std::vector<std::shared_ptr<const SSDPDBDevice_ObjC>>;
    // Makes the device object for an SSDP device record (the manager passes
    // its DeviceFactory); none refuses the record.
    using DeviceMaker = std::function<std::shared_ptr<BasicUPnPDevice>(const SSDPDBDevice_ObjC&)>;

    // Registers with the face and starts the description thread. The face
    // must outlive the database (or the database be stopped first).
    static std::shared_ptr<UPnPDB> initWithSSDP(SSDPDB_ObjC* ssdp, DeviceMaker deviceMaker,
                                                std::size_t descriptionWorkers = 4);
    // Stops and joins everything (see stop()).
    ~UPnPDB() override;
    UPnPDB(const UPnPDB&) = delete;
    UPnPDB& operator=(const UPnPDB&) = delete;

    // Unregisters from the face, cancels the queued downloads and joins the
    // description thread and its workers (a download in progress is waited
    // for, up to its own time-out). Idempotent.
    void stop();

    // Hold and release the database's list lock, for a caller that wants
    // several reads to agree. Observers are never called while it is held by
    // the database itself.
    void lock();
    void unlock();

    // Empties rootDevices and the download queue; downloads in progress add
    // nothing when they finish. Observers get UPnPDBUpdated alone.
    void clearRootDevices();

    // Observers are held weakly, once each (a second registration of the same
    // observer changes nothing); expired ones are dropped when next seen.
    // Return the number of observers after the change.
    std::size_t addObserver(const std::weak_ptr<UPnPDBObserver>& observer);
    std::size_t removeObserver(const UPnPDBObserver* observer);

    // SSDPDB_ObjC_Observer: a change of the SSDP cache, reconciled on the
    // description thread.
    void SSDPDBWillUpdate(SSDPDB_ObjC* sender) override;
    void SSDPDBUpdated(SSDPDB_ObjC* sender) override;

    // The device waiting for (or in the middle of) its download under the
    // record's usn, made and queued when there is none; none when the device
    // maker refuses the record.
    std::shared_ptr<BasicUPnPDevice> addToDescriptionQueue(const SSDPDBDevice_ObjC& record);

    // Service records of the face's current snapshot with the device's (or
    // the given) uuid, in snapshot order.
    Records getSSDPServicesFor(const BasicUPnPDevice& device);
    Records getSSDPServicesForUUID(const std::string& uuid) override;

    // A snapshot of the described root devices, in the order their
    // descriptions finished loading.
    Devices rootDevices() const;
    // A snapshot of the devices waiting for or in a description download.
    Devices readyForDescription() const;

private:
    struct Operation;

    UPnPDB(SSDPDB_ObjC* ssdp, DeviceMaker deviceMaker);
    void start(std::size_t descriptionWorkers);
    void httpThread();
    void workerThread();
    void describe(const std::shared_ptr<Operation>& operation);
    void notifyWillUpdate();
    void notifyUpdated();
    void registerDeviceObserver(const std::shared_ptr<BasicUPnPDevice>& device);
    // Marks the devices found in the face's snapshot, queues the new ones and
    // removes the lost ones.
    void reconcile();
    // Root devices without a device record in the face's snapshot.
    Devices lostDevices();
    void removeLostDevices();

    SSDPDB_ObjC* const mSSDP;
    const DeviceMaker mDeviceMaker;

    // Guards rootDevices and changes of mGeneration (recursive: lock()/unlock()
    // callers may read through the database while they hold it).
    mutable std::recursive_mutex mMutex;
    Devices mRootDevices;
    // Raised by clearRootDevices: a download begun under an older generation
    // is not appended.
    std::atomic<std::uint64_t> mGeneration{0};

    // Guards readyForDescription, the work queue and the flags below.
    mutable std::mutex mQueueMutex;
    std::condition_variable mQueueChanged;
    Devices mReadyForDescription;
    std::deque<std::shared_ptr<Operation>> mXmlLoadingQueue;
    std::vector<std::shared_ptr<Operation>> mRunning;
    bool mStopping = false;
    // A device was queued: the description thread passes at once.
    bool mDescriptionWanted = false;
    // The SSDP cache changed: the description thread reconciles.
    bool mReconcileWanted = false;

    // Its lock is taken alone and never held while an observer runs.
    WeakObserverList<UPnPDBObserver> mObservers;

    std::mutex mLifecycleMutex;  // guards stop() against itself
    bool mRegistered = false;
    std::thread mHTTPThread;
    std::vector<std::thread> mWorkers;
};

}  // namespace upnp
