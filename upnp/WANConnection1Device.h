#pragma once
// A WAN connection device, version 1: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsWANIPConnection1.h"
#include "upnp/SoapActionsWANPPPConnection1.h"

namespace upnp {

class WANConnection1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kIpConnectionServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    static constexpr const char* kPppConnectionServiceType = "urn:schemas-upnp-org:service:WANPPPConnection:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> ipConnectionService();
    std::shared_ptr<BasicUPnPService> pppConnectionService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsWANIPConnection1> ipConnection();
    std::shared_ptr<SoapActionsWANPPPConnection1> pppConnection();

private:
    std::shared_ptr<SoapActionsWANIPConnection1> mIpConnection;
    std::shared_ptr<SoapActionsWANPPPConnection1> mPppConnection;
};

}  // namespace upnp
