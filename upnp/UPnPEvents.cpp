/*
 * Runs the control point's side of GENA eventing. create starts the callback HTTP server and four
 * worker threads, and subscribe queues runSubscribe on those workers. runSubscribe sends
 * SUBSCRIBE, stores the granted SID with its timeout in mEventSubscribers and answers every
 * completion that joined the request. Each NOTIFY the server receives goes through request, which
 * finds the subscriber by SID, parses the body and calls its UPnPEvent, or parks the body in
 * mPending when it arrives before its SUBSCRIBE answer. A repeating timer runs
 * manageSubscriptionTimeouts to ask subscribers for renewal and to drop expired entries. shutdown
 * stops the timer, then the workers, then the server.
 */
#include "upnp/UPnPEvents.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/core/Log.h"
#include "platform/core/ThreadName.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLAuthority.h"
#include "platform/net/URLLoader.h"
#include "platform/core/Text.h"

namespace upnp {

namespace {

const char* const kUserAgent = "iOS UPnP/1.1 UPNPCP/1.3.1";
// A SUBSCRIBE or UNSUBSCRIBE answer carries no body worth keeping.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

using platform::EqualsIgnoringCase;

}  // namespace

// Both clocks report seconds as a double, taken from system_clock and steady_clock.
UPnPEvents::Clock UPnPEvents::Clock::system() {
    Clock clock;
    clock.wallSeconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    clock.monotonicSeconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    return clock;
}

std::shared_ptr<UPnPEvents> UPnPEvents::create() { return create(Options{}); }

std::shared_ptr<UPnPEvents> UPnPEvents::create(Options options) {
    // The constructor is private, so make_shared cannot reach it; the object must be owned by a
    // shared_ptr before start, because the timer uses weak_from_this.
    std::shared_ptr<UPnPEvents> events(new UPnPEvents(std::move(options)));
    events->mServer->start();
    // Registered after start; shutdown removes this observer before stopping the server.
    events->mServer->addObserver(events.get());
    return events;
}

UPnPEvents::UPnPEvents(Options options)
    : mOptions(std::move(options)), mServer(std::make_unique<BasicHTTPServer_ObjC>(mOptions.port, mOptions.server)) {
    // Workers of our own rather than a shared pool: they are joined on
    // shutdown, and they live in the network namespace of the thread that made
    // the event manager, as its server does.
    for (std::size_t n = 0; n < kWorkers; ++n) {
        mWorkers.emplace_back([this] { workerThread(); });
        platform::SetThreadName(mWorkers.back().native_handle(), "upnp-events");
    }
}

// Destruction runs the full shutdown: timer stopped, queued tasks waited for, workers joined,
// server stopped.
UPnPEvents::~UPnPEvents() { shutdown(); }

void UPnPEvents::start() {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mShutDown) return;
    if (!mTimeoutTimer) {
        // The timer holds only a weak reference, so it never keeps the event manager alive; a
        // firing after its last owner lets go does nothing.
        std::weak_ptr<UPnPEvents> weak = weak_from_this();
        mTimeoutTimer = std::make_unique<platform::DispatchTimer>(platform::DispatchQueue::global(),
                                                                  mOptions.timerInterval, [weak] {
                                                                      if (auto self = weak.lock()) self->timerFired();
                                                                  });
    }
    // A start after stop makes a new timer, since stop takes the old one away.
    mTimerActive = true;
    mTimeoutTimer->start();
}

void UPnPEvents::timerFired() {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // A delayed check scheduled in runSubscribe also arrives here and is ignored once stop has
        // run.
        if (!mTimerActive) return;
        // Recorded so stop can wait for this firing to end.
        mFiringThreads.insert(std::this_thread::get_id());
    }
    manageSubscriptionTimeouts();
    std::lock_guard<std::mutex> guard(mMutex);
    // Erasing the one found element, not by key, removes just this firing when the same thread has
    // entered more than once.
    mFiringThreads.erase(mFiringThreads.find(std::this_thread::get_id()));
    mTasksDone.notify_all();
}

void UPnPEvents::stop() {
    std::unique_ptr<platform::DispatchTimer> timer;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // The timer is moved out and cancelled only after the lock is released.
        timer = std::move(mTimeoutTimer);
        mTimerActive = false;
    }
    if (timer) timer->cancel();
    // A firing already under way is waited for, so no subscriber hears from
    // the timer once stop returns; unless stop is called from that firing
    // (a subscriber stopping us, or our last owner let go there).
    std::unique_lock<std::mutex> guard(mMutex);
    // The predicate holds when every recorded firing belongs to this thread, so a stop called from
    // inside a firing does not wait for itself.
    mTasksDone.wait(guard,
                    [this] { return mFiringThreads.size() == mFiringThreads.count(std::this_thread::get_id()); });
}

