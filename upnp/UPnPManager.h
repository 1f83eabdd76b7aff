#pragma once
// The one entry object of the control point: makes and owns the event
// manager, the device factory, the SSDP face, the device database and a
// default playlist, starts SSDP and the subscription timer, and hands the
// parts out.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "upnp/DeviceFactory.h"
#include "upnp/MediaPlaylist.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/UPnPDB.h"
#include "upnp/UPnPEvents.h"
#include "upnp/ssdp/SSDP.h"
#include "upnp/ssdp/SSDPDB_ObjC.h"

namespace upnp {

class UPnPManager {
public:
    struct Options {
        UPnPEvents::Options events;
        // Empty: the process's one SSDP engine. Otherwise an engine of the
        // manager's own with these settings (tests and benchmarks bind it to
        // a chosen interface).
        std::optional<upnp::SSDP::Options> ssdp;
    };

    // The process's manager, made on the first call (from any thread, once)
    // and never destroyed; the first caller waits while the parts start.
    static UPnPManager* GetInstance();

    // A manager of its own, for tests and benchmarks that need it to end.
    explicit UPnPManager(Options options);
    UPnPManager();
    // Stops the timer, SSDP, the database's threads and the event server.
    ~UPnPManager();
    UPnPManager(const UPnPManager&) = delete;
    UPnPManager& operator=(const UPnPManager&) = delete;

    // Empties the SSDP cache, then the database.
    void clearAllDevices();
    // Stops SSDP at once and starts it again on the main queue 100 ms later,
    // then runs the completion there; a restart asked for during another one
    // only runs its completion 100 ms later. Sends no search.
    void restartSSDPSearchWithCompletionBlock(std::function<void()> completion);

    SSDPDB_ObjC* SSDP() const { return mSSDP.get(); }
    UPnPDB* DB() const { return mDB.get(); }
    const std::shared_ptr<UPnPDB>& sharedDB() const { return mDB; }
    std::shared_ptr<DeviceFactory> deviceFactory() const;
    void setDeviceFactory(std::shared_ptr<DeviceFactory> factory);
    UPnPEvents* upnpEvents() const { return mEvents.get(); }
    const std::shared_ptr<UPnPEvents>& sharedEvents() const { return mEvents; }
    std::shared_ptr<MediaRenderer1Device> defaultMediaRenderer1() const;
    void setDefaultMediaRenderer1(std::shared_ptr<MediaRenderer1Device> renderer);
    const std::shared_ptr<MediaPlaylist>& defaultPlaylist() const { return mDefaultPlaylist; }

private:
    std::shared_ptr<UPnPEvents> mEvents;
    // Guards the device factory and the default renderer (both settable).
    mutable std::mutex mPropertyMutex;
    std::shared_ptr<DeviceFactory> mDeviceFactory;
    std::shared_ptr<MediaRenderer1Device> mDefaultMediaRenderer1;
    std::unique_ptr<upnp::SSDP> mOwnEngine;
    std::unique_ptr<SSDPDB_ObjC> mSSDP;
    std::shared_ptr<UPnPDB> mDB;
    std::shared_ptr<MediaPlaylist> mDefaultPlaylist;

    // What a delayed restart step needs; it outlives the manager, which
    // empties it, so a step that comes after the manager has gone does nothing.
    struct RestartState {
        // Guards both fields (the manager's monitor).
        std::mutex mutex;
        SSDPDB_ObjC* ssdp = nullptr;
        bool _inProcessOfRestart = false;
    };
    std::shared_ptr<RestartState> mRestart = std::make_shared<RestartState>();
};

}  // namespace upnp
