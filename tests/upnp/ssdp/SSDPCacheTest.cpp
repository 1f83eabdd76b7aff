// The message classes acting on the device cache: add, refresh, byebye, expiry.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Datagrams.h"
#include "ThreadCount.h"
#include "upnp/ssdp/SSDPDB.h"
#include "upnp/ssdp/SSDPParser.h"

using namespace upnp;
using namespace datagrams;

namespace {

// USNs for the renderer's root device, its MediaRenderer device and one service, all under one
// UUID so the cache can treat them as a single device.
const std::string kRoot = kRendererUUID + "::upnp:rootdevice";
const std::string kDevice = kRendererUUID + "::urn:schemas-upnp-org:device:MediaRenderer:1";
const std::string kService = kRendererUUID + "::urn:schemas-upnp-org:service:AVTransport:1";

sockaddr_in sender(const char* ip, int port = 1900) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// Records the type of each notice in arrival order. The mutex is needed because expiry notices
// come from the cache's own thread while the test thread reads them.
class Recorder : public SSDPDBObserver {
public:
    int SSDPDBChanged(SSDPDBMessage message) override {
        std::lock_guard<std::mutex> guard(mutex);
        types.push_back(message.type);
        return 0;
    }
    // Returns the types seen so far and empties the list, so each check sees only the notices that
    // came after the previous take.
    std::vector<int> take() {
        std::lock_guard<std::mutex> guard(mutex);
        return std::exchange(types, {});
    }
    std::mutex mutex;
    std::vector<int> types;
};

class SSDPCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache reads time from the atomic now, so tests move time by assigning to it instead
        // of sleeping. The units match max-age: 1000 + 1800 expires at 2800.
        db.SetClockForTesting([this] { return now.load(); });
        db.AddObserver(&recorder);
    }
    // The parser is reinitialised before each datagram. The return value is Parse's result, which
    // the tests expect to be 0 for datagrams that are accepted.
    int feed(const std::string& datagram, const sockaddr_in& from = sender("10.231.1.2", 1900)) {
        parser.ReInit();
        return parser.Parse(&from, datagram.data(), datagram.size());
    }
    // Lists USNs under the cache lock in the cache's iteration order, which the tests expect to be
    // arrival order.
    std::vector<std::string> usns() {
        std::vector<std::string> list;
        db.Lock();
        for (auto* d : db.GetDevices()) list.push_back(d->usn);
        db.Unlock();
        return list;
    }
    SSDPDBDevice find(const std::string& usn) {
        db.Lock();
        SSDPDBDevice* d = db.FindDevice(usn);
        // Copies the record out while the lock is held, so the test can inspect it after
        // unlocking. An unknown USN gives a default-constructed record.
        SSDPDBDevice copy = d ? *d : SSDPDBDevice{};
        db.Unlock();
        return copy;
    }

    // Starts at 1000 so that the lastUpdate checks and the expiry arithmetic begin from a nonzero
    // time.
    std::atomic<std::int64_t> now{1000};
    SSDPDB db;
    // Declared after db, so the parser is constructed once the cache exists.
    SSDPParser parser{&db};
    Recorder recorder;
};

