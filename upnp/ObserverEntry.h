#pragma once
// One live GENA subscription of the event manager: its subscriber (held
// weakly, so a subscription never keeps a dead service alive), the granted
// timeout and when it was granted.
#include <cstdint>
#include <memory>
#include <string>

#include "upnp/UPnPEvents_Observer.h"

namespace upnp {

struct ObserverEntry {
    std::weak_ptr<UPnPEvents_Observer> observer;
    // Seconds granted (at least the 300-second floor).
    std::int32_t timeout = 0;
    // Seconds since 1970, for the subscriber.
    double subscriptiontime = 0;
    // Seconds on the monotonic clock at the grant: elapsed time is measured
    // here, so a change of the wall clock neither expires nor prolongs it.
    double grantedAt = 0;
    // Where an UNSUBSCRIBE for this SID goes.
    std::string eventURL;
};

}  // namespace upnp
