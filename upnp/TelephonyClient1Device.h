#pragma once
// A telephony client: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsDeviceProtection1.h"
#include "upnp/SoapActionsInputConfig1.h"
#include "upnp/SoapActionsMediaManagement1.h"
#include "upnp/SoapActionsMessaging1.h"

namespace upnp {

class TelephonyClient1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kMediaManagementServiceType = "urn:schemas-upnp-org:service:MediaManagement:1";
    static constexpr const char* kMessagingServiceType = "urn:schemas-upnp-org:service:Messaging:1";
    static constexpr const char* kInputConfigServiceType = "urn:schemas-upnp-org:service:InputConfig:1";
    static constexpr const char* kDeviceProtectionServiceType = "urn:schemas-upnp-org:service:DeviceProtection:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> mediaManagementService();
    std::shared_ptr<BasicUPnPService> messagingService();
    std::shared_ptr<BasicUPnPService> inputConfigService();
    std::shared_ptr<BasicUPnPService> deviceProtectionService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsMediaManagement1> mediaManagement();
    std::shared_ptr<SoapActionsMessaging1> messaging();
    std::shared_ptr<SoapActionsInputConfig1> inputConfig();
    std::shared_ptr<SoapActionsDeviceProtection1> deviceProtection();

private:
    std::shared_ptr<SoapActionsMediaManagement1> mMediaManagement;
    std::shared_ptr<SoapActionsMessaging1> mMessaging;
    std::shared_ptr<SoapActionsInputConfig1> mInputConfig;
    std::shared_ptr<SoapActionsDeviceProtection1> mDeviceProtection;
};

}  // namespace upnp
