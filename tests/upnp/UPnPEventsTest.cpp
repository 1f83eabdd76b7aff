// GENA subscriptions of the event manager against a loopback device stub:
// the exact SUBSCRIBE and UNSUBSCRIBE requests, granted timeouts, renewal and
// expiry on an injected clock, and NOTIFY delivery through the callback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/LoopbackHttpStub.h"
#include "upnp/BasicUPnPService.h"
#include "upnp/DeviceTestSupport.h"
#include "upnp/UPnPEventParser.h"
#include "upnp/UPnPEvents.h"
#include "upnp/eventserver/Client.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackHttpStub;
using upnp::UPnPEventDictionary;
using upnp::UPnPEvents;

// A clock the test moves by hand.
struct ManualClock {
    // Wall and monotonic readings start at different values. advance moves both by the same
    // amount, while WallClockJumpsNeitherExpireNorProlong moves only wall.
    std::atomic<double> wall{1.8e9};
    std::atomic<double> monotonic{1000.0};
    // Both lambdas capture this, so the ManualClock must outlive any UPnPEvents built with it. The
    // fixture's clock member outlives the events created in each test body.
    UPnPEvents::Clock clock() {
        return {[this] { return wall.load(); }, [this] { return monotonic.load(); }};
    }
    // Each reading is a load followed by a store, not one atomic step. Only the test thread calls
    // advance; the manager only reads.
    void advance(double seconds) {
        wall = wall + seconds;
        monotonic = monotonic + seconds;
    }
};

// Records events and renewal calls under one mutex, because they arrive on the manager's and the
// callback server's threads while the test thread reads them.
class Subscriber : public upnp::UPnPEvents_Observer {
public:
    explicit Subscriber(std::string url) : mURL(std::move(url)) {}

    // Appends under the lock and wakes any waitForEvents caller, whose predicate counts the stored
    // events.
    void UPnPEvent(const UPnPEventDictionary& events) override {
        std::lock_guard lock(mMutex);
        mEvents.push_back(events);
        mChanged.notify_all();
    }
    // The SUBSCRIBE request line takes its path from this URL, e.g.
    // device.url("/AVTransport/event") gives "SUBSCRIBE /AVTransport/event HTTP/1.1".
    std::optional<std::string> GetUPnPEventURL() override { return mURL; }
    // Only records the call: seconds since the grant, the granted timeout and the wall time of the
    // grant. It never resubscribes, so the tests call SubscribeNow themselves to answer a renewal.
    void subscriptionTimerExpiresIn(std::int32_t elapsed, std::int32_t timeout, double granted) override {
        std::lock_guard lock(mMutex);
        mRenewals.push_back({elapsed, timeout, granted});
    }

    struct Renewal {
        std::int32_t elapsed, timeout;
        double granted;
    };
    // Returns a copy of everything received, which holds fewer than count entries if the timeout
    // passes first. With 0ms it is a snapshot check that no further event arrived.
    std::vector<UPnPEventDictionary> waitForEvents(std::size_t count, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(mMutex);
        mChanged.wait_for(lock, timeout, [&] { return mEvents.size() >= count; });
        return mEvents;
    }
    // Returns a copy taken under the lock, so the caller can index it while the manager keeps
    // appending.
    std::vector<Renewal> renewals() {
        std::lock_guard lock(mMutex);
        return mRenewals;
    }

private:
    std::string mURL;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<UPnPEventDictionary> mEvents;
    std::vector<Renewal> mRenewals;
};

