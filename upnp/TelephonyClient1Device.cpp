/*
 * Gives each service of a telephony client two accessors. One looks the service up by its type URN
 * through getServiceForType. The other hands cachedAction the member for that service's action
 * object, together with the same URN. The Messaging, InputConfig and DeviceProtection URNs equal
 * those TelephonyServer1Device uses.
 */
#include "upnp/TelephonyClient1Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> TelephonyClient1Device::mediaManagementService() {
    return getServiceForType(kMediaManagementServiceType);
}

std::shared_ptr<BasicUPnPService> TelephonyClient1Device::messagingService() {
    return getServiceForType(kMessagingServiceType);
}

std::shared_ptr<BasicUPnPService> TelephonyClient1Device::inputConfigService() {
    return getServiceForType(kInputConfigServiceType);
}

std::shared_ptr<BasicUPnPService> TelephonyClient1Device::deviceProtectionService() {
    return getServiceForType(kDeviceProtectionServiceType);
}

// Each action accessor pairs its own member with its own service's URN, so a member only ever
// receives that service's actions.
std::shared_ptr<SoapActionsMediaManagement1> TelephonyClient1Device::mediaManagement() {
    return cachedAction(mMediaManagement, kMediaManagementServiceType);
}

std::shared_ptr<SoapActionsMessaging1> TelephonyClient1Device::messaging() {
    return cachedAction(mMessaging, kMessagingServiceType);
}

std::shared_ptr<SoapActionsInputConfig1> TelephonyClient1Device::inputConfig() {
    return cachedAction(mInputConfig, kInputConfigServiceType);
}

std::shared_ptr<SoapActionsDeviceProtection1> TelephonyClient1Device::deviceProtection() {
    return cachedAction(mDeviceProtection, kDeviceProtectionServiceType);
}

}  // namespace upnp