void UPnPEvents::shutdown() {
    stop();
    {
        std::unique_lock<std::mutex> guard(mMutex);
        mShutDown = true;
        // Queued SUBSCRIBE and UNSUBSCRIBE tasks finish first; mShutDown, set above, keeps
        // subscribe and unsubscribe from queueing new ones meanwhile.
        mTasksDone.wait(guard, [this] { return mTasksRunning == 0; });
        // A second call returns here, so the destructor's call after an explicit shutdown does
        // nothing more.
        if (mServerStopped) return;
        mServerStopped = true;
        mWorkersStopping = true;
    }
    // Workers wake, find the queue empty and mWorkersStopping set, and return.
    mTaskQueued.notify_all();
    for (auto& worker : mWorkers)
        if (worker.joinable()) worker.join();
    mServer->removeObserver(this);
    mServer->stop();
}

void UPnPEvents::runTaskLocked(std::function<void()> task) {
    // Counted when queued, not when started, so shutdown's wait also covers tasks still in the
    // queue.
    ++mTasksRunning;
    mTasks.push_back(std::move(task));
    mTaskQueued.notify_one();
}

void UPnPEvents::workerThread() {
    std::unique_lock<std::mutex> guard(mMutex);
    for (;;) {
        mTaskQueued.wait(guard, [this] { return mWorkersStopping || !mTasks.empty(); });
        // The queue is empty here only when stopping, since the wait otherwise needs a task; tasks
        // still queued are run before a worker exits.
        if (mTasks.empty()) return;
        auto task = std::move(mTasks.front());
        mTasks.pop_front();
        // The task runs without the lock, as it may block on the network for the whole request
        // timeout.
        guard.unlock();
        task();
        guard.lock();
        --mTasksRunning;
        mTasksDone.notify_all();
    }
}

std::string UPnPEvents::callbackURL(const std::string& eventURL) {
    std::string address;
    // The local address used to reach the device is asked for only when the server was given
    // neither an IP nor a bind address.
    if (mOptions.server.ipAddress.empty() && mOptions.server.bindAddress.empty()) {
        const auto source = platform::URLLoader::sourceAddressTowardsHost(eventURL);
        // The event server has IPv4 alone.
        if (source && source->find(':') == std::string::npos) address = *source;
    }
    // An IPv6 source address, or none at all, falls back to the server's own address.
    if (address.empty()) address = mServer->getIPAddress();
    // GENA wants the CALLBACK value in angle brackets.
    return "<http://" + platform::URLAuthority(address, mServer->getPort()) + "/Event>";
}

std::int32_t UPnPEvents::grantedTimeout(const std::optional<std::string>& timeoutHeader) {
    // UDA 1.1 section 4.1.2: the device always answers with the duration it
    // grants; an answer without one (or one we cannot read) is taken as the
    // shortest a device may grant, so the subscription is renewed in time
    // instead of being dropped at the next check.
    if (!timeoutHeader) return kMinimumTimeout;
    const auto at = timeoutHeader->find("Second-");
    if (at == std::string::npos) return kMinimumTimeout;
    // Seven is the length of "Second-". "Second-120" gives 120, while "Second-infinite" stops
    // strtoll at once and gives 300, and "Second-0" also gives 300.
    const char* text = timeoutHeader->c_str() + at + 7;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // A shorter grant stands as granted: renewed as if it were longer, the
    // subscription would lapse and its events be lost until then.
    if (end == text || value < 1) return kMinimumTimeout;
    // A grant beyond the int32 range is clamped to its maximum.
    return static_cast<std::int32_t>(std::min<long long>(value, std::numeric_limits<std::int32_t>::max()));
}

std::string UPnPEvents::trimmedBody(const std::string& body) {
    // Bodies of ten bytes or fewer are returned as they are. Otherwise up to ten trailing zero
    // bytes are cut, so a 20-byte body ending in two zeros keeps 18.
    if (body.size() < 11) return body;
    std::size_t cut = 0;
    while (cut < 10 && body[body.size() - 1 - cut] == '\0') ++cut;
    return body.substr(0, body.size() - cut);
}

