#pragma once
// Told of the events a service received.
#include "upnp/UPnPEvents_Observer.h"

namespace upnp {

class BasicUPnPService;

class BasicUPnPServiceObserver {
public:
    virtual ~BasicUPnPServiceObserver() = default;
    virtual void basicUPnPService(BasicUPnPService* service, const UPnPEventDictionary& events) = 0;
};

}  // namespace upnp
