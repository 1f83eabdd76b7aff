#pragma once
// What a service asks of the event manager: a GENA subscription for its
// events and the cancellation of an old one (UPnP Device Architecture 1.1,
// sections 4.1.2 and 4.1.4). UPnPEvents does the HTTP; tests give their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "upnp/UPnPEvents_Observer.h"

namespace upnp {

class UPnPEventSubscriptions {
public:
    // Given the SID that was granted, or none.
    using SubscribeCompletion = std::function<void(std::optional<std::string> sid)>;

    virtual ~UPnPEventSubscriptions() = default;

    // Sends SUBSCRIBE to the observer's GetUPnPEventURL in the background and
    // answers at once; the completion runs later on another thread. The
    // subscription holds the observer weakly, so it never keeps a service alive.
    virtual void subscribe(std::weak_ptr<UPnPEvents_Observer> observer, SubscribeCompletion completion) = 0;
    // Forgets the SID and sends UNSUBSCRIBE for it to the event URL in the
    // background. Safe from a subscriber's destructor: nothing of the
    // subscriber is used after the call returns.
    virtual void unsubscribe(const std::string& eventURL, const std::string& sid) = 0;
};

}  // namespace upnp
