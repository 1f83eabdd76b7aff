/*
 * Exercises BasicUPnPService against a loopback DocumentServer that serves a device description
 * and an SCPD, with FakeEvents answering each SUBSCRIBE from a scripted list of SIDs. Each test
 * builds a service from an SSDP service record that points at the description, using the fixture's
 * make, and then calls setup. It then checks the resolved URLs, the state variable table parsed
 * from the SCPD, and the subscriptions and unsubscriptions FakeEvents recorded. Counting request
 * lines shows which documents setup fetched and how often. Later tests cover SID renewal, one
 * subscription in flight at a time, cancelling on destruction, and observer calls made through
 * UPnPEvent.
 */
#include "upnp/BasicUPnPService.h"

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "upnp/SoapActionsAVTransport1.h"
#include "upnp/StateVariableList.h"
#include "upnp/StateVariableRange.h"

namespace {

using upnp::BasicUPnPService;
using upnp_test::DocumentServer;
using upnp_test::FakeEvents;
using upnp_test::ServiceRecord;

constexpr const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";
// The test ServiceTypeWithoutActionFamilySetsUpWithoutSoap expects soap() to stay null for this
// type while setup still succeeds.
constexpr const char* kPOTSLink = "urn:schemas-upnp-org:service:WANPOTSLinkConfig:1";

// An empty scpd, control or event argument leaves that element out entirely rather than writing an
// empty one, so Entry(kRenderingControl, "rc.xml", "rc/control", "") has no eventSubURL. Every
// entry uses serviceId "id", so entries can only be told apart by serviceType.
std::string Entry(const std::string& type, const std::string& scpd, const std::string& control,
                  const std::string& event) {
    std::string entry = "<service><serviceType>" + type + "</serviceType><serviceId>id</serviceId>";
    if (!scpd.empty()) entry += "<SCPDURL>" + scpd + "</SCPDURL>";
    if (!control.empty()) entry += "<controlURL>" + control + "</controlURL>";
    if (!event.empty()) entry += "<eventSubURL>" + event + "</eventSubURL>";
    return entry + "</service>";
}

// AVTransport with every URL, then RenderingControl without an event URL,
// and a WAN POTS link service on an embedded device.
std::string Description(const std::string& urlBase = {}) {
    // URLBase is written only when one is given. Without it the tests expect relative URLs to
    // resolve against the description's location, so "avt/event" against ".../dev/desc.xml"
    // becomes ".../dev/avt/event".
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
           (urlBase.empty() ? std::string() : "<URLBase>" + urlBase + "</URLBase>") +
           "<device><UDN>uuid:r1</UDN><serviceList>" + Entry(kAVTransport, "avt.xml", "avt/control", "avt/event") +
           Entry(kRenderingControl, "rc.xml", "rc/control", "") +
           "</serviceList><deviceList><device><UDN>uuid:e1</UDN><serviceList>" +
           Entry(kPOTSLink, "pots.xml", "pots/control", "pots/event") +
           "</serviceList></device></deviceList></device></root>";
}

// The same table is served for every service type. It holds a value-list variable, a range
// variable, a plain one, a nameless one and two named Dup, so six entries are expected to yield
// four: TransportState, Volume, A_ARG_TYPE_InstanceID and Dup.
const char* const kSCPD = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><serviceStateTable>
<stateVariable sendEvents="no"><name>TransportState</name><dataType>string</dataType>
  <allowedValueList><allowedValue>PLAYING</allowedValue><allowedValue>STOPPED</allowedValue></allowedValueList>
</stateVariable>
<stateVariable sendEvents="no"><name>Volume</name><dataType>ui2</dataType>
  <allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange>
</stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_InstanceID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><dataType>string</dataType>
  <allowedValueList><allowedValue>NAMELESS</allowedValue></allowedValueList></stateVariable>
<stateVariable sendEvents="no"><name>Dup</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>Dup</name><dataType>ui4</dataType></stateVariable>
</serviceStateTable></scpd>)";

// server and events are fresh for each test. events is a shared_ptr member, so a test can swap it
// before calling make, as the renewal loop does, and the next service uses the new one.
struct ServiceFixture : testing::Test {
    DocumentServer server;
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();

