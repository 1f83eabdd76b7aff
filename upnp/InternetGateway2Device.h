#pragma once
// An Internet gateway device, version 2: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsLayer3Forwarding1.h"

namespace upnp {

class InternetGateway2Device : public BasicUPnPDevice {
public:
    static constexpr const char* kLayer3ForwardingServiceType = "urn:schemas-upnp-org:service:Layer3Forwarding:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> layer3ForwardingService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsLayer3Forwarding1> layer3Forwarding();

private:
    std::shared_ptr<SoapActionsLayer3Forwarding1> mLayer3Forwarding;
};

}  // namespace upnp
