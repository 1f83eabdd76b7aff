#pragma once
// The process-wide parts a device and its services reach: the device database
// (for the SSDP service records of the device) and the event manager (for
// GENA subscriptions). Held weakly: the manager owns both, and a device kept
// alive by a client must not keep them alive. An expired link is treated as
// an empty database or a refused subscription.
#include <memory>

#include "upnp/UPnPEventSubscriptions.h"
#include "upnp/UPnPServiceRecordSource.h"

namespace upnp {

struct UPnPLinks {
    std::weak_ptr<UPnPServiceRecordSource> database;
    std::weak_ptr<UPnPEventSubscriptions> events;
};

}  // namespace upnp
