#pragma once
// A dimmable light (SwitchPower and Dimming): its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsDimming1.h"
#include "upnp/SoapActionsSwitchPower1.h"

namespace upnp {

class DimmableLight1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kSwitchPowerServiceType = "urn:schemas-upnp-org:service:SwitchPower:1";
    static constexpr const char* kDimmingServiceType = "urn:schemas-upnp-org:service:Dimming:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> switchPowerService();
    std::shared_ptr<BasicUPnPService> dimmingService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsSwitchPower1> switchPower();
    std::shared_ptr<SoapActionsDimming1> dimming();

private:
    std::shared_ptr<SoapActionsSwitchPower1> mSwitchPower;
    std::shared_ptr<SoapActionsDimming1> mDimming;
};

}  // namespace upnp