    // The record always carries uuid:r1, the root device's UDN, whatever device in the description
    // actually lists the urn.
    std::shared_ptr<BasicUPnPService> make(const std::string& urn, const std::string& path = "/dev/desc.xml") {
        return BasicUPnPService::initWithSSDPDevice(ServiceRecord("uuid:r1", urn, server.url(path)), events);
    }
    // Compares whole request lines such as "GET /dev/avt.xml" with the HTTP version removed, to
    // count how often one document was fetched.
    std::size_t count(const std::string& line) const {
        const auto lines = server.requestLines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

TEST_F(ServiceFixture, SetupReadsTheEntryAndTheStateTableOnceAndSubscribes) {
    server.serve("/dev/desc.xml", Description());
    server.serve("/dev/avt.xml", kSCPD);
    // One SID, so the SUBSCRIBE sent during setup is answered with uuid:sid-1.
    events->script({"uuid:sid-1"});
    const auto service = make(kAVTransport);
    // Before setup the urn is already known from the SSDP record, but nothing has been fetched.
    EXPECT_FALSE(service->isSetUp());
    EXPECT_EQ(service->urn(), kAVTransport);

    ASSERT_TRUE(service->setup());
    EXPECT_EQ(service->baseURL(), server.url("/dev/desc.xml")) << "no URLBase: the description's location";
    // The control URL is expected as the raw relative text from the entry, while the event URL and
    // the SOAP action URL are expected resolved to absolute ones.
    EXPECT_EQ(service->controlURL(), "avt/control");
    EXPECT_EQ(service->GetUPnPEventURL(), server.url("/dev/avt/event"));
    const auto soap = std::dynamic_pointer_cast<upnp::SoapActionsAVTransport1>(service->soap());
    ASSERT_TRUE(soap);
    EXPECT_EQ(soap->actionURL(), server.url("/dev/avt/control"));

    const auto variables = service->stateVariables();
    EXPECT_EQ(variables.size(), 4u) << "the nameless variable is skipped, the second Dup replaces the first";
    const auto state = std::dynamic_pointer_cast<upnp::StateVariableList>(variables.at("TransportState"));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->list(), std::vector<std::string>({"PLAYING", "STOPPED"}));
    EXPECT_EQ(state->dataType(), upnp::StateVariable::kDataTypeString);
    const auto volume = std::dynamic_pointer_cast<upnp::StateVariableRange>(variables.at("Volume"));
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->min(), 0);
    EXPECT_EQ(volume->max(), 100);
    EXPECT_EQ(variables.at("A_ARG_TYPE_InstanceID")->variableType(), upnp::StateVariable::kPlain);
    EXPECT_EQ(variables.at("Dup")->dataTypeString(), "ui4");

    EXPECT_TRUE(service->isSubscribedForEvents());
    EXPECT_EQ(service->eventUUID(), "uuid:sid-1");
    ASSERT_EQ(events->subscriptions().size(), 1u);
    EXPECT_EQ(events->subscriptions()[0].url, server.url("/dev/avt/event"));

    // A second setup on a set-up service must send no HTTP request and no second SUBSCRIBE.
    const auto requestsBefore = server.requests().size();
    EXPECT_TRUE(service->setup());
    EXPECT_EQ(server.requests().size(), requestsBefore) << "a set-up service asks nothing again";
    EXPECT_EQ(events->subscriptions().size(), 1u);
}

TEST_F(ServiceFixture, URLsResolveAgainstURLBaseWhenTheDescriptionHasOne) {
    // /dev/avt.xml is not served here, so setup succeeds only if the SCPD is resolved against
    // URLBase ("/base/") and not against the description location.
    server.serve("/dev/desc.xml", Description(server.url("/base/")));
    server.serve("/base/avt.xml", kSCPD);
    const auto service = make(kAVTransport);
    ASSERT_TRUE(service->setup());
    EXPECT_EQ(service->baseURLString(), server.url("/base/"));
    EXPECT_EQ(service->GetUPnPEventURL(), server.url("/base/avt/event"));
    EXPECT_EQ(count("GET /base/avt.xml"), 1u);
    EXPECT_EQ(count("GET /dev/avt.xml"), 0u);
}

// The entry after one with an event URL has none: it must not inherit it.
TEST_F(ServiceFixture, EntryWithoutEventURLDoesNotSubscribe) {
    server.serve("/dev/desc.xml", Description());
    server.serve("/dev/rc.xml", kSCPD);
    // No SIDs are scripted, and none are needed because no SUBSCRIBE is expected.
    const auto service = make(kRenderingControl);
    EXPECT_TRUE(service->setup());
    EXPECT_EQ(service->controlURL(), "rc/control");
    EXPECT_FALSE(service->eventURL());
    EXPECT_FALSE(service->GetUPnPEventURL());
    EXPECT_TRUE(events->subscriptions().empty());
    EXPECT_FALSE(service->isSubscribedForEvents());
}