TEST_F(SSDPCacheTest, AliveAnnouncementsAddRecordsAndTellByKind) {
    EXPECT_EQ(feed(rendererAlive("upnp:rootdevice", kRoot)), 0);
    EXPECT_EQ(feed(rendererAlive("urn:schemas-upnp-org:device:MediaRenderer:1", kDevice)), 0);
    EXPECT_EQ(feed(rendererAlive("urn:schemas-upnp-org:service:AVTransport:1", kService)), 0);
    // The root and device announcements each give notice type 1 and the service gives type 2, in
    // the order they were fed.
    EXPECT_EQ(recorder.take(), (std::vector<int>{1, 1, 2}));
    ASSERT_EQ(usns(), (std::vector<std::string>{kRoot, kDevice, kService}));

    const SSDPDBDevice root = find(kRoot);
    // A root record also counts as a device. Its type is the NT itself, and urn and version stay
    // empty for the rootdevice NT.
    EXPECT_TRUE(root.isroot && root.isdevice && !root.isservice);
    EXPECT_EQ(root.type, "upnp:rootdevice");
    EXPECT_EQ(root.urn, "");
    EXPECT_EQ(root.version, "");
    EXPECT_EQ(root.uuid, kRendererUUID);
    // host is the NOTIFY's HOST header, which is the multicast group. port and ip come from the
    // sender, not from the LOCATION port 49494.
    EXPECT_EQ(root.host, "239.255.255.250:1900");
    EXPECT_EQ(root.location, "http://10.231.1.2:49494/description.xml");
    EXPECT_EQ(root.port, 1900);
    EXPECT_EQ(root.ip, sender("10.231.1.2").sin_addr.s_addr);
    // max-age=1800 is stored as 1800, and lastUpdate takes the clock value at the moment the
    // datagram is received.
    EXPECT_EQ(root.cacheControl, 1800u);
    EXPECT_EQ(root.lastUpdate, 1000);

    const SSDPDBDevice service = find(kService);
    EXPECT_TRUE(service.isservice && !service.isdevice);
    EXPECT_EQ(service.urn, "urn:schemas-upnp-org:service:AVTransport:1");
    // The service NT urn:schemas-upnp-org:service:AVTransport:1 splits into type AVTransport and
    // version 1.
    EXPECT_EQ(service.type, "AVTransport");
    EXPECT_EQ(service.version, "1");
}

TEST_F(SSDPCacheTest, BareUUIDAnnouncementIsKeptButTellsNobody) {
    // UPnP SDK stacks announce the device UUID on its own (NT: uuid:...).
    EXPECT_EQ(feed(rendererAlive(kRendererUUID, kRendererUUID)), 0);
    // The record is stored but sends no notice, since it is neither root, device nor service.
    EXPECT_TRUE(recorder.take().empty());
    const auto record = find(kRendererUUID);
    EXPECT_EQ(record.usn, kRendererUUID);
    EXPECT_EQ(record.uuid, kRendererUUID);
    EXPECT_FALSE(record.isroot || record.isdevice || record.isservice);
    // A byebye for any USN of the device takes it too.
    feed(rendererByeBye("upnp:rootdevice", kRoot));
    EXPECT_TRUE(usns().empty());
}

TEST_F(SSDPCacheTest, RepeatedAliveOnlyRefreshesEveryRecordOfTheDevice) {
    feed(rendererAlive("upnp:rootdevice", kRoot));
    feed(rendererAlive("urn:schemas-upnp-org:service:AVTransport:1", kService));
    recorder.take();
    now = 2000;
    // Only the root is announced again, with max-age 600 at time 2000. The test expects both
    // records of the UUID to be refreshed and no notice, since nothing was added.
    feed(rendererAlive("upnp:rootdevice", kRoot, "http://10.231.1.2:49494/description.xml", "max-age=600"));
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_EQ(usns().size(), 2u);
    for (const auto& usn : {kRoot, kService}) {
        EXPECT_EQ(find(usn).cacheControl, 600u) << usn;
        EXPECT_EQ(find(usn).lastUpdate, 2000) << usn;
    }
}

