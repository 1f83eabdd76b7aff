#pragma once
// A WAN device, version 2: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsWANCommonInterfaceConfig1.h"

namespace upnp {

class WAN2Device : public BasicUPnPDevice {
public:
    static constexpr const char* kCommonInterfaceConfigServiceType =
        "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> commonInterfaceConfigService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsWANCommonInterfaceConfig1> commonInterfaceConfig();

private:
    std::shared_ptr<SoapActionsWANCommonInterfaceConfig1> mCommonInterfaceConfig;
};

}  // namespace upnp