void UPnPEvents::subscribe(std::weak_ptr<UPnPEvents_Observer> observer, SubscribeCompletion completion) {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (!mShutDown && !observer.expired()) {
            // One SUBSCRIBE per subscriber at a time: a second request joins
            // the one in flight and hears its answer.
            auto [inFlight, first] = mSubscribing.try_emplace(observer);
            // Every caller's completion is queued, the first one and those that join it.
            if (completion) inFlight->second.push_back(std::move(completion));
            // A joiner returns here; its completion is answered by the first request's
            // runSubscribe.
            if (!first) return;
            // Counted so that request keeps early NOTIFYs and runSubscribe knows when to drop
            // them.
            ++mSubscribesInFlight;
            runTaskLocked([this, observer = std::move(observer)] { runSubscribe(observer); });
            return;
        }
    }
    // Shut down, or the subscriber already gone: the completion runs at once, on the caller's
    // thread, with no SID.
    if (completion) completion(std::nullopt);
}

void UPnPEvents::runSubscribe(const std::weak_ptr<UPnPEvents_Observer>& observer) {
    std::optional<std::string> eventURL;
    // The subscriber is held only while its URL is read, never across the network call.
    if (const auto subscriber = observer.lock()) eventURL = subscriber->GetUPnPEventURL();

    long status = 0;
    std::optional<std::string> sid, timeoutText;
    if (eventURL) {
        platform::URLRequest request;
        request.url = *eventURL;
        request.method = "SUBSCRIBE";
        request.headers = {{"USER-AGENT", kUserAgent},
                           {"CALLBACK", callbackURL(*eventURL)},
                           {"NT", "upnp:event"},
                           {"TIMEOUT", "Second-" + std::to_string(kRequestedTimeout)}};
        request.timeout = mOptions.requestTimeout;
        request.maxBodyBytes = kMaxAnswerBytes;
        request.followRedirects = false;
        platform::Log("[UPnP] Subscribing for GENA notifications to URL: " + *eventURL);
        platform::URLResponse response;
        platform::URLError error;
        // A transport failure leaves status at 0, which the failure log below reports.
        if (platform::URLLoader::sendSynchronousRequest(request, &response, &error)) {
            status = response.statusCode;
            // Only a 200 answer is searched for SID and TIMEOUT, with header names compared
            // without case.
            if (status == 200) {
                for (const auto& [name, value] : response.headers) {
                    if (EqualsIgnoringCase(name, "SID"))
                        sid = value;
                    else if (EqualsIgnoringCase(name, "TIMEOUT"))
                        timeoutText = value;
                }
            }
        }
    }
    // An empty SID counts as a failed subscription.
    if (sid && sid->empty()) sid.reset();

    bool flush = false;
    std::vector<SubscribeCompletion> completions;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (const auto waiting = mSubscribing.find(observer); waiting != mSubscribing.end()) {
            // Completions are taken out now and called after the lock is gone.
            completions = std::move(waiting->second);
            mSubscribing.erase(waiting);
        }
        if (sid) {
            ObserverEntry entry;
            entry.observer = observer;
            entry.timeout = grantedTimeout(timeoutText);
            // Wall time is only reported to the subscriber; grantedAt on the monotonic clock is
            // what renewal and expiry are measured from.
            entry.subscriptiontime = mOptions.clock.wallSeconds();
            entry.grantedAt = mOptions.clock.monotonicSeconds();
            entry.eventURL = *eventURL;
            platform::Log("[UPnP-GENA] Subscribed successfully < uuid: " + *sid +
                          " | timeout: " + std::to_string(entry.timeout) + " >");
            // The periodic check may come too late for a short grant: one
            // more check is due just past its half-time.
            if (mTimerActive && std::chrono::seconds(entry.timeout) / 2 < mOptions.timerInterval) {
                std::weak_ptr<UPnPEvents> weak = weak_from_this();
                // Example: a 60-second grant with the default 60000 ms interval adds a check after
                // 30250 ms, when elapsed just exceeds half of 60 and renewal is asked.
                platform::DispatchQueue::global().after(std::chrono::milliseconds(entry.timeout * 1000 / 2 + 250),
                                                        [weak] {
                                                            if (auto self = weak.lock()) self->timerFired();
                                                        });
            }
            // A SID granted again replaces its earlier entry, which resets grantedAt.
            mEventSubscribers[*sid] = std::move(entry);
            flush = std::any_of(mPending.begin(), mPending.end(), [&](const auto& p) { return p.sid == *sid; });
            // While the SID is in mFlushing, request parks new NOTIFYs behind the early ones, so
            // their order holds.
            if (flush) mFlushing.insert(*sid);
        } else {
            platform::Log("[UPnP-GENA] Cannot subscribe for events, server return code : " + std::to_string(status));
        }
        --mSubscribesInFlight;
        if (mSubscribesInFlight == 0) {
            // No answer can come now that would make these SIDs known.
            std::erase_if(mPending,
                          [&](const PendingNotify& pending) { return !mEventSubscribers.contains(pending.sid); });
        }
    }
    // Flushing runs before the completions, so early events reach the subscriber before it learns
    // its SID.
    if (flush) flushPending(*sid);
    for (const auto& completion : completions) completion(sid);
}

