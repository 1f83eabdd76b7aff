/*
 * Gives each of the five telephony-server services two accessors. One returns the service found by
 * its type URN through getServiceForType. The other passes cachedAction the member that holds that
 * service's SOAP action object, along with the same URN. The Messaging, InputConfig and
 * DeviceProtection URNs equal those TelephonyClient1Device uses.
 */
#include "upnp/TelephonyServer1Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> TelephonyServer1Device::callManagementService() {
    return getServiceForType(kCallManagementServiceType);
}

std::shared_ptr<BasicUPnPService> TelephonyServer1Device::messagingService() {
    return getServiceForType(kMessagingServiceType);
}

std::shared_ptr<BasicUPnPService> TelephonyServer1Device::inputConfigService() {
    return getServiceForType(kInputConfigServiceType);
}

std::shared_ptr<BasicUPnPService> TelephonyServer1Device::deviceProtectionService() {
    return getServiceForType(kDeviceProtectionServiceType);
}

std::shared_ptr<BasicUPnPService> TelephonyServer1Device::configurationManagementService() {
    return getServiceForType(kConfigurationManagementServiceType);
}

// Every action accessor below gives cachedAction its own member and the matching URN constant, so
// a member named for a service only caches that service's actions.
std::shared_ptr<SoapActionsCallManagement1> TelephonyServer1Device::callManagement() {
    return cachedAction(mCallManagement, kCallManagementServiceType);
}

std::shared_ptr<SoapActionsMessaging1> TelephonyServer1Device::messaging() {
    return cachedAction(mMessaging, kMessagingServiceType);
}

std::shared_ptr<SoapActionsInputConfig1> TelephonyServer1Device::inputConfig() {
    return cachedAction(mInputConfig, kInputConfigServiceType);
}

std::shared_ptr<SoapActionsDeviceProtection1> TelephonyServer1Device::deviceProtection() {
    return cachedAction(mDeviceProtection, kDeviceProtectionServiceType);
}

std::shared_ptr<SoapActionsConfigurationManagement1> TelephonyServer1Device::configurationManagement() {
    return cachedAction(mConfigurationManagement, kConfigurationManagementServiceType);
}

}  // namespace upnp
