#pragma once
// The subscriber side of GENA (UPnP Device Architecture 1.1, section 4): what
// the event manager asks of each object it holds a subscription for.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace upnp {

// Evented variable name to its value text, as one NOTIFY (and the LastChange
// value inside it) reported them.
using UPnPEventDictionary = std::map<std::string, std::string>;

class UPnPEvents_Observer {
public:
    virtual ~UPnPEvents_Observer() = default;

    // Events arrived for this subscriber's SID.
    virtual void UPnPEvent(const UPnPEventDictionary& events) = 0;
    // Where SUBSCRIBE and UNSUBSCRIBE go; none when the service has no event URL.
    virtual std::optional<std::string> GetUPnPEventURL() = 0;
    // More than half of the granted time has passed since the grant; the
    // subscriber subscribes anew and cancels the old SID.
    virtual void subscriptionTimerExpiresIn(std::int32_t secondsElapsed, std::int32_t timeoutSubscription,
                                            double timeSubscription) = 0;
};

}  // namespace upnp