void UPnPEvents::flushPending(const std::string& sid) {
    // A parser of its own, because the member parser belongs to the server's thread and this runs
    // on a worker.
    UPnPEventParser ownParser;
    for (;;) {
        std::shared_ptr<UPnPEvents_Observer> observer;
        std::string body;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            // One body is taken per turn, and the lock is released before parsing, so request can
            // keep queueing for this SID meanwhile.
            const auto next =
                std::find_if(mPending.begin(), mPending.end(), [&](const auto& pending) { return pending.sid == sid; });
            if (next == mPending.end()) {
                // Cleared only when none are left; after that, request delivers this SID directly.
                mFlushing.erase(sid);
                return;
            }
            body = std::move(next->body);
            mPending.erase(next);
            if (const auto entry = mEventSubscribers.find(sid); entry != mEventSubscribers.end())
                observer = entry->second.observer.lock();
        }
        // A body whose subscriber is gone is dropped, and the loop goes on.
        if (!observer) continue;
        ownParser.reinit();
        if (parseBody(ownParser, body)) deliver(observer, ownParser.events());
    }
}

void UPnPEvents::unsubscribe(UPnPEvents_Observer& observer, const std::string& sid) {
    // Without an event URL no UNSUBSCRIBE is sent, and the entry is only forgotten here.
    if (const auto url = observer.GetUPnPEventURL())
        unsubscribe(*url, sid);
    else {
        std::lock_guard<std::mutex> guard(mMutex);
        mEventSubscribers.erase(sid);
    }
}

void UPnPEvents::unsubscribe(const std::string& eventURL, const std::string& sid) {
    // An empty SID names no subscription and is ignored.
    if (sid.empty()) return;
    platform::URLRequest request;
    request.url = eventURL;
    request.method = "UNSUBSCRIBE";
    request.headers = {{"USER-AGENT", kUserAgent}, {"SID", sid}};
    request.timeout = mOptions.requestTimeout;
    request.maxBodyBytes = kMaxAnswerBytes;
    request.followRedirects = false;
    std::lock_guard<std::mutex> guard(mMutex);
    // The entry and its pending NOTIFYs are removed at once, even after shutdown; only the request
    // itself is skipped then.
    mEventSubscribers.erase(sid);
    std::erase_if(mPending, [&](const PendingNotify& pending) { return pending.sid == sid; });
    if (mShutDown) return;
    platform::Log("[UPnP-GENA] Unsubscribing from GENA notifications < " + sid + " >");
    // The request and SID are captured by copy, so the task uses nothing of the caller.
    runTaskLocked([request, sid] {
        platform::URLResponse response;
        platform::URLError error;
        if (platform::URLLoader::sendSynchronousRequest(request, &response, &error) && response.statusCode == 200)
            platform::Log("[UPnP-GENA] Successfully unsubscribed from GENA notifivations < " + sid + " >");
    });
}

bool UPnPEvents::canProcessMethod(BasicHTTPServer_ObjC*, const std::string& method) {
    platform::Log("[UPnP-GENA] Incoming event < reqMethod: " + method + " >");
    // Any other method is refused; the comparison ignores case, so "notify" is accepted too.
    return EqualsIgnoringCase(method, "NOTIFY");
}

void UPnPEvents::prunePendingLocked(double now) {
    const double lifetime = std::chrono::duration<double>(mOptions.pendingNotifyLifetime).count();
    std::erase_if(mPending, [&](const PendingNotify& pending) {
        // Example: with the default 5000 ms lifetime, a body received at 100.0 is dropped at
        // 105.5, unless its SID is being flushed, since flushPending will still take it.
        return now - pending.receivedAt > lifetime && !mFlushing.contains(pending.sid);
    });
}

bool UPnPEvents::parseBody(UPnPEventParser& eventParser, const std::string& body) {
    // parseFromData returns 0 on success; trailing zero bytes are cut from the body first.
    const bool parsed = eventParser.parseFromData(trimmedBody(body)) == 0;
    // The empty-event log comes whether or not the parse succeeded.
    if (eventParser.events().empty()) platform::Log("[UPnP-GENA] Received empty <LastChange></LastChange> event");
    return parsed;
}

// Called without mMutex held, by request and by flushPending.
void UPnPEvents::deliver(const std::shared_ptr<UPnPEvents_Observer>& observer, const UPnPEventDictionary& events) {
    observer->UPnPEvent(events);
}