TEST_F(SSDPCacheTest, ByeByeRemovesTheWholeDeviceWithOneNotice) {
    feed(rendererAlive("upnp:rootdevice", kRoot));
    feed(rendererAlive("urn:schemas-upnp-org:device:MediaRenderer:1", kDevice));
    feed(rendererAlive("urn:schemas-upnp-org:service:AVTransport:1", kService));
    // A record from another UUID shows that a byebye removes only records of the UUID it names.
    feed(serverResponse("upnp:rootdevice", "uuid:other::upnp:rootdevice"));
    recorder.take();
    EXPECT_EQ(feed(rendererByeBye("urn:schemas-upnp-org:service:AVTransport:1", kService)), 0);
    // A byebye that names a service USN takes the root, device and service records with a single
    // type-1 notice.
    EXPECT_EQ(recorder.take(), (std::vector<int>{1}));
    EXPECT_EQ(usns(), (std::vector<std::string>{"uuid:other::upnp:rootdevice"}));
    // A byebye for a device that is not there tells nobody.
    feed(rendererByeBye("upnp:rootdevice", kRoot));
    EXPECT_TRUE(recorder.take().empty());
}

// One table row: a datagram, and whether the cache should hold exactly one record after it.
// PrintTo makes a failure show the row's name instead of raw bytes.
struct TemplateCase {
    const char* name;
    std::string datagram;
    bool added;
    friend void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }
};

// Each row gets a fresh instance of the cache fixture, so rows cannot affect one another.
class TemplateTest : public SSDPCacheTest, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(TemplateTest, DecidesWhetherTheDatagramActs) {
    feed(GetParam().datagram);
    EXPECT_EQ(usns().size(), GetParam().added ? 1u : 0u);
}

// Replaces only the first occurrence. If the target is absent, the text comes back unchanged and
// the row would test the unedited datagram.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    const auto pos = text.find(what);
    if (pos != std::string::npos) text.replace(pos, what.size(), with);
    return text;
}

