#pragma once
// What the rest of the control point sees of SSDP: starts and stops the engine,
// sends searches, sets the user agent, and keeps a snapshot of the cache that
// it rebuilds on every change between SSDPDBWillUpdate and SSDPDBUpdated.
//
// Lock order, outermost first: an observer's own lock (taken in
// SSDPDBWillUpdate, released in SSDPDBUpdated), this face's lock, the cache's.
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "upnp/ssdp/ObserverList.h"
#include "upnp/ssdp/SSDPDBDevice_ObjC.h"

namespace upnp {

class SSDP;
class SSDPDB_ObjC;

class SSDPDB_ObjC_Observer {
public:
    virtual ~SSDPDB_ObjC_Observer() = default;
    virtual void SSDPDBWillUpdate(SSDPDB_ObjC* sender) = 0;
    virtual void SSDPDBUpdated(SSDPDB_ObjC* sender) = 0;
};

class SSDPDB_ObjC {
public:
    using Snapshot = std::vector<std::shared_ptr<const SSDPDBDevice_ObjC>>;

    SSDPDB_ObjC();                       // on the process's engine (SSDPSingleton)
    explicit SSDPDB_ObjC(SSDP* engine);  // on a given engine, which must outlive the face
    ~SSDPDB_ObjC();
    SSDPDB_ObjC(const SSDPDB_ObjC&) = delete;
    SSDPDB_ObjC& operator=(const SSDPDB_ObjC&) = delete;

    void lock();
    void unlock();

    int startSSDP();
    int stopSSDP();
    int notifySSDPAlive();
    int notifySSDPByeBye();
    int searchSSDP();
    int searchForMediaServer();
    int searchForMediaRenderer();
    int searchForContentDirectory();

    // Return the number of observers after the change.
    int addObserver(SSDPDB_ObjC_Observer* observer);
    int removeObserver(SSDPDB_ObjC_Observer* observer);

    void clearDevices();
    // An absent text changes nothing of its part; an OS text that is not ASCII
    // changes nothing at all.
    void setUserAgentProduct(std::optional<std::string_view> product, std::optional<std::string_view> os);

    // Rebuilds the snapshot; called on every change of the cache.
    void SSDPDBUpdate();
    // The snapshot as of the last change.
    Snapshot SSDPObjCDevices();

private:
    class Wrapper;
    SSDP* mEngine;
    // Guards the snapshot; recursive so that observers may read it from
    // SSDPDBUpdated, which runs with it held.
    std::recursive_mutex mMutex;
    Snapshot mDevices;
    ObserverList<SSDPDB_ObjC_Observer> mObservers;
    std::unique_ptr<Wrapper> mWrapper;
};

}  // namespace upnp