bool UPnPEvents::request(BasicHTTPServer_ObjC*, const std::string&, const std::string&, const std::string&,
                         const std::map<std::string, std::string>& headers, const std::string& body) {
    const auto sidField = headers.find("SID");
    // A NOTIFY without a SID header is ignored.
    if (sidField == headers.end()) return false;
    const std::string& sid = sidField->second;

    // The SID is checked before the body is read: a body for nobody is not
    // parsed at all.
    std::shared_ptr<UPnPEvents_Observer> observer;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        const double now = mOptions.clock.monotonicSeconds();
        // Old pending bodies are pruned on every NOTIFY as well as on every timer check.
        prunePendingLocked(now);
        const auto entry = mEventSubscribers.find(sid);
        const bool known = entry != mEventSubscribers.end();
        // An unknown SID, or one whose earlier bodies are still being flushed, is not delivered
        // here; once 16 bodies are pending, further ones are dropped.
        if (!known || mFlushing.contains(sid)) {
            // UDA 1.1 section 4.2.1: the initial event may overtake the
            // answer to the SUBSCRIBE; keep it while an answer is awaited.
            if ((known || mSubscribesInFlight > 0) && mPending.size() < kMaxPendingNotifies)
                mPending.push_back(PendingNotify{sid, body, now});
            return false;
        }
        // The subscriber is held past the unlock so it outlives the delivery.
        observer = entry->second.observer.lock();
        if (!observer) {
            // Its service is gone; the subscription ends with it.
            mEventSubscribers.erase(entry);
            return false;
        }
    }
    // The member parser is reused and emptied first; its dictionary is passed to the subscriber by
    // reference.
    parser.reinit();
    if (parseBody(parser, body)) deliver(observer, parser.events());
    return false;
}

bool UPnPEvents::response(BasicHTTPServer_ObjC*, int* returncode, std::map<std::string, std::string>* headers,
                          std::string* body) {
    if (body) body->clear();
    if (headers) headers->clear();
    // Every request routed here is answered 200 with no headers and no body.
    if (returncode) *returncode = 200;
    return true;
}

void UPnPEvents::manageSubscriptionTimeouts() {
    struct Renewal {
        std::string sid;
        std::int32_t elapsed;
    };
    std::vector<Renewal> renewals;
    std::vector<std::string> expired;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        const double now = mOptions.clock.monotonicSeconds();
        prunePendingLocked(now);
        for (const auto& [sid, entry] : mEventSubscribers) {
            // Example: a 1800-second grant made at 0 is due for renewal once elapsed passes 900
            // and is expired at 1800; a 300-second grant is renewed from just over 150.
            const double elapsed = now - entry.grantedAt;
            if (elapsed >= entry.timeout)
                expired.push_back(sid);
            else if (elapsed > entry.timeout / 2.0)  // half of an odd grant is not a whole second
                renewals.push_back({sid, static_cast<std::int32_t>(std::floor(elapsed))});
        }
    }
    // Each renewal looks the SID up again, because an earlier subscriber call may have removed it.
    // The subscriber is then called without the lock, with a copy of its entry and the whole
    // seconds elapsed.
    for (const auto& renewal : renewals) {
        std::shared_ptr<UPnPEvents_Observer> observer;
        ObserverEntry entry;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            const auto found = mEventSubscribers.find(renewal.sid);
            if (found == mEventSubscribers.end()) continue;
            entry = found->second;
            observer = entry.observer.lock();
            // A subscriber gone since the scan is dropped instead of asked to renew.
            if (!observer) {
                mEventSubscribers.erase(found);
                continue;
            }
        }
        observer->subscriptionTimerExpiresIn(renewal.elapsed, entry.timeout, entry.subscriptiontime);
    }
    std::lock_guard<std::mutex> guard(mMutex);
    // Time is read again, after the subscriber calls have run.
    const double now = mOptions.clock.monotonicSeconds();
    for (const auto& sid : expired) {
        // Granted anew (the same SID) while the subscribers above ran: kept.
        const auto found = mEventSubscribers.find(sid);
        if (found != mEventSubscribers.end() && now - found->second.grantedAt >= found->second.timeout)
            mEventSubscribers.erase(found);
    }
}

std::optional<ObserverEntry> UPnPEvents::entryForSID(const std::string& sid) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto found = mEventSubscribers.find(sid);
    if (found == mEventSubscribers.end()) return std::nullopt;
    // A copy is returned, so it stays valid after the lock is released.
    return found->second;
}

std::size_t UPnPEvents::subscriptionCount() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mEventSubscribers.size();
}

}  // namespace upnp
