/*
 * Looks up the SwitchPower and Dimming services by type through the base class. Each action object
 * is cached in its own member through cachedAction().
 */
#include "upnp/DimmableLight1Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> DimmableLight1Device::switchPowerService() {
    return getServiceForType(kSwitchPowerServiceType);
}

std::shared_ptr<BasicUPnPService> DimmableLight1Device::dimmingService() {
    return getServiceForType(kDimmingServiceType);
}

std::shared_ptr<SoapActionsSwitchPower1> DimmableLight1Device::switchPower() {
    return cachedAction(mSwitchPower, kSwitchPowerServiceType);
}

std::shared_ptr<SoapActionsDimming1> DimmableLight1Device::dimming() {
    return cachedAction(mDimming, kDimmingServiceType);
}

}  // namespace upnp
