/*
 * Declares the seven service type URNs as constants that the service getters and action getters
 * share, so each pair of getters always names the same type. Each action getter has a private
 * member of the matching SoapActions type as its cache. These members start empty and are filled
 * through cachedAction.
 */
#pragma once
// A WAN connection device, version 2: its services and their cached SOAP action objects.
#include <memory>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsWANCableLinkConfig1.h"
#include "upnp/SoapActionsWANDSLLinkConfig1.h"
#include "upnp/SoapActionsWANEthernetLinkConfig1.h"
#include "upnp/SoapActionsWANIPConnection2.h"
#include "upnp/SoapActionsWANIPv6FirewallControl1.h"
#include "upnp/SoapActionsWANPOTSLinkConfig1.h"
#include "upnp/SoapActionsWANPPPConnection1.h"

namespace upnp {

// Takes its constructors from BasicUPnPDevice and adds no state beyond the seven action caches, so
// it is built the same way a plain device is.
class WANConnection2Device : public BasicUPnPDevice {
public:
    static constexpr const char* kPotsLinkConfigServiceType = "urn:schemas-upnp-org:service:WANPOTSLinkConfig:1";
    static constexpr const char* kDslLinkConfigServiceType = "urn:schemas-upnp-org:service:WANDSLLinkConfig:1";
    static constexpr const char* kCableLinkConfigServiceType = "urn:schemas-upnp-org:service:WANCableLinkConfig:1";
    static constexpr const char* kEthernetLinkConfigServiceType =
        "urn:schemas-upnp-org:service:WANEthernetLinkConfig:1";
    static constexpr const char* kPppConnectionServiceType = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    // Only the IP connection is at version 2. PPP and the four link configurations are at version
    // 1, which matches the action headers included above.
    static constexpr const char* kIpConnectionServiceType = "urn:schemas-upnp-org:service:WANIPConnection:2";
    static constexpr const char* kIpv6FirewallControlServiceType =
        "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

    using BasicUPnPDevice::BasicUPnPDevice;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> potsLinkConfigService();
    std::shared_ptr<BasicUPnPService> dslLinkConfigService();
    std::shared_ptr<BasicUPnPService> cableLinkConfigService();
    std::shared_ptr<BasicUPnPService> ethernetLinkConfigService();
    std::shared_ptr<BasicUPnPService> pppConnectionService();
    std::shared_ptr<BasicUPnPService> ipConnectionService();
    std::shared_ptr<BasicUPnPService> ipv6FirewallControlService();
    // The service's action object, kept once there is one; none while the
    // service is missing or no action family is made for its type.
    std::shared_ptr<SoapActionsWANPOTSLinkConfig1> potsLinkConfig();
    std::shared_ptr<SoapActionsWANDSLLinkConfig1> dslLinkConfig();
    std::shared_ptr<SoapActionsWANCableLinkConfig1> cableLinkConfig();
    std::shared_ptr<SoapActionsWANEthernetLinkConfig1> ethernetLinkConfig();
    std::shared_ptr<SoapActionsWANPPPConnection1> pppConnection();
    std::shared_ptr<SoapActionsWANIPConnection2> ipConnection();
    std::shared_ptr<SoapActionsWANIPv6FirewallControl1> ipv6FirewallControl();

private:
    // One cache per action getter. Once a member holds an action object, later calls to that
    // getter return it.
    std::shared_ptr<SoapActionsWANPOTSLinkConfig1> mPotsLinkConfig;
    std::shared_ptr<SoapActionsWANDSLLinkConfig1> mDslLinkConfig;
    std::shared_ptr<SoapActionsWANCableLinkConfig1> mCableLinkConfig;
    std::shared_ptr<SoapActionsWANEthernetLinkConfig1> mEthernetLinkConfig;
    std::shared_ptr<SoapActionsWANPPPConnection1> mPppConnection;
    std::shared_ptr<SoapActionsWANIPConnection2> mIpConnection;
    std::shared_ptr<SoapActionsWANIPv6FirewallControl1> mIpv6FirewallControl;
};

}  // namespace upnp