// Drops every carriage return, so each CRLF line end becomes a bare LF.
std::string bareLF(std::string text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

const std::string kAlive = rendererAlive("upnp:rootdevice", kRoot);
const std::string kResponse = serverResponse("upnp:rootdevice", kRoot);

// The rows set out the accept rules. Header names match in any case, but the NTS value must match
// exactly. An alive needs SERVER and a response needs EXT. Only HTTP/1.1 start lines and max-age
// CACHE-CONTROL values are accepted. ssdp:update and search requests add nothing. A USN must parse
// and must not be empty. The lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, TemplateTest,
    ::testing::Values(
        TemplateCase{"Alive", kAlive, true}, TemplateCase{"SearchResponse", kResponse, true},
        TemplateCase{"HeaderNamesInAnyCase", replaced(replaced(kAlive, "USN:", "usn:"), "NTS:", "Nts:"), true},
        TemplateCase{"BareLineFeeds", bareLF(kAlive), true},
        TemplateCase{"MixedLineEnds", replaced(kAlive, "NTS: ssdp:alive\r\n", "NTS: ssdp:alive\n"), true},
        TemplateCase{"NTSValueIsCaseSensitive", replaced(kAlive, "ssdp:alive", "SSDP:ALIVE"), false},
        TemplateCase{"AliveWithoutSERVER",
                     replaced(kAlive, "SERVER: Linux/6.1.0 UPnP/1.0 Portable SDK for UPnP devices/1.14.13\r\n", ""),
                     false},
        TemplateCase{"ResponseWithoutEXT", replaced(kResponse, "EXT:\r\n", ""), false},
        TemplateCase{"UnknownStartLine", replaced(kAlive, "NOTIFY * HTTP/1.1", "NOTIFY * HTTP/1.0"), false},
        TemplateCase{"MaxAgeRejected", replaced(kAlive, "max-age=1800", "no-cache"), false},
        TemplateCase{"UpdateActsOnNothing", replaced(kAlive, "ssdp:alive", "ssdp:update"), false},
        TemplateCase{"SearchRequestActsOnNothing", kSearchRequest, false},
        TemplateCase{"UnparsableUSN", replaced(kAlive, kRoot, "uuid:X:Y"), false},
        TemplateCase{"EmptyUSN", replaced(kAlive, kRoot, ""), false},
        // Without the empty line the last header is not complete.
        TemplateCase{"LastHeaderWithoutEmptyLine", kAlive.substr(0, kAlive.size() - 2), false},
        TemplateCase{"EmptyDatagram", "", false}, TemplateCase{"OnlyAStartLine", "NOTIFY * HTTP/1.1\r\n\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SSDPCacheTest, SearchResponseGivesALoopbackLocationTheSendersAddress) {
    feed(serverResponse("upnp:rootdevice", kRoot, "http://127.0.0.1:49152/desc.xml"), sender("192.168.1.20", 49152));
    EXPECT_EQ(find(kRoot).location, "http://192.168.1.20:49152/desc.xml");
    EXPECT_EQ(find(kRoot).port, 49152);
}

// A device URN naming RenderingControl is stored with service in place of device, is marked as a
// service and is notified as type 2.
TEST_F(SSDPCacheTest, RenderingControlDeviceURNBecomesTheServiceURN) {
    feed(rendererAlive("urn:schemas-upnp-org:device:RenderingControl:1",
                       kRendererUUID + "::urn:schemas-upnp-org:device:RenderingControl:1"));
    const auto record = find(kRendererUUID + "::urn:schemas-upnp-org:device:RenderingControl:1");
    EXPECT_EQ(record.urn, "urn:schemas-upnp-org:service:RenderingControl:1");
    EXPECT_TRUE(record.isservice);
    EXPECT_EQ(recorder.take(), (std::vector<int>{2}));
}

TEST_F(SSDPCacheTest, DeviceBackOnANewPortReplacesItsStaleRecords) {
    feed(rendererAlive("upnp:rootdevice", kRoot));
    feed(rendererAlive("urn:schemas-upnp-org:device:MediaRenderer:1", kDevice));
    feed(rendererAlive("urn:schemas-upnp-org:service:AVTransport:1", kService));
    recorder.take();

    const std::string moved = "http://10.231.1.2:49600/description.xml";
    // The same sender announces a LOCATION on port 49600 instead of 49494. The test expects every
    // record of the UUID to be removed (one notice) and the new record added (a second notice).
    feed(rendererAlive("urn:schemas-upnp-org:device:MediaRenderer:1", kDevice, moved));
    // First the device goes (so that whoever described it drops the dead URL),
    // then it comes back.
    EXPECT_EQ(recorder.take(), (std::vector<int>{1, 1}));
    // Only the announced USN remains. The root and service records stay gone until they are
    // announced again.
    EXPECT_EQ(usns(), (std::vector<std::string>{kDevice}));
    EXPECT_EQ(find(kDevice).location, moved);

    feed(rendererAlive("upnp:rootdevice", kRoot, moved));
    // The root comes back after the device, so it is listed second.
    EXPECT_EQ(usns(), (std::vector<std::string>{kDevice, kRoot}));
}

TEST_F(SSDPCacheTest, SameDeviceSeenThroughAnotherAddressIsNotReplaced) {
    // A device on two networks announces one USN with a LOCATION per network.
    feed(rendererAlive("upnp:rootdevice", kRoot, "http://10.231.1.2:49494/description.xml"), sender("10.231.1.2"));
    feed(rendererAlive("upnp:rootdevice", kRoot, "http://192.168.7.2:49494/description.xml"), sender("192.168.7.2"));
    EXPECT_EQ(recorder.take(), (std::vector<int>{1}));
    // The second sender differs in address, not only in port. The record keeps its first LOCATION
    // and only one add notice is sent.
    EXPECT_EQ(find(kRoot).location, "http://10.231.1.2:49494/description.xml");
}

// A TV that lost its power and came back with another address (a new lease)
// never speaks from its old one again; a device on two networks keeps
// announcing from both, one right after the other.
TEST_F(SSDPCacheTest, ADeviceAtANewAddressTakesItsRecordsOverOnceTheOldAddressIsSilent) {
    // before and after differ only in host. other is the same device seen on a second network.
    const std::string before = "http://10.231.1.2:49494/description.xml";
    const std::string after = "http://10.231.1.9:49494/description.xml";
    const std::string other = "http://192.168.7.2:49494/description.xml";
    feed(rendererAlive("upnp:rootdevice", kRoot, before), sender("10.231.1.2"));
    feed(rendererAlive("urn:schemas-upnp-org:device:MediaRenderer:1", kDevice, before), sender("10.231.1.2"));
    recorder.take();

    // Both networks in turn, cycle after cycle: the record stays where it was.
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Each cycle advances 900, half the 1800 max-age. Both addresses speak within the same
        // tick, so the old address never looks silent.
        now += 900;
        feed(rendererAlive("upnp:rootdevice", kRoot, before), sender("10.231.1.2"));
        feed(rendererAlive("upnp:rootdevice", kRoot, other), sender("192.168.7.2"));
    }
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_EQ(find(kRoot).location, before);

    // The old address falls silent; the device speaks from a new one.
    now += 60;
    feed(rendererAlive("upnp:rootdevice", kRoot, after), sender("10.231.1.9"));
    // A takeover is the same remove-then-add pair as a port move, and the old address's device
    // record goes with it.
    EXPECT_EQ(recorder.take(), (std::vector<int>{1, 1})) << "gone, then back";
    EXPECT_EQ(usns(), (std::vector<std::string>{kRoot}));
    EXPECT_EQ(find(kRoot).location, after);
    // The device record comes back only when its own alive arrives from the new address.
    feed(rendererAlive("urn:schemas-upnp-org:device:MediaRenderer:1", kDevice, after), sender("10.231.1.9"));
    EXPECT_EQ(find(kDevice).location, after);
}

TEST_F(SSDPCacheTest, LoopbackLocationInAliveAndResponseIsNotAMove) {
    feed(rendererAlive("upnp:rootdevice", kRoot, "http://127.0.0.1:49494/d.xml"), sender("10.231.1.2"));
    feed(serverResponse("upnp:rootdevice", kRoot, "http://127.0.0.1:49494/d.xml"), sender("10.231.1.2"));
    // Both datagrams carry the same loopback LOCATION from the same sender. The test expects the
    // response to count as the same device, so only the first add is notified.
    EXPECT_EQ(recorder.take(), (std::vector<int>{1}));
}

TEST_F(SSDPCacheTest, ExpiryRemovesRecordsWhoseMaxAgeRanOut) {
    feed(rendererAlive("upnp:rootdevice", kRoot));                         // 1800 s from t=1000
    feed(serverResponse("upnp:rootdevice", "uuid:srv::upnp:rootdevice"));  // 1810 s from t=1000
    recorder.take();
    // The root is due at 1000 + 1800 = 2800 and the server record at 2810, so at 2799 neither is
    // due.
    now = 2799;
    EXPECT_EQ(db.ExpireRecords(), 0);
    EXPECT_TRUE(recorder.take().empty()) << "a pass that removes nothing tells nobody";
    now = 2800;
    // ExpireRecords returns the number of records removed. At 2800 only the root's max-age has run
    // out.
    EXPECT_EQ(db.ExpireRecords(), 1);
    EXPECT_EQ(recorder.take(), (std::vector<int>{1}));
    EXPECT_EQ(usns(), (std::vector<std::string>{"uuid:srv::upnp:rootdevice"}));
}

TEST_F(SSDPCacheTest, NetworkCannotGrowTheCacheBeyondItsCapacity) {
    // Ten distinct UUIDs arrive with room for only three, and the test expects the cache to stop
    // at three.
    db.SetCapacity(3);
    for (int i = 0; i < 10; ++i) {
        const std::string usn = "uuid:flood-" + std::to_string(i) + "::upnp:rootdevice";
        feed(rendererAlive("upnp:rootdevice", usn));
    }
    EXPECT_EQ(usns().size(), 3u);
    // Known devices still refresh while the cache is full.
    now = 5000;
    // flood-0, one of the first three stored, is expected to refresh to 5000 even though no slot
    // is free.
    feed(rendererAlive("upnp:rootdevice", "uuid:flood-0::upnp:rootdevice"));
    EXPECT_EQ(find("uuid:flood-0::upnp:rootdevice").lastUpdate, 5000);
}

TEST(SSDPCacheThread, ExpiresOnItsOwnAndStopsPromptly) {
    SSDPDB db;
    SSDPParser parser(&db);
    Recorder recorder;
    db.AddObserver(&recorder);
    // A 20 ms interval lets the expiry thread make many passes within the five-second deadline.
    db.SetExpiryInterval(std::chrono::milliseconds(20));
    ASSERT_EQ(db.Start(), 0);
    // A second Start while the loop is running is refused with -9.
    EXPECT_EQ(db.Start(), -9);
    // max-age=abc reads as 0: the next pass removes it.
    const std::string datagram = rendererAlive("upnp:rootdevice", kRoot, "http://10.231.1.2:1/d.xml", "max-age=abc");
    const sockaddr_in from = sender("10.231.1.2");
    parser.ReInit();
    parser.Parse(&from, datagram.data(), datagram.size());
    // Polls under the cache lock until the record is gone or five seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        db.Lock();
        gone = db.GetDevices().empty();
        db.Unlock();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);

    db.SetExpiryInterval(std::chrono::seconds(30));
    // The long interval and the pause put the loop into a 30 s wait before Stop is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = std::chrono::steady_clock::now();
    db.Stop();
    // Stop has to wake the waiting loop instead of letting it sleep out the interval; 500 ms is
    // the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
}

