#pragma once
// The GENA client of the control point (UPnP Device Architecture 1.1,
// section 4): SUBSCRIBE and UNSUBSCRIBE, a table of live subscriptions by SID
// with a repeating check of their timeouts, and the NOTIFY requests that
// reach the event-callback server, parsed and handed to the SID's subscriber.
//
// Locks: mMutex guards the table, the pending NOTIFYs and the in-flight
// counts; it is the innermost lock of the control point, taken alone and
// never held while a subscriber, a completion or the network is called.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchTimer.h"
#include "upnp/ObserverEntry.h"
#include "upnp/UPnPEventParser.h"
#include "upnp/UPnPEventSubscriptions.h"
#include "upnp/eventserver/BasicHTTPServer_ObjC.h"

namespace upnp {

class UPnPEvents : public UPnPEventSubscriptions,
                   public BasicHTTPServer_ObjC_Observer,
                   public std::enable_shared_from_this<UPnPEvents> {
public:
    // Where time comes from; tests pass their own to reach renewal and expiry
    // without waiting.
    struct Clock {
        std::function<double()> wallSeconds;       // seconds since 1970
        std::function<double()> monotonicSeconds;  // any origin, never goes back
        static Clock system();
    };
    struct Options {
        std::uint16_t port = BasicHTTPServer_ObjC::kDefaultPort;
        SocketServerOptions server;
        Clock clock = Clock::system();
        std::chrono::milliseconds timerInterval{60000};
        std::chrono::milliseconds requestTimeout{15000};
        // How long a NOTIFY whose SID is not yet known is kept while a
        // SUBSCRIBE is in flight.
        std::chrono::milliseconds pendingNotifyLifetime{5000};
    };

    static constexpr std::int32_t kRequestedTimeout = 1800;
    static constexpr std::int32_t kMinimumTimeout = 300;
    static constexpr std::size_t kMaxPendingNotifies = 16;
    // Concurrent SUBSCRIBE/UNSUBSCRIBE requests (each may wait its time-out).
    static constexpr std::size_t kWorkers = 4;

    // Creates and starts the event-callback server and registers with it.
    static std::shared_ptr<UPnPEvents> create();
    static std::shared_ptr<UPnPEvents> create(Options options);
    // Stops the timer and the server and joins the subscription workers.
    ~UPnPEvents() override;
    UPnPEvents(const UPnPEvents&) = delete;
    UPnPEvents& operator=(const UPnPEvents&) = delete;

    // Starts the repeating timeout check; the first firing comes one interval
    // from now.
    void start();
    // Cancels the timer and waits for a firing under way (not when called
    // from that firing).
    void stop();
    // Stops the timer and the server, refuses new subscriptions and waits for
    // the SUBSCRIBE/UNSUBSCRIBE tasks already started. Idempotent.
    void shutdown();

    // UPnPEventSubscriptions
    void subscribe(std::weak_ptr<UPnPEvents_Observer> observer, SubscribeCompletion completion) override;
    void unsubscribe(const std::string& eventURL, const std::string& sid) override;
    // The same, for a live subscriber: its own event URL.
    void unsubscribe(UPnPEvents_Observer& observer, const std::string& sid);

    // BasicHTTPServer_ObjC_Observer: NOTIFY only, always answered 200.
    bool canProcessMethod(BasicHTTPServer_ObjC* sender, const std::string& method) override;
    bool request(BasicHTTPServer_ObjC* sender, const std::string& method, const std::string& path,
                 const std::string& version, const std::map<std::string, std::string>& headers,
                 const std::string& body) override;
    bool response(BasicHTTPServer_ObjC* sender, int* returncode, std::map<std::string, std::string>* headers,
                  std::string* body) override;

    // One check of every subscription: renewal calls first (more than half the
    // granted time gone), then removal of the expired ones.
    void manageSubscriptionTimeouts();

    // The CALLBACK URL given in SUBSCRIBE to the service at `eventURL`: the
    // event server's port at the address of ours from which that device is
    // reached (it listens on every address), so that a device on another
    // link than the first interface's can call back; the server's own
    // address when it is bound to one, or no IPv4 route leads to the device.
    std::string callbackURL(const std::string& eventURL);
    // A copy of the live subscription under the SID, none when absent.
    std::optional<ObserverEntry> entryForSID(const std::string& sid) const;
    std::size_t subscriptionCount() const;
    BasicHTTPServer_ObjC& server() { return *mServer; }

    // The TIMEOUT header of a SUBSCRIBE answer read as seconds granted:
    // "Second-<n>" with the floor applied; a missing or unreadable value is
    // the floor (RFC/UDA 4.1.2: the device always grants a duration).
    static std::int32_t grantedTimeout(const std::optional<std::string>& timeoutHeader);
    // A NOTIFY body with the run of zero bytes among its last ten cut off.
    static std::string trimmedBody(const std::string& body);

private:
    struct PendingNotify {
        std::string sid;
        std::string body;
        double receivedAt;
    };

    explicit UPnPEvents(Options options);
    void timerFired();
    void runSubscribe(const std::weak_ptr<UPnPEvents_Observer>& observer);
    void runTaskLocked(std::function<void()> task);
    void workerThread();
    void flushPending(const std::string& sid);
    void prunePendingLocked(double now);
    static bool parseBody(UPnPEventParser& parser, const std::string& body);
    static void deliver(const std::shared_ptr<UPnPEvents_Observer>& observer, const UPnPEventDictionary& events);

    const Options mOptions;

    // Guards every field below it.
    mutable std::mutex mMutex;
    std::condition_variable mTasksDone;
    std::map<std::string, ObserverEntry> mEventSubscribers;
    // NOTIFYs that came while a SUBSCRIBE was in flight and their SID was not
    // yet known (a device may send the initial event before its answer to the
    // SUBSCRIBE reaches us), and those that came for a SID whose earlier ones
    // are still being handed over, so the order holds.
    std::deque<PendingNotify> mPending;
    std::set<std::string> mFlushing;
    // Subscribers with a SUBSCRIBE in flight, with the completions waiting
    // for its answer.
    std::map<std::weak_ptr<UPnPEvents_Observer>, std::vector<SubscribeCompletion>,
             std::owner_less<std::weak_ptr<UPnPEvents_Observer>>>
        mSubscribing;
    std::size_t mSubscribesInFlight = 0;
    // SUBSCRIBE and UNSUBSCRIBE tasks, run by mWorkers.
    std::deque<std::function<void()>> mTasks;
    std::condition_variable mTaskQueued;
    std::size_t mTasksRunning = 0;
    bool mWorkersStopping = false;
    bool mShutDown = false;
    bool mServerStopped = false;
    std::unique_ptr<platform::DispatchTimer> mTimeoutTimer;
    bool mTimerActive = false;
    // Threads running a timer firing now (stop waits for them).
    std::multiset<std::thread::id> mFiringThreads;

    // Used only on the server's thread.
    UPnPEventParser parser;
    std::unique_ptr<BasicHTTPServer_ObjC> mServer;
    std::vector<std::thread> mWorkers;
};

}  // namespace upnp