TEST_F(ServiceFixture, ServiceTypeWithoutActionFamilySetsUpWithoutSoap) {
    server.serve("/dev/desc.xml", Description());
    server.serve("/dev/pots.xml", kSCPD);
    const auto service = make(kPOTSLink);
    // make passes uuid:r1, but the POTS entry sits under the embedded device uuid:e1, and setup is
    // still expected to find it.
    EXPECT_TRUE(service->setup()) << "entries of embedded devices count";
    EXPECT_FALSE(service->soap());
    EXPECT_EQ(service->controlURL(), "pots/control");
}

TEST_F(ServiceFixture, FailedSetupIsTriedAgainAndStillSubscribes) {
    // The SCPD request gets a 404, so this setup fails, yet one SUBSCRIBE is still expected. Two
    // SIDs are scripted so the retry can be answered as well.
    server.serve("/dev/desc.xml", Description());  // no SCPD served yet
    events->script({"uuid:a", "uuid:a"});
    const auto service = make(kAVTransport);
    EXPECT_FALSE(service->setup());
    EXPECT_FALSE(service->soap());
    EXPECT_EQ(events->subscriptions().size(), 1u);

    server.serve("/dev/avt.xml", kSCPD);
    EXPECT_TRUE(service->setup());
    EXPECT_TRUE(service->soap());
    // Two description fetches show that a failed setup starts over from the description on the
    // next try.
    EXPECT_EQ(count("GET /dev/desc.xml"), 2u);
}

// When the description has no entry for the urn, only the description request may be made and no
// SUBSCRIBE sent; a 404 for the description itself also fails setup.
TEST_F(ServiceFixture, DescriptionWithoutMatchingEntryFailsWithoutRequestOrSubscription) {
    server.serve("/dev/desc.xml", Description());
    const auto service = make("urn:schemas-upnp-org:service:Dimming:1");
    EXPECT_FALSE(service->setup());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(events->subscriptions().empty());
    EXPECT_FALSE(make(kAVTransport, "/missing.xml")->setup());
}

// Renewal: a new SUBSCRIBE, then the old SID is cancelled when it changed.
// A refused renewal keeps the SID that still holds.
TEST_F(ServiceFixture, RenewalKeepsReplacesOrHoldsTheSID) {
    // renewed is what FakeEvents answers to the renewal SUBSCRIBE (nullopt means refused),
    // sidAfter is the SID the service should then hold, and unsubscribed lists the expected (path,
    // SID) cancellations.
    const struct {
        const char* name;
        std::optional<std::string> renewed;
        std::string sidAfter;
        std::vector<std::pair<std::string, std::string>> unsubscribed;
    } cases[] = {
        {"same SID", "uuid:first", "uuid:first", {}},
        {"new SID", "uuid:second", "uuid:second", {{"/dev/avt/event", "uuid:first"}}},
        {"refused", std::nullopt, "uuid:first", {}},
    };
    server.serve("/dev/desc.xml", Description());
    server.serve("/dev/avt.xml", kSCPD);
    for (const auto& c : cases) {
        // A fresh FakeEvents per case keeps the SID script and the recorded calls from leaking
        // between cases; make picks up the new pointer.
        events = std::make_shared<FakeEvents>();
        events->script({"uuid:first", c.renewed});
        const auto service = make(kAVTransport);
        ASSERT_TRUE(service->setup());
        bool answered = false, subscribed = false;
        service->subscriptionTimerExpiresIn(901, 1800, 0);
        service->subscribeOrResubscribeForEventsWithCompletion([&](bool value) {
            answered = true;
            subscribed = value;
        });
        EXPECT_EQ(service->eventUUID(), c.sidAfter) << c.name;
        // The refused case is expected to complete with true as well, because the first SID still
        // holds.
        EXPECT_TRUE(answered && subscribed) << c.name;
        auto unsubscribed = events->unsubscribed();
        for (auto& [url, sid] : unsubscribed) url = url.substr(server.base().size());
        EXPECT_EQ(unsubscribed, c.unsubscribed) << c.name;
    }
}

