/*
 * Maps each of the two version-1 services, IP and PPP connection, to a base-class lookup by its
 * type constant. Each action getter calls cachedAction with its own member, so the two caches fill
 * independently.
 */
#include "upnp/WANConnection1Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> WANConnection1Device::ipConnectionService() {
    return getServiceForType(kIpConnectionServiceType);
}

std::shared_ptr<BasicUPnPService> WANConnection1Device::pppConnectionService() {
    return getServiceForType(kPppConnectionServiceType);
}

std::shared_ptr<SoapActionsWANIPConnection1> WANConnection1Device::ipConnection() {
    return cachedAction(mIpConnection, kIpConnectionServiceType);
}

std::shared_ptr<SoapActionsWANPPPConnection1> WANConnection1Device::pppConnection() {
    return cachedAction(mPppConnection, kPppConnectionServiceType);
}

}  // namespace upnp
