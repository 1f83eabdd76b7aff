#pragma once
// A binary light (SwitchPower): its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsSwitchPower1.h"

namespace upnp {

class BinaryLight1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kSwitchPowerServiceType = "urn:schemas-upnp-org:service:SwitchPower:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> switchPowerService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsSwitchPower1> switchPower();

private:
    std::shared_ptr<SoapActionsSwitchPower1> mSwitchPower;
};

}  // namespace upnp
