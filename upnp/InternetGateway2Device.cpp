/*
 * Looks up the Layer3Forwarding service by type through the base class. It caches that service's
 * action object in mLayer3Forwarding.
 */
#include "upnp/InternetGateway2Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> InternetGateway2Device::layer3ForwardingService() {
    return getServiceForType(kLayer3ForwardingServiceType);
}

std::shared_ptr<SoapActionsLayer3Forwarding1> InternetGateway2Device::layer3Forwarding() {
    return cachedAction(mLayer3Forwarding, kLayer3ForwardingServiceType);
}

}  // namespace upnp