// timeoutField must carry its own CRLF. Passing another spelling, such as a lower-case field name,
// exercises the manager's header lookup.
std::string SubscribeAnswer(const std::string& sid, const std::string& timeoutField = "TIMEOUT: Second-1800\r\n") {
    return "HTTP/1.1 200 OK\r\nSID: " + sid + "\r\n" + timeoutField + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// Wraps property elements in a propertyset root in the UPnP event namespace, the body shape a
// NOTIFY carries.
std::string PropertySet(const std::string& properties) {
    return "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" + properties +
           "</e:propertyset>";
}

// LastChange holds an escaped AVT Event document with TransportState at InstanceID 0. The parser
// unescapes and flattens it, so TransportState appears as its own dictionary key.
std::string TransportLastChange(const std::string& state) {
    return "<e:property><LastChange>&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;"
           "&lt;InstanceID val=&quot;0&quot;&gt;&lt;TransportState val=&quot;" +
           state + "&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property>";
}

// Sends one NOTIFY to the callback server; its answer.
std::string Notify(std::uint16_t port, const std::string& sid, const std::string& body,
                   const std::string& method = "NOTIFY") {
    // Connects to the callback server on the loopback address at the given port.
    testclient::Client client(port);
    std::string request = method +
                          " /Event HTTP/1.1\r\nHOST: 127.0.0.1\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                          "NT: upnp:event\r\nNTS: upnp:propchange\r\n";
    // An empty sid sends no SID header at all, rather than an empty one.
    if (!sid.empty()) request += "SID: " + sid + "\r\n";
    // CONTENT-LENGTH counts every byte of body, including any zero bytes a test appends after the
    // XML.
    request += "SEQ: 0\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    client.send(request);
    // 19 is the length of "HTTP/1.1 200 OK\r\n\r\n", the answer the tests compare against.
    return client.receive(19, 3000);
}

class UPnPEventsTest : public ::testing::Test {
protected:
    // requestTimeout bounds how long a SUBSCRIBE waits for the device. The default timerInterval
    // of an hour leaves the periodic check to the tests that call manageSubscriptionTimeouts by
    // hand; the timer tests pass 20ms.
    std::shared_ptr<UPnPEvents> makeEvents(std::chrono::milliseconds requestTimeout = 3s,
                                           std::chrono::milliseconds timerInterval = 1h) {
        UPnPEvents::Options options;
        options.port = 54809;
        options.server.ipAddress = "127.0.0.1";
        options.server.bindAddress = "127.0.0.1";
        options.server.findRetries = 1;
        // All grant, renewal and expiry arithmetic reads time from the ManualClock instead of real
        // time.
        options.clock = clock.clock();
        options.timerInterval = timerInterval;
        options.requestTimeout = requestTimeout;
        return UPnPEvents::create(options);
    }
    // Subscribes and waits for the completion.
    static std::optional<std::string> SubscribeNow(UPnPEvents& events, const std::shared_ptr<Subscriber>& subscriber) {
        // If no completion comes within 10 s, returns the text "(no completion)". It equals
        // neither a real SID nor nullopt, so the caller's expectation fails instead of hanging.
        std::promise<std::optional<std::string>> answered;
        events.subscribe(subscriber, [&](std::optional<std::string> sid) { answered.set_value(sid); });
        // The future is taken after subscribe returns; the promise keeps a value set earlier, so
        // an immediate completion is not lost.
        auto future = answered.get_future();
        if (future.wait_for(10s) != std::future_status::ready) return std::string("(no completion)");
        return future.get();
    }

    ManualClock clock;
};

TEST_F(UPnPEventsTest, SubscribeSendsTheExactRequestAndStoresTheGrant) {
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:sub-1"); });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/AVTransport/event"));

    EXPECT_EQ(SubscribeNow(*events, subscriber), "uuid:sub-1");
    ASSERT_EQ(device.requests().size(), 1u);
    const auto request = device.requests()[0];
    // The request target is the path of the subscriber's event URL, not the full URL.
    EXPECT_TRUE(request.starts_with("SUBSCRIBE /AVTransport/event HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nUSER-AGENT: iOS UPnP/1.1 UPNPCP/1.3.1\r\n"), std::string::npos) << request;
    // CALLBACK names the port the callback server actually bound and the /Event path that Notify
    // posts to.
    EXPECT_NE(
        request.find("\r\nCALLBACK: <http://127.0.0.1:" + std::to_string(events->server().getPort()) + "/Event>\r\n"),
        std::string::npos)
        << request;
    EXPECT_NE(request.find("\r\nNT: upnp:event\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nTIMEOUT: Second-1800\r\n"), std::string::npos) << request;
    // Only renewals of an existing grant may name a SID.
    EXPECT_EQ(request.find("\r\nSID:"), std::string::npos) << "a new subscription carries no SID";

    // The table is keyed by the SID the device granted.
    const auto entry = events->entryForSID("uuid:sub-1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->timeout, 1800);
    // subscriptiontime is the wall reading at the grant. The clock has not moved since, so it
    // equals the current wall value.
    EXPECT_DOUBLE_EQ(entry->subscriptiontime, clock.wall.load());
}

