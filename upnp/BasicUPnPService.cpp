/*
 * Represents one announced service and keeps its description, SOAP action object and event
 * subscription together. setup() fills the fields through BasicServiceParser, builds the
 * SoapAction from the URN and URLs, and then starts a subscription. The subscription answer comes
 * back through a callback into subscriptionAnswered(), which stores the new SID and cancels the
 * SID it replaced. The SID, the subscribed flag and the in-flight flag all live under
 * mPropertyMutex. Timer firings subscribe again, and received events are passed on to the
 * observers.
 */
#include "upnp/BasicUPnPService.h"

#include "platform/core/Log.h"
#include "platform/net/URLLoader.h"
#include "upnp/BasicServiceParser.h"

namespace upnp {

// The constructor is private, so std::make_shared cannot reach it and the object is built with
// new. A shared owner is required because subscribing hands out weak_from_this(). A null record
// yields no service.
std::shared_ptr<BasicUPnPService> BasicUPnPService::initWithSSDPDevice(
    std::shared_ptr<const SSDPDBDevice_ObjC> ssdpdevice, std::weak_ptr<UPnPEventSubscriptions> events) {
    if (!ssdpdevice) return nullptr;
    return std::shared_ptr<BasicUPnPService>(new BasicUPnPService(std::move(ssdpdevice), std::move(events)));
}

// mUrn reads mSSDPDevice rather than the parameter, which has already been moved from. This works
// because mSSDPDevice is declared, and therefore initialised, before mUrn.
BasicUPnPService::BasicUPnPService(std::shared_ptr<const SSDPDBDevice_ObjC> ssdpdevice,
                                   std::weak_ptr<UPnPEventSubscriptions> events)
    : mSSDPDevice(std::move(ssdpdevice)), mEvents(std::move(events)), mUrn(mSSDPDevice->urn()) {}

// The SID and the resolved URL are copied under the lock and used after it is released. Nothing is
// sent when the service never got a SID, has no event URL, or has outlived the event manager.
BasicUPnPService::~BasicUPnPService() {
    std::optional<std::string> sid, url;
    {
        std::lock_guard<std::mutex> guard(mPropertyMutex);
        sid = eventUUID_;
        if (mEventURL) url = platform::URLLoader::resolve(mBaseURL.value_or(std::string()), *mEventURL);
    }
    if (!sid || !url) return;
    if (auto events = mEvents.lock()) events->unsubscribe(*url, *sid);
}

std::size_t BasicUPnPService::addObserver(const std::weak_ptr<BasicUPnPServiceObserver>& observer) {
    return mObservers.add(observer);
}

std::size_t BasicUPnPService::removeObserver(const BasicUPnPServiceObserver* observer) {
    return mObservers.remove(observer);
}

bool BasicUPnPService::isObserver(const BasicUPnPServiceObserver* observer) const {
    return mObservers.contains(observer);
}

// A second caller blocks on mSetupMutex until the first one finishes, then returns at once through
// isSetUp(). A parse result of 0 counts as success.
bool BasicUPnPService::setup() {
    std::unique_lock<std::mutex> setupGuard(mSetupMutex);
    if (isSetUp()) return true;
    BasicServiceParser parser(*this);
    const bool described = parser.parse() == 0;
    if (described) {
        // The getters take mPropertyMutex themselves, and std::mutex is not recursive. They must
        // therefore run before the guard below is taken, or the thread would deadlock.
        auto soap =
            SoapAction::soapActionWithURN(urn(), baseURL().value_or(std::string()),
                                          controlURL().value_or(std::string()), eventURL().value_or(std::string()));
        std::lock_guard<std::mutex> guard(mPropertyMutex);
        mSoap = std::move(soap);
    }
    // After a failed parse mIsSetUp stays false, so the next setup() call fetches and parses
    // again.
    setIsSetUp(described);
    setupGuard.unlock();
    // A service whose SCPD failed but whose entry gave an event URL still
    // subscribes, and again on every later setup attempt.
    subscribeOrResubscribeForEventsWithCompletion(nullptr);
    return described;
}

// If there is no event URL, the completion gets false. If a SUBSCRIBE is already in flight, it
// gets the current flag. Otherwise this call claims the in-flight slot and remembers the current
// SID as the one being replaced.
void BasicUPnPService::subscribeOrResubscribeForEventsWithCompletion(std::function<void(bool)> completion) {
    std::optional<std::string> oldSID;
    std::optional<bool> answerNow;
    {
        std::lock_guard<std::mutex> guard(mPropertyMutex);
        if (!mEventURL) {
            answerNow = false;
        } else if (mSubscribing) {
            // One SUBSCRIBE in flight per service: a second one would leave
            // the first SID without anyone to renew or cancel it.
            answerNow = mIsSubscribedForEvents;
        } else {
            mSubscribing = true;
            oldSID = eventUUID_;
        }
    }
    if (answerNow) {
        if (completion) completion(*answerNow);
        return;
    }
    // When the event manager is gone, the answer is handled as a refusal, which still clears
    // mSubscribing so later attempts can run.
    auto events = mEvents.lock();
    if (!events) {
        subscriptionAnswered(std::nullopt, oldSID, completion);
        return;
    }
    // The callback holds the service only weakly, so a pending SUBSCRIBE does not keep it alive.
    // If the service has died by then, the completion gets false.
    std::weak_ptr<BasicUPnPService> weakThis = weak_from_this();
    events->subscribe(weakThis, [weakThis, oldSID, completion](std::optional<std::string> sid) {
        if (auto self = weakThis.lock())
            self->subscriptionAnswered(std::move(sid), oldSID, completion);
        else if (completion)
            completion(false);
    });
}

// If the old SID is "a" and the answer is "b", eventUUID_ becomes "b" and "a" is unsubscribed. If
// the answer is "a" again, nothing is cancelled. With no answer, the SID and flag stay unchanged
// and the completion reports the previous flag.
void BasicUPnPService::subscriptionAnswered(std::optional<std::string> sid, std::optional<std::string> oldSID,
                                            const std::function<void(bool)>& completion) {
    bool cancelOld = false;
    std::optional<std::string> url;
    bool subscribed;
    {
        std::lock_guard<std::mutex> guard(mPropertyMutex);
        mSubscribing = false;
        // A refused renewal keeps the SID that still holds (its entry may yet
        // be renewed at the next timer firing) instead of forgetting it.
        if (sid) {
            eventUUID_ = sid;
            mIsSubscribedForEvents = true;
            cancelOld = oldSID && *oldSID != *sid;
            if (cancelOld && mEventURL)
                url = platform::URLLoader::resolve(mBaseURL.value_or(std::string()), *mEventURL);
        }
        subscribed = mIsSubscribedForEvents;
    }
    if (sid) {
        if (oldSID)
            platform::Log("[UPnP] service re-subscribed for events. uuid:" + *sid + ", old uuid:" + *oldSID);
        else
            platform::Log("[UPnP] Service subscribed for events. uuid:" + *sid);
        if (cancelOld && url)
            if (auto events = mEvents.lock()) events->unsubscribe(*url, *oldSID);
    }
    if (completion) completion(subscribed);
}

// The event URL is resolved against the base URL, or against an empty base when none is known.
std::optional<std::string> BasicUPnPService::GetUPnPEventURL() {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    if (!mEventURL) return std::nullopt;
    return platform::URLLoader::resolve(mBaseURL.value_or(std::string()), *mEventURL);
}

// The timer arguments are unused. The current SID becomes oldSID, so the answer is logged and
// handled as a re-subscription.
void BasicUPnPService::subscriptionTimerExpiresIn(std::int32_t, std::int32_t, double) {
    subscribeOrResubscribeForEventsWithCompletion(nullptr);
}

void BasicUPnPService::UPnPEvent(const UPnPEventDictionary& events) {
    mObservers.forEach(
        [&](const std::shared_ptr<BasicUPnPServiceObserver>& observer) { observer->basicUPnPService(this, events); });
}

// Each generated getter returns a copy taken under the lock, so callers never see a field halfway
// through an update.
#define PELLOVANI_TEXT_PROPERTY(getter, setter, field)                \
    std::optional<std::string> BasicUPnPService::getter() const {     \
        std::lock_guard<std::mutex> guard(mPropertyMutex);            \
        return field;                                                 \
    }                                                                 \
    void BasicUPnPService::setter(std::optional<std::string> value) { \
        std::lock_guard<std::mutex> guard(mPropertyMutex);            \
        (field) = std::move(value);                                   \
    }

PELLOVANI_TEXT_PROPERTY(serviceType, setServiceType, mServiceType)
PELLOVANI_TEXT_PROPERTY(baseURL, setBaseURL, mBaseURL)
PELLOVANI_TEXT_PROPERTY(baseURLString, setBaseURLString, mBaseURLString)
PELLOVANI_TEXT_PROPERTY(descriptionURL, setDescriptionURL, mDescriptionURL)
PELLOVANI_TEXT_PROPERTY(eventURL, setEventURL, mEventURL)
PELLOVANI_TEXT_PROPERTY(controlURL, setControlURL, mControlURL)
#undef PELLOVANI_TEXT_PROPERTY

BasicUPnPService::StateVariables BasicUPnPService::stateVariables() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return mStateVariables;
}

void BasicUPnPService::setStateVariable(std::shared_ptr<StateVariable> variable) {
    if (!variable || !variable->name()) return;
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    mStateVariables[*variable->name()] = std::move(variable);
}

std::string BasicUPnPService::urn() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return mUrn;
}

void BasicUPnPService::setUrn(std::string urn) {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    mUrn = std::move(urn);
}

std::shared_ptr<SoapAction> BasicUPnPService::soap() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return mSoap;
}

bool BasicUPnPService::isSetUp() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return mIsSetUp;
}

void BasicUPnPService::setIsSetUp(bool value) {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    mIsSetUp = value;
}

bool BasicUPnPService::isSubscribedForEvents() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return mIsSubscribedForEvents;
}

void BasicUPnPService::setIsSubscribedForEvents(bool value) {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    mIsSubscribedForEvents = value;
}

std::optional<std::string> BasicUPnPService::eventUUID() const {
    std::lock_guard<std::mutex> guard(mPropertyMutex);
    return eventUUID_;
}

}  // namespace upnp
