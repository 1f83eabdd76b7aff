#pragma once
// A LAN device: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsLANHostConfigManagement1.h"

namespace upnp {

class LAN1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kLanHostConfigManagementServiceType =
        "urn:schemas-upnp-org:service:LANHostConfigManagement:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> lanHostConfigManagementService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsLANHostConfigManagement1> lanHostConfigManagement();

private:
    std::shared_ptr<SoapActionsLANHostConfigManagement1> mLanHostConfigManagement;
};

}  // namespace upnp