// Anything unreadable, zero or missing yields the 300 s floor, not zero. A value beyond 32 bits
// clamps to 2147483647, the largest int32_t.
TEST_F(UPnPEventsTest, GrantedTimeoutIsReadWithTheFloor) {
    struct Case {
        const char* name;
        std::optional<std::string> header;
        std::int32_t expected;
    };
    // "Second- +600" gives 600, so white space and a plus sign before the digits are accepted.
    const Case cases[] = {
        {"granted as asked", "Second-1800", 1800},
        {"a short grant stands as granted", "Second-120", 120},
        {"zero is unreadable, the floor", "Second-0", 300},
        {"a word instead of digits is the floor", "Second-infinite", 300},
        {"leading white space and sign", "Second- +600", 600},
        {"missing field is the floor, not zero", std::nullopt, 300},
        {"without Second- is the floor, not zero", "1800", 300},
        {"beyond 32 bits is clamped", "Second-99999999999", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(UPnPEvents::grantedTimeout(c.header), c.expected) << c.name;

    // The field is found whatever the case of its name.
    LoopbackHttpStub device(
        [](const std::string&) { return SubscribeAnswer("uuid:lower", "timeout: Second-600\r\n"); });
    // The stub answers with a lower-case "timeout:" field, yet the stored timeout is 600.
    auto events = makeEvents();
    ASSERT_EQ(SubscribeNow(*events, std::make_shared<Subscriber>(device.url("/e"))), "uuid:lower");
    EXPECT_EQ(events->entryForSID("uuid:lower")->timeout, 600);
}

// Three failures: a 412 status, a 200 without a SID, and silence past the request timeout. Each
// must complete with nullopt and add no table entry.
TEST_F(UPnPEventsTest, RefusedOrUnansweredSubscribeGivesNoSID) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: the device never answers
    };
    const Case cases[] = {
        {"precondition failed", LoopbackHttpStub::Answer(412, "")},
        {"200 without SID", std::string("HTTP/1.1 200 OK\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\n\r\n")},
        {"no answer in time", std::nullopt},
    };
    for (const auto& c : cases) {
        // c is captured by reference and outlives the stub. A nullopt answer makes the stub never
        // reply.
        LoopbackHttpStub device([&](const std::string&) { return c.answer; });
        // A 500 ms request timeout keeps the "no answer" case short, well inside SubscribeNow's 10
        // s wait.
        auto events = makeEvents(500ms);
        EXPECT_EQ(SubscribeNow(*events, std::make_shared<Subscriber>(device.url("/e"))), std::nullopt) << c.name;
        EXPECT_EQ(events->subscriptionCount(), 0u) << c.name;
    }
}

// The stub holds its answer until release is set, so the second subscribe arrives while the first
// is still in flight. Both completions must get the single request's SID.
TEST_F(UPnPEventsTest, OneSubscribeInFlightPerSubscriber) {
    std::promise<void> release;
    auto released = release.get_future().share();
    LoopbackHttpStub device([&](const std::string&) {
        // wait_for bounds the hold at 5 s in case release is never set.
        released.wait_for(5s);
        return SubscribeAnswer("uuid:once");
    });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    std::promise<std::optional<std::string>> first, second;
    events->subscribe(subscriber, [&](auto sid) { first.set_value(sid); });
    events->subscribe(subscriber, [&](auto sid) { second.set_value(sid); });
    release.set_value();
    EXPECT_EQ(first.get_future().get(), "uuid:once");
    EXPECT_EQ(second.get_future().get(), "uuid:once");
    EXPECT_EQ(device.requests().size(), 1u);
}

