/*
 * Both getters key on the one service type constant: one looks the service up, the other fills its
 * member through the base class's cachedAction.
 */
#include "upnp/WAN2Device.h"

namespace upnp {

std::shared_ptr<BasicUPnPService> WAN2Device::commonInterfaceConfigService() {
    return getServiceForType(kCommonInterfaceConfigServiceType);
}

std::shared_ptr<SoapActionsWANCommonInterfaceConfig1> WAN2Device::commonInterfaceConfig() {
    return cachedAction(mCommonInterfaceConfig, kCommonInterfaceConfigServiceType);
}

}  // namespace upnp
