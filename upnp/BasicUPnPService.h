#pragma once
// One service of a device, as SSDP announced it. It stays cheap until first
// asked for: setup() then reads the service's entry in the device description
// and its SCPD, makes the service's SOAP action object and subscribes for its
// events. Events arrive through UPnPEvent() and go to the observers.
//
// Locks, outermost first: mSetupMutex (one setup at a time; held across the
// two description fetches), then mPropertyMutex or the observer list's lock,
// never both. No lock of this object is held while an observer runs, while
// the event manager is called or while the network is used by anything but
// setup: an observer may send SOAP requests that wait for other threads
// which, in turn, ask this service for its observers.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "upnp/BasicUPnPServiceObserver.h"
#include "upnp/SoapAction.h"
#include "upnp/StateVariable.h"
#include "upnp/UPnPEventSubscriptions.h"
#include "upnp/UPnPEvents_Observer.h"
#include "upnp/WeakObserverList.h"
#include "upnp/ssdp/SSDPDBDevice_ObjC.h"

namespace upnp {

class BasicUPnPService : public UPnPEvents_Observer, public std::enable_shared_from_this<BasicUPnPService> {
public:
    using StateVariables = std::map<std::string, std::shared_ptr<StateVariable>>;

    // Made only as a shared object (subscriptions refer to it weakly).
    static std::shared_ptr<BasicUPnPService> initWithSSDPDevice(std::shared_ptr<const SSDPDBDevice_ObjC> ssdpdevice,
                                                                std::weak_ptr<UPnPEventSubscriptions> events = {});
    // Cancels the current subscription, if any (the event manager sends the
    // UNSUBSCRIBE in the background).
    ~BasicUPnPService() override;
    BasicUPnPService(const BasicUPnPService&) = delete;
    BasicUPnPService& operator=(const BasicUPnPService&) = delete;

    // Observers are held weakly; an expired one is dropped when next seen.
    // Return the number of (live) observers after the change.
    std::size_t addObserver(const std::weak_ptr<BasicUPnPServiceObserver>& observer);
    std::size_t removeObserver(const BasicUPnPServiceObserver* observer);
    bool isObserver(const BasicUPnPServiceObserver* observer) const;

    // Blocking on the first successful call (two HTTP fetches); true once set up.
    bool setup();
    // Completion (may be empty) gets whether the service is subscribed; it
    // runs on the event manager's thread, or at once without an event URL.
    void subscribeOrResubscribeForEventsWithCompletion(std::function<void(bool)> completion);

    // UPnPEvents_Observer
    std::optional<std::string> GetUPnPEventURL() override;
    void subscriptionTimerExpiresIn(std::int32_t secondsElapsed, std::int32_t timeoutSubscription,
                                    double timeSubscription) override;
    // Calls every observer from a snapshot of the list, no lock held.
    void UPnPEvent(const UPnPEventDictionary& events) override;

    std::optional<std::string> serviceType() const;
    void setServiceType(std::optional<std::string> text);
    std::optional<std::string> baseURL() const;
    void setBaseURL(std::optional<std::string> url);
    std::optional<std::string> baseURLString() const;
    void setBaseURLString(std::optional<std::string> text);
    std::optional<std::string> descriptionURL() const;
    void setDescriptionURL(std::optional<std::string> text);
    std::optional<std::string> eventURL() const;
    void setEventURL(std::optional<std::string> text);
    std::optional<std::string> controlURL() const;
    void setControlURL(std::optional<std::string> text);
    const std::shared_ptr<const SSDPDBDevice_ObjC>& ssdpdevice() const { return mSSDPDevice; }
    // A copy of the table as it stands.
    StateVariables stateVariables() const;
    // Stores a variable under its name, replacing one of the same name; a
    // variable without a name is not stored (the table is keyed by name).
    void setStateVariable(std::shared_ptr<StateVariable> variable);
    std::string urn() const;
    void setUrn(std::string urn);
    std::shared_ptr<SoapAction> soap() const;
    bool isSetUp() const;
    void setIsSetUp(bool value);
    bool isSubscribedForEvents() const;
    void setIsSubscribedForEvents(bool value);
    // The SID of the current subscription.
    std::optional<std::string> eventUUID() const;

private:
    BasicUPnPService(std::shared_ptr<const SSDPDBDevice_ObjC> ssdpdevice, std::weak_ptr<UPnPEventSubscriptions> events);
    void subscriptionAnswered(std::optional<std::string> sid, std::optional<std::string> oldSID,
                              const std::function<void(bool)>& completion);

    const std::shared_ptr<const SSDPDBDevice_ObjC> mSSDPDevice;
    const std::weak_ptr<UPnPEventSubscriptions> mEvents;

    // One setup at a time, so two threads asking for the service at once do
    // not both fetch the descriptions.
    std::mutex mSetupMutex;

    // Guards every field below it except the observers.
    mutable std::mutex mPropertyMutex;
    std::optional<std::string> mServiceType, mBaseURL, mBaseURLString, mDescriptionURL, mEventURL, mControlURL;
    StateVariables mStateVariables;
    std::string mUrn;
    std::shared_ptr<SoapAction> mSoap;
    bool mIsSetUp = false;
    bool mIsSubscribedForEvents = false;
    std::optional<std::string> eventUUID_;
    // True while a SUBSCRIBE of this service is in flight: at most one at a time.
    bool mSubscribing = false;

    WeakObserverList<BasicUPnPServiceObserver> mObservers;
};

}  // namespace upnp