TEST_F(UPnPEventsTest, RenewalAndExpiryFollowTheInjectedClock) {
    std::mutex scriptMutex;
    // Scripted SUBSCRIBE answers are consumed in order, and a 500 answers once they run out.
    // UNSUBSCRIBE gets 200 without consuming an entry.
    std::vector<std::string> answers = {SubscribeAnswer("uuid:first")};
    LoopbackHttpStub device([&](const std::string& request) -> std::optional<std::string> {
        if (request.starts_with("UNSUBSCRIBE")) return LoopbackHttpStub::Answer(200, "");
        std::lock_guard lock(scriptMutex);
        if (answers.empty()) return LoopbackHttpStub::Answer(500, "");
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:first");
    // The wall time of the grant, which later renewal records must repeat.
    const double granted = clock.wall.load();

    // Half the time is not yet more than half.
    clock.advance(900);
    // 900 s of an 1800 s grant is exactly half. Renewal requires strictly more than half, so
    // nothing is recorded.
    events->manageSubscriptionTimeouts();
    EXPECT_TRUE(subscriber->renewals().empty());

    // 901.5 s have elapsed. The renewal reports elapsed 901 in whole seconds, timeout 1800 and the
    // original grant time.
    clock.advance(1.5);
    events->manageSubscriptionTimeouts();
    ASSERT_EQ(subscriber->renewals().size(), 1u);
    EXPECT_EQ(subscriber->renewals()[0].elapsed, 901);
    EXPECT_EQ(subscriber->renewals()[0].timeout, 1800);
    EXPECT_DOUBLE_EQ(subscriber->renewals()[0].granted, granted);

    // A failed renewal keeps the old SID; the next check asks again.
    EXPECT_EQ(SubscribeNow(*events, subscriber), std::nullopt);
    // The script is empty, so the stub answers 500 and the renewal completes with nullopt. The old
    // entry stays in the table.
    EXPECT_TRUE(events->entryForSID("uuid:first"));
    // At 961.5 s the entry is still past half, so the next check asks the subscriber again.
    clock.advance(60);
    events->manageSubscriptionTimeouts();
    EXPECT_EQ(subscriber->renewals().size(), 2u);

    // The same SID granted again starts its time anew.
    {
        // The stub thread reads answers under this lock, so the refill must take it too.
        std::lock_guard lock(scriptMutex);
        answers = {SubscribeAnswer("uuid:first"), SubscribeAnswer("uuid:second")};
    }
    // The device grants the same SID again, which resets its subscription time to now.
    EXPECT_EQ(SubscribeNow(*events, subscriber), "uuid:first");
    // Only 900 s have passed since the new grant, so no renewal is due even though 1861.5 s have
    // passed since the first grant.
    clock.advance(900);
    events->manageSubscriptionTimeouts();
    EXPECT_EQ(subscriber->renewals().size(), 2u) << "renewed at 961 s, now 900 s into the new grant";
    EXPECT_TRUE(events->entryForSID("uuid:first")) << "past the first grant's 1800 s, yet renewed";

    // A new SID lives beside the old one until the old one is cancelled,
    // which sends UNSUBSCRIBE with the old SID.
    EXPECT_EQ(SubscribeNow(*events, subscriber), "uuid:second");
    // The new SID is added beside the old one; the old entry is not replaced automatically.
    EXPECT_EQ(events->subscriptionCount(), 2u);
    // The entry goes at once, but UNSUBSCRIBE is sent asynchronously, so the loop below polls for
    // the fifth request.
    events->unsubscribe(*subscriber, "uuid:first");
    EXPECT_FALSE(events->entryForSID("uuid:first"));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (device.requests().size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Five requests in order: initial grant, refused renewal, regrant of uuid:first, grant of
    // uuid:second and the UNSUBSCRIBE.
    ASSERT_EQ(device.requests().size(), 5u);
    const auto unsubscribe = device.requests()[4];
    EXPECT_TRUE(unsubscribe.starts_with("UNSUBSCRIBE /e HTTP/1.1\r\n")) << unsubscribe;
    EXPECT_NE(unsubscribe.find("\r\nSID: uuid:first\r\n"), std::string::npos) << unsubscribe;
    EXPECT_NE(unsubscribe.find("\r\nUSER-AGENT: iOS UPnP/1.1 UPNPCP/1.3.1\r\n"), std::string::npos) << unsubscribe;

    // Expiry: dropped at the first check at or after the granted time, with
    // no request sent.
    clock.advance(1799);
    // 1799 s into uuid:second's 1800 s grant, the entry survives. The check may record a renewal,
    // but this Subscriber does not resubscribe.
    events->manageSubscriptionTimeouts();
    EXPECT_TRUE(events->entryForSID("uuid:second"));
    // At exactly 1800 s the entry is dropped: expiry is at or after the granted time.
    clock.advance(1);
    events->manageSubscriptionTimeouts();
    EXPECT_EQ(events->subscriptionCount(), 0u);
    // Gives any asynchronous send time to reach the stub before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(device.requests().size(), 5u);
}

// With the clock already at the full grant before start, the first timer firing expires the entry.
// The loop polls for it, bounded at 3 s.
TEST_F(UPnPEventsTest, TimerRunsTheCheckUntilStopped) {
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:timed"); });
    auto events = makeEvents(3s, 20ms);
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:timed");
    clock.advance(1800);
    events->start();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (events->subscriptionCount() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(events->subscriptionCount(), 0u) << "expired by a firing of the timer";

    // After stop, a fresh grant is advanced past its full timeout. Ten 20 ms intervals later it
    // must still be there.
    events->stop();
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:timed");
    clock.advance(1800);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events->subscriptionCount(), 1u) << "no firing after stop";
}

// The threads of this process with the given name, as top -H shows them.
std::size_t ThreadsNamed(const std::string& name) {
    // Linux keeps one directory per thread under /proc/self/task, and its comm file holds the
    // thread name.
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "comm");
        std::string comm;
        if (std::getline(file, comm) && comm == name) ++count;
    }
    return count;
}

TEST_F(UPnPEventsTest, SubscriptionWorkersCarryANameOfTheirOwn) {
    // Threads left by managers from earlier tests are counted first, so only the difference is
    // checked.
    const std::size_t before = ThreadsNamed("upnp-events");
    auto events = makeEvents();
    EXPECT_EQ(ThreadsNamed("upnp-events"), before + UPnPEvents::kWorkers);
    // Dropping the only reference destroys the manager, which must have joined its workers by the
    // time reset returns.
    events.reset();
    EXPECT_EQ(ThreadsNamed("upnp-events"), before) << "joined with the event manager";
}

// The timer interval is an hour, yet the renewal must come within 3 s. The check therefore has to
// be scheduled from the 2 s grant itself.
TEST_F(UPnPEventsTest, AShortGrantIsRenewedBeforeItRunsOutWhateverTheCheckInterval) {
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:short", "TIMEOUT: Second-2\r\n"); });
    auto events = makeEvents(3s, 1h);
    events->start();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:short");
    ASSERT_EQ(events->entryForSID("uuid:short")->timeout, 2);
    // 1.5 s is past half of 2 s and short of its end.
    clock.advance(1.5);  // past half the grant, short of its end
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (subscriber->renewals().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(subscriber->renewals().size(), 1u) << "no renewal before the grant ran out";
    EXPECT_EQ(subscriber->renewals()[0].timeout, 2);
    events->stop();
}

// With a 3 s grant, integer half is 1 s but the true half is 1.5 s. A check at 1.2 s must not
// renew; at 1.6 s it must.
TEST_F(UPnPEventsTest, AnOddGrantIsRenewedOnlyPastItsTrueHalf) {
    LoopbackHttpStub device([](const std::string& request) -> std::optional<std::string> {
        if (request.starts_with("UNSUBSCRIBE")) return LoopbackHttpStub::Answer(200, "");
        return SubscribeAnswer("uuid:odd", "TIMEOUT: Second-3\r\n");
    });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:odd");
    ASSERT_EQ(events->entryForSID("uuid:odd")->timeout, 3);

    clock.advance(1.2);  // past 3 / 2 in whole seconds, short of half of 3 s
    events->manageSubscriptionTimeouts();
    EXPECT_TRUE(subscriber->renewals().empty()) << "renewed before half of the grant had passed";

    clock.advance(0.4);
    events->manageSubscriptionTimeouts();
    EXPECT_EQ(subscriber->renewals().size(), 1u);
}

// The renewal call is held until the test releases it, so stop is called while a firing is under
// way.
TEST_F(UPnPEventsTest, StopWaitsForAFiringUnderWay) {
    // A subscriber whose renewal call is held until the test lets it go.
    struct HeldSubscriber : Subscriber {
        using Subscriber::Subscriber;
        void subscriptionTimerExpiresIn(std::int32_t elapsed, std::int32_t timeout, double granted) override {
            // entered is set only once because the 20 ms timer may call again, and a second
            // set_value on a promise throws.
            if (!enteredOnce.exchange(true)) entered.set_value();
            // Every call blocks on the same shared future until release is set, then all proceed.
            released.wait();
            Subscriber::subscriptionTimerExpiresIn(elapsed, timeout, granted);
        }
        std::atomic<bool> enteredOnce{false};
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
    };
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:held"); });
    auto events = makeEvents(3s, 20ms);
    auto subscriber = std::make_shared<HeldSubscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:held");
    // 1000 s is past half of 1800 s, so the first firing calls the renewal.
    clock.advance(1000);
    events->start();
    ASSERT_EQ(subscriber->entered.get_future().wait_for(3s), std::future_status::ready);

    auto stopped = std::async(std::launch::async, [&] { events->stop(); });
    // stop runs on another thread; 200 ms later it must still be waiting on the held call.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "stop returned while the firing ran";
    subscriber->release.set_value();
    ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
    const auto renewals = subscriber->renewals().size();
    // At least the held call has completed and been recorded by the time stop returns.
    EXPECT_GE(renewals, 1u) << "the held call ended before stop returned";
    std::this_thread::sleep_for(100ms);
    // Nothing is added once stop has returned.
    EXPECT_EQ(subscriber->renewals().size(), renewals) << "no firing after stop";
}

TEST_F(UPnPEventsTest, WallClockJumpsNeitherExpireNorProlong) {
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:steady"); });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:steady");
    // Only the wall reading jumps a day while monotonic stays put. Neither expiry nor renewal
    // follows, so elapsed time is taken from the monotonic reading.
    clock.wall = clock.wall + 86400.0;
    events->manageSubscriptionTimeouts();
    EXPECT_TRUE(events->entryForSID("uuid:steady"));
    EXPECT_TRUE(subscriber->renewals().empty());
}

TEST_F(UPnPEventsTest, NotifyReachesTheSubscriberOfItsSID) {
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:notify"); });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:notify");
    const auto port = events->server().getPort();

    const std::string body = PropertySet(TransportLastChange("STOPPED") +
                                         "<e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property>");
    // A matching NOTIFY is answered with a bare 200 and no headers.
    EXPECT_EQ(Notify(port, "uuid:notify", body), "HTTP/1.1 200 OK\r\n\r\n");
    // Unknown SID, no SID, and another method: answered, not delivered.
    EXPECT_EQ(Notify(port, "uuid:stranger", body), "HTTP/1.1 200 OK\r\n\r\n");
    // A NOTIFY without a SID header; its answer is not checked, only that nothing is delivered.
    Notify(port, "", body);
    // canProcessMethod refuses M-SEARCH and accepts a lower-case notify, so method names are
    // compared without regard to case.
    EXPECT_FALSE(events->canProcessMethod(&events->server(), "M-SEARCH"));
    EXPECT_TRUE(events->canProcessMethod(&events->server(), "notify"));
    // Lower-case method and a body padded with zero bytes.
    Notify(port, "uuid:notify", PropertySet(TransportLastChange("PLAYING")) + std::string(3, '\0'), "notify");

    // Exactly two deliveries are expected. The first carries both properties of the STOPPED body;
    // the second is the lower-case NOTIFY whose trailing zero bytes are trimmed before parsing.
    const auto received = subscriber->waitForEvents(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].at("TransportState"), "STOPPED");
    EXPECT_EQ(received[0].at("CurrentConnectionIDs"), "0");
    EXPECT_EQ(received[1].at("TransportState"), "PLAYING");
    // After a further 100 ms there is still no third event, so the unknown-SID and SID-less bodies
    // were never delivered.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(subscriber->waitForEvents(3, 0ms).size(), 2u);
}

