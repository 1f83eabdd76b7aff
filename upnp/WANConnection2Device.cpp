/*
 * Gives the version-2 WAN connection device one service getter and one action getter for each of
 * its seven service types. Every body is a single base-class call keyed by the matching type
 * constant from the header. Service getters go to getServiceForType, and action getters go to
 * cachedAction with a member of their own, so each cache is kept apart from the others.
 */
#include "upnp/WANConnection2Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> WANConnection2Device::potsLinkConfigService() {
    return getServiceForType(kPotsLinkConfigServiceType);
}

std::shared_ptr<BasicUPnPService> WANConnection2Device::dslLinkConfigService() {
    return getServiceForType(kDslLinkConfigServiceType);
}

std::shared_ptr<BasicUPnPService> WANConnection2Device::cableLinkConfigService() {
    return getServiceForType(kCableLinkConfigServiceType);
}

std::shared_ptr<BasicUPnPService> WANConnection2Device::ethernetLinkConfigService() {
    return getServiceForType(kEthernetLinkConfigServiceType);
}

std::shared_ptr<BasicUPnPService> WANConnection2Device::pppConnectionService() {
    return getServiceForType(kPppConnectionServiceType);
}

std::shared_ptr<BasicUPnPService> WANConnection2Device::ipConnectionService() {
    return getServiceForType(kIpConnectionServiceType);
}

std::shared_ptr<BasicUPnPService> WANConnection2Device::ipv6FirewallControlService() {
    return getServiceForType(kIpv6FirewallControlServiceType);
}

std::shared_ptr<SoapActionsWANPOTSLinkConfig1> WANConnection2Device::potsLinkConfig() {
    return cachedAction(mPotsLinkConfig, kPotsLinkConfigServiceType);
}

std::shared_ptr<SoapActionsWANDSLLinkConfig1> WANConnection2Device::dslLinkConfig() {
    return cachedAction(mDslLinkConfig, kDslLinkConfigServiceType);
}

std::shared_ptr<SoapActionsWANCableLinkConfig1> WANConnection2Device::cableLinkConfig() {
    return cachedAction(mCableLinkConfig, kCableLinkConfigServiceType);
}

std::shared_ptr<SoapActionsWANEthernetLinkConfig1> WANConnection2Device::ethernetLinkConfig() {
    return cachedAction(mEthernetLinkConfig, kEthernetLinkConfigServiceType);
}

// The PPP connection stays at version 1 on this device, so this returns the same action type as
// WANConnection1Device::pppConnection.
std::shared_ptr<SoapActionsWANPPPConnection1> WANConnection2Device::pppConnection() {
    return cachedAction(mPppConnection, kPppConnectionServiceType);
}

// Here the IP connection is at version 2, so the action type is SoapActionsWANIPConnection2,
// looked up under the WANIPConnection:2 type constant.
std::shared_ptr<SoapActionsWANIPConnection2> WANConnection2Device::ipConnection() {
    return cachedAction(mIpConnection, kIpConnectionServiceType);
}

std::shared_ptr<SoapActionsWANIPv6FirewallControl1> WANConnection2Device::ipv6FirewallControl() {
    return cachedAction(mIpv6FirewallControl, kIpv6FirewallControlServiceType);
}

}  // namespace upnp