TEST_F(ServiceFixture, OneSubscriptionInFlightAtATime) {
    server.serve("/dev/desc.xml", Description());
    server.serve("/dev/avt.xml", kSCPD);
    // FakeEvents records the SUBSCRIBE made during setup but never answers it, which leaves it in
    // flight.
    events->hold(true);
    const auto service = make(kAVTransport);
    ASSERT_TRUE(service->setup());
    std::optional<bool> second;
    // While the first SUBSCRIBE is unanswered, this call must complete at once with false and send
    // nothing new.
    service->subscribeOrResubscribeForEventsWithCompletion([&](bool value) { second = value; });
    EXPECT_EQ(second, false) << "answered at once with the current state";
    ASSERT_EQ(events->subscriptions().size(), 1u);

    // The test plays the late answer by calling the completion that FakeEvents stored.
    events->subscriptions()[0].completion(std::string("uuid:late"));
    EXPECT_EQ(service->eventUUID(), "uuid:late");
    // A null completion is accepted. With hold still on, the new SUBSCRIBE is recorded but left
    // unanswered.
    service->subscribeOrResubscribeForEventsWithCompletion(nullptr);
    EXPECT_EQ(events->subscriptions().size(), 2u) << "the next one may go once the first was answered";
}

TEST_F(ServiceFixture, DestroyedServiceCancelsItsSubscriptionAndIsNotKeptAlive) {
    server.serve("/dev/desc.xml", Description());
    server.serve("/dev/avt.xml", kSCPD);
    events->script({"uuid:gone"});
    auto service = make(kAVTransport);
    ASSERT_TRUE(service->setup());
    std::weak_ptr<BasicUPnPService> weak = service;
    service.reset();
    EXPECT_TRUE(weak.expired()) << "the subscription must not hold the service";
    ASSERT_EQ(events->unsubscribed().size(), 1u);
    EXPECT_EQ(events->unsubscribed()[0], std::make_pair(server.url("/dev/avt/event"), std::string("uuid:gone")));
    // The observer handed to FakeEvents at subscribe time is expected to expire along with the
    // service.
    EXPECT_TRUE(events->subscriptions()[0].observer.expired());
}

// Records each event dictionary, then runs the optional hook with the service, so a test can act
// on the service from inside a callback.
struct Recorder : upnp::BasicUPnPServiceObserver {
    std::function<void(BasicUPnPService*)> during;
    std::vector<upnp::UPnPEventDictionary> seen;
    void basicUPnPService(BasicUPnPService* service, const upnp::UPnPEventDictionary& events) override {
        seen.push_back(events);
        if (during) during(service);
    }
};

// Observers run with no lock of the service held: one that changes the
// observer list from inside its call (as the renderer's playlist does) must
// not deadlock, and a dropped observer is neither called nor kept alive.
TEST_F(ServiceFixture, ObserversRunFromASnapshotAndAreHeldWeakly) {
    // setup is not needed here: events are fed straight in through UPnPEvent.
    const auto service = make(kAVTransport);
    auto first = std::make_shared<Recorder>();
    auto second = std::make_shared<Recorder>();
    auto gone = std::make_shared<Recorder>();
    first->during = [&](BasicUPnPService* s) {
        EXPECT_TRUE(s->isObserver(first.get()));
        s->removeObserver(first.get());
        s->addObserver(second);
    };
    // addObserver is expected to return the observer count, 1 and then 2.
    EXPECT_EQ(service->addObserver(first), 1u);
    EXPECT_EQ(service->addObserver(gone), 2u);
    std::weak_ptr<Recorder> weakGone = gone;
    // Once the test's last reference is gone, weakGone expires, which shows the service does not
    // own its observers.
    gone.reset();
    EXPECT_TRUE(weakGone.expired());

    service->UPnPEvent({{"TransportState", "STOPPED"}});
    EXPECT_EQ(first->seen.size(), 1u);
    EXPECT_TRUE(second->seen.empty()) << "added during the call: not in this snapshot";
    EXPECT_FALSE(service->isObserver(first.get()));
    service->UPnPEvent({{"TransportState", "PLAYING"}});
    ASSERT_EQ(second->seen.size(), 1u);
    EXPECT_EQ(second->seen[0].at("TransportState"), "PLAYING");
    // 0 is expected: first removed itself during its callback and gone has expired, so neither is
    // counted once second is removed.
    EXPECT_EQ(service->removeObserver(second.get()), 0u);
}

}  // namespace