TEST_F(UPnPEventsTest, BodyOfANotifyForNobodyIsNotRead) {
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:known"); });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:known");
    // An empty property set is logged as such once it has been read: the log
    // line shows whether the body was looked at.
    const std::string empty = PropertySet("");
    const auto port = events->server().getPort();
    // Captures stderr around each NOTIFY separately, so each log line is tied to one request.
    testing::internal::CaptureStderr();
    Notify(port, "uuid:unknown", empty);
    const std::string forNobody = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    Notify(port, "uuid:known", empty);
    const std::string forUs = testing::internal::GetCapturedStderr();
    // No "Received empty" line for the unknown SID, so its body was never parsed.
    EXPECT_EQ(forNobody.find("Received empty"), std::string::npos) << forNobody;
    EXPECT_NE(forUs.find("[UPnP-GENA] Received empty <LastChange></LastChange> event"), std::string::npos) << forUs;
}

TEST_F(UPnPEventsTest, SubscriberMayWaitForAnotherThreadUsingTheEventManager) {
    // A subscriber that, on an event, waits for another thread which asks the
    // event manager for something (the TV queue sending the next movie does)
    // must not find the manager locked against it.
    LoopbackHttpStub device([](const std::string& request) {
        // UNSUBSCRIBE gets 200 and any other request the grant, so the unsubscribe inside the
        // event handler can complete.
        return request.starts_with("UNSUBSCRIBE") ? LoopbackHttpStub::Answer(200, "") : SubscribeAnswer("uuid:busy");
    });
    auto events = makeEvents();
    class Busy : public Subscriber {
    public:
        using Subscriber::Subscriber;
        // Waits, inside the delivery, for another thread that calls the manager. If the manager
        // held a lock of its own across delivery, this wait would never end.
        void UPnPEvent(const UPnPEventDictionary& received) override {
            // The wait keeps the helper thread's calls finished before the event is recorded, so
            // count is set before waitForEvents returns.
            std::async(std::launch::async, [this] {
                count = manager->subscriptionCount();
                manager->unsubscribe(*this, "uuid:busy");
            }).wait();
            Subscriber::UPnPEvent(received);
        }
        // Set after construction; the manager outlives every delivery in this test.
        UPnPEvents* manager = nullptr;
        std::size_t count = 0;
    };
    auto subscriber = std::make_shared<Busy>(device.url("/e"));
    subscriber->manager = events.get();
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:busy");
    Notify(events->server().getPort(), "uuid:busy", PropertySet(TransportLastChange("STOPPED")));
    ASSERT_EQ(subscriber->waitForEvents(1).size(), 1u);
    // The helper thread saw the one subscription still present during delivery, and its
    // unsubscribe then took effect.
    EXPECT_EQ(subscriber->count, 1u);
    EXPECT_EQ(events->subscriptionCount(), 0u);
}

