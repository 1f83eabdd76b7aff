#pragma once
// Makes the device object for an SSDP device record, of the class its device
// type URN names (exact text), else a plain BasicUPnPDevice.
#include <memory>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/UPnPLinks.h"
#include "upnp/ssdp/SSDPDBDevice_ObjC.h"

namespace upnp {

class DeviceFactory {
public:
    DeviceFactory() = default;
    explicit DeviceFactory(UPnPLinks links) : mLinks(std::move(links)) {}

    // The parts every device made from now on reaches (the manager sets them
    // once it has made the database and the event manager).
    void setLinks(UPnPLinks links);
    UPnPLinks links() const;

    // The device is not registered anywhere; whoever keeps it registers it
    // as an observer of the database (held weakly there).
    std::shared_ptr<BasicUPnPDevice> allocDeviceForSSDPDevice(const SSDPDBDevice_ObjC& ssdp) const;

private:
    mutable std::mutex mMutex;  // guards mLinks
    UPnPLinks mLinks;
};

}  // namespace upnp
