/*
 * Looks up the SwitchPower service by its type through the base class. It caches that service's
 * action object in mSwitchPower through cachedAction().
 */
#include "upnp/BinaryLight1Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> BinaryLight1Device::switchPowerService() {
    return getServiceForType(kSwitchPowerServiceType);
}

std::shared_ptr<SoapActionsSwitchPower1> BinaryLight1Device::switchPower() {
    return cachedAction(mSwitchPower, kSwitchPowerServiceType);
}

}  // namespace upnp