TEST_F(UPnPEventsTest, NotifyOvertakingTheSubscribeAnswerIsDeliveredOnceTheSIDIsKnown) {
    // The manager is built before the stub, whose handler needs the callback port.
    std::shared_ptr<UPnPEvents> events = makeEvents();
    const auto port = events->server().getPort();
    std::string notifyAnswer;
    // The device sends its initial event, and has it answered, before it
    // answers the SUBSCRIBE.
    LoopbackHttpStub device([&](const std::string&) {
        // The stub thread sends the NOTIFY and waits for its answer before returning the SUBSCRIBE
        // answer. The manager must answer 200 before it knows the SID.
        notifyAnswer = Notify(port, "uuid:early", PropertySet(TransportLastChange("STOPPED")));
        return SubscribeAnswer("uuid:early");
    });
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:early");
    // notifyAnswer was written on the stub thread before the SUBSCRIBE answer; SubscribeNow has
    // returned, so the write is complete.
    EXPECT_EQ(notifyAnswer, "HTTP/1.1 200 OK\r\n\r\n");
    // The early event is held and delivered once the SID arrives with the SUBSCRIBE answer.
    const auto received = subscriber->waitForEvents(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at("TransportState"), "STOPPED");
}

TEST_F(UPnPEventsTest, SubscriptionDoesNotKeepItsSubscriberAlive) {
    LoopbackHttpStub device([](const std::string&) { return SubscribeAnswer("uuid:gone"); });
    auto events = makeEvents();
    auto subscriber = std::make_shared<Subscriber>(device.url("/e"));
    ASSERT_EQ(SubscribeNow(*events, subscriber), "uuid:gone");
    std::weak_ptr<Subscriber> weak = subscriber;
    subscriber.reset();
    // The manager holds no strong reference, so dropping the test's pointer destroys the
    // subscriber.
    EXPECT_TRUE(weak.expired());
    // Its events find nobody, and the subscription ends with it.
    Notify(events->server().getPort(), "uuid:gone", PropertySet(TransportLastChange("STOPPED")));
    // A NOTIFY whose subscriber no longer exists removes that subscription from the table.
    EXPECT_EQ(events->subscriptionCount(), 0u);
}