// Restarts the expiry loop from its own thread on the first expiry notice.
class RestartOnExpiry : public SSDPDBObserver {
public:
    explicit RestartOnExpiry(SSDPDB* db) : db(db) {}
    int SSDPDBChanged(SSDPDBMessage) override {
        // Only the first notice restarts the loop. Stop and Start then run on the thread that
        // delivered the notice, which is the expiry thread. restarted passes Start's result back
        // to the test thread.
        if (++notices == 1) {
            db->Stop();
            restarted = db->Start();
        }
        return 0;
    }
    SSDPDB* db;
    std::atomic<int> notices{0};
    std::atomic<int> restarted{-1};
};

using threadcount::ThreadCount;

TEST(SSDPCacheThread, RestartFromAnExpiryNoticeLeavesOneExpiryLoop) {
    // Counts the ssdp-expiry threads that already exist, so threads left over from other tests do
    // not skew the checks.
    const std::size_t before = ThreadCount("ssdp-expiry");
    {
        SSDPDB db;
        SSDPParser parser(&db);
        // The record is in before the observer listens: its first notice is
        // the expiry's, on the expiry thread.
        const std::string datagram = rendererAlive("upnp:rootdevice", kRoot, "http://10.231.1.2:1/d.xml", "max-age=0");
        const sockaddr_in from = sender("10.231.1.2");
        parser.ReInit();
        parser.Parse(&from, datagram.data(), datagram.size());
        RestartOnExpiry observer(&db);
        db.AddObserver(&observer);
        db.SetExpiryInterval(std::chrono::milliseconds(20));
        ASSERT_EQ(db.Start(), 0);
        // Waits up to 500 × 5 ms for the observer to record Start's result.
        for (int i = 0; i < 500 && observer.restarted == -1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(observer.restarted, 0);
        // The stopped loop ends instead of running on beside the new one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Exactly one extra expiry thread means the loop that was stopped has ended.
        EXPECT_EQ(ThreadCount("ssdp-expiry"), before + 1);
        // The observer is removed before it goes out of scope ahead of db, so no notice reaches it
        // afterwards.
        db.RemoveObserver(&observer);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Destroying the cache also ends its expiry thread.
    EXPECT_EQ(ThreadCount("ssdp-expiry"), before);
}

}  // namespace
