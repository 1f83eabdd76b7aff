#pragma once
// Told after a device re-synchronised its services with the SSDP cache.
namespace upnp {

class BasicUPnPDevice;

class BasicUPnPDeviceObserver {
public:
    virtual ~BasicUPnPDeviceObserver() = default;
    virtual void deviceServicesDidUpdate(BasicUPnPDevice* device) = 0;
};

}  // namespace upnp