TEST_F(UPnPEventsTest, ServiceRenewsThroughTheTimerAndCancelsTheSIDItReplaced) {
    const std::string avTransport = "urn:schemas-upnp-org:service:AVTransport:1";
    // Serves the device description and the service's SCPD. eventSubURL "evt" is relative and
    // resolves to /evt beside /desc.xml.
    upnp_test::DocumentServer device;
    device.serve("/desc.xml",
                 "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                 "<UDN>uuid:r1</UDN><serviceList><service><serviceType>" +
                     avTransport +
                     "</serviceType><serviceId>id</serviceId><SCPDURL>avt.xml</SCPDURL><controlURL>ctl"
                     "</controlURL><eventSubURL>evt</eventSubURL></service></serviceList></device></root>");
    device.serve("/avt.xml",
                 "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                 "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>LastChange</name>"
                 "<dataType>string</dataType></stateVariable></serviceStateTable></scpd>");
    std::mutex scriptMutex;
    // SUBSCRIBE answers in order: first grant, renewal with a new SID, then a refusal.
    std::vector<std::string> answers = {SubscribeAnswer("uuid:one"), SubscribeAnswer("uuid:two"),
                                        LoopbackHttpStub::Answer(412, "")};
    device.handle("/evt", [&](const std::string& request) {
        if (request.starts_with("UNSUBSCRIBE")) return LoopbackHttpStub::Answer(200, "");
        std::lock_guard lock(scriptMutex);
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });
    auto events = makeEvents();
    // The service subscribes through the shared manager, so the manager's renewal check reaches
    // the service.
    const auto service = upnp::BasicUPnPService::initWithSSDPDevice(
        upnp_test::ServiceRecord("uuid:r1", avTransport, device.url("/desc.xml")), events);
    ASSERT_TRUE(service->setup());
    // Polls the service's current SID for up to 3 s.
    auto sidIs = [&](const std::string& sid) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (service->eventUUID() != sid && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return service->eventUUID() == sid;
    };
    // Counts UNSUBSCRIBE requests among everything the document server received.
    auto unsubscribed = [&] {
        std::size_t count = 0;
        for (const auto& line : device.requestLines()) count += line.starts_with("UNSUBSCRIBE");
        return count;
    };
    ASSERT_TRUE(sidIs("uuid:one"));

    // Past half time the check asks the service, which subscribes anew, gets
    // a new SID and cancels the one it replaced.
    clock.advance(901);
    // 901 s into the 1800 s grant, the check asks the service. It subscribes anew, gets uuid:two
    // and cancels uuid:one.
    events->manageSubscriptionTimeouts();
    ASSERT_TRUE(sidIs("uuid:two"));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (unsubscribed() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(unsubscribed(), 1u);
    EXPECT_FALSE(events->entryForSID("uuid:one"));
    EXPECT_TRUE(events->entryForSID("uuid:two"));

    // A refused renewal leaves the service on its SID, still in the table.
    clock.advance(901);
    // Another 901 s puts uuid:two past half, so the service asks again and receives the scripted
    // 412.
    events->manageSubscriptionTimeouts();
    const auto refusedBy = std::chrono::steady_clock::now() + 3s;
    // True once the 412 has been taken from the script, meaning the refused request reached the
    // device.
    auto answered = [&] {
        std::lock_guard lock(scriptMutex);
        return answers.empty();
    };
    while (!answered() && std::chrono::steady_clock::now() < refusedBy) std::this_thread::sleep_for(5ms);
    // Gives the service time to handle the refusal before its state is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(service->eventUUID(), "uuid:two");
    EXPECT_TRUE(events->entryForSID("uuid:two"));
    // The refusal sends no UNSUBSCRIBE; the count stays at the one from the earlier replacement.
    EXPECT_EQ(unsubscribed(), 1u);
}

TEST(UPnPEventParserTest, PropertiesAndLastChangeLandInOneDictionary) {
    struct Case {
        const char* name;
        std::string body;
        UPnPEventDictionary expected;
    };
    // After the outer unescape, the metadata's val attribute contains bare DIDL markup with
    // quotes, which the parser must escape before reading.
    const std::string rawMetaData =
        "&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;"
        "&lt;TransportState val=&quot;PLAYING&quot;/&gt;"
        "&lt;NextAVTransportURIMetaData val=&quot;&lt;DIDL-Lite&gt;&lt;item "
        "id=&quot;1&quot;&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;&quot;/&gt;"
        "&lt;/InstanceID&gt;&lt;/Event&gt;";
    // Here the metadata is escaped twice, so after the outer unescape it is still valid and must
    // be left as is.
    const std::string escapedMetaData =
        "&lt;Event xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/AVT/&quot;&gt;&lt;InstanceID val=&quot;0&quot;&gt;"
        "&lt;NextAVTransportURIMetaData val=&quot;&amp;lt;DIDL-Lite/&amp;gt;&quot;/&gt;"
        "&lt;/InstanceID&gt;&lt;/Event&gt;";
    const Case cases[] = {
        {"plain properties",
         PropertySet("<e:property><Volume>12</Volume></e:property><e:property><Mute>0</Mute></e:property>"),
         {{"Volume", "12"}, {"Mute", "0"}}},
        {"raw XML in the next metadata is escaped before reading",
         PropertySet("<e:property><LastChange>" + rawMetaData + "</LastChange></e:property>"),
         {{"TransportState", "PLAYING"},
          {"NextAVTransportURIMetaData", "<DIDL-Lite><item id=\"1\"></item></DIDL-Lite>"}}},
        {"already escaped metadata is left alone",
         PropertySet("<e:property><LastChange>" + escapedMetaData + "</LastChange></e:property>"),
         {{"NextAVTransportURIMetaData", "<DIDL-Lite/>"}}},
    };
    upnp::UPnPEventParser parser;
    for (const auto& c : cases) {
        // reinit clears the previous case's dictionary before the next parse.
        parser.reinit();
        ASSERT_EQ(parser.parseFromData(c.body), 0) << c.name;
        auto events = parser.events();
        // The raw LastChange text is also stored under its own key; it is erased so only the
        // flattened values are compared.
        events.erase("LastChange");
        EXPECT_EQ(events, c.expected) << c.name;
    }
}

// A body with an internal DTD and nested entities must be refused, with no expanded value stored.
TEST(UPnPEventParserTest, DocumentTypeDeclarationsAreRefused) {
    // Entity expansion from a NOTIFY body would let any host on the network
    // make us build huge values.
    const std::string body =
        "<?xml version=\"1.0\"?><!DOCTYPE e:propertyset [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
        "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><Volume>&b;</Volume></e:property>"
        "</e:propertyset>";
    upnp::UPnPEventParser parser;
    EXPECT_NE(parser.parseFromData(body), 0);
    // Passes whether Volume is absent or present and empty.
    EXPECT_EQ(parser.events().count("Volume") ? parser.events().at("Volume").size() : 0u, 0u);
}

// Bodies of ten bytes or fewer come back unchanged. Longer ones lose up to ten trailing zero
// bytes, so twelve zeros leave two. Zero bytes inside the text stay.
TEST(UPnPEventParserTest, BodyTrimmingCutsOnlyTrailingZeroBytes) {
    struct Case {
        const char* name;
        std::string body, expected;
    };
    const Case cases[] = {
        {"three zero bytes cut", std::string("<a>hello</a>") + std::string(3, '\0'), "<a>hello</a>"},
        {"ten bytes or fewer untouched", std::string("<a/>") + std::string(3, '\0'),
         std::string("<a/>") + std::string(3, '\0')},
        {"at most ten zero bytes cut", std::string("<a>hello</a>") + std::string(12, '\0'),
         std::string("<a>hello</a>") + std::string(2, '\0')},
        {"inner zero bytes kept", std::string("<a>hel\0lo</a>", 13), std::string("<a>hel\0lo</a>", 13)},
    };
    // The explicit length 13 keeps the embedded zero byte, where construction from a C string
    // would stop at it.
    for (const auto& c : cases) EXPECT_EQ(UPnPEvents::trimmedBody(c.body), c.expected) << c.name;
}

}  // namespace
