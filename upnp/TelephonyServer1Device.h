#pragma once
// A telephony server: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsCallManagement1.h"
#include "upnp/SoapActionsConfigurationManagement1.h"
#include "upnp/SoapActionsDeviceProtection1.h"
#include "upnp/SoapActionsInputConfig1.h"
#include "upnp/SoapActionsMessaging1.h"

namespace upnp {

class TelephonyServer1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kCallManagementServiceType = "urn:schemas-upnp-org:service:CallManagement:1";
    static constexpr const char* kMessagingServiceType = "urn:schemas-upnp-org:service:Messaging:1";
    static constexpr const char* kInputConfigServiceType = "urn:schemas-upnp-org:service:InputConfig:1";
    static constexpr const char* kDeviceProtectionServiceType = "urn:schemas-upnp-org:service:DeviceProtection:1";
    static constexpr const char* kConfigurationManagementServiceType =
        "urn:schemas-upnp-org:service:ConfigurationManagement:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> callManagementService();
    std::shared_ptr<BasicUPnPService> messagingService();
    std::shared_ptr<BasicUPnPService> inputConfigService();
    std::shared_ptr<BasicUPnPService> deviceProtectionService();
    std::shared_ptr<BasicUPnPService> configurationManagementService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsCallManagement1> callManagement();
    std::shared_ptr<SoapActionsMessaging1> messaging();
    std::shared_ptr<SoapActionsInputConfig1> inputConfig();
    std::shared_ptr<SoapActionsDeviceProtection1> deviceProtection();
    std::shared_ptr<SoapActionsConfigurationManagement1> configurationManagement();

private:
    std::shared_ptr<SoapActionsCallManagement1> mCallManagement;
    std::shared_ptr<SoapActionsMessaging1> mMessaging;
    std::shared_ptr<SoapActionsInputConfig1> mInputConfig;
    std::shared_ptr<SoapActionsDeviceProtection1> mDeviceProtection;
    std::shared_ptr<SoapActionsConfigurationManagement1> mConfigurationManagement;
};

}  // namespace upnp
