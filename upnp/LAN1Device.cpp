/*
 * Looks up the LANHostConfigManagement service by type through the base class. It caches that
 * service's action object through cachedAction().
 */
#include "upnp/LAN1Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> LAN1Device::lanHostConfigManagementService() {
    return getServiceForType(kLanHostConfigManagementServiceType);
}

std::shared_ptr<SoapActionsLANHostConfigManagement1> LAN1Device::lanHostConfigManagement() {
    return cachedAction(mLanHostConfigManagement, kLanHostConfigManagementServiceType);
}

}  // namespace upnp
