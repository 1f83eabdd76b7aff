// The SSDP engine against real peers (a UPnP media renderer and a DLNA media
// server) in a pair of network namespaces that the test creates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ThreadCount.h"
#include "support/NamespaceFixture.h"
#include "upnp/ssdp/SSDP.h"
#include "upnp/ssdp/SSDPDB_ObjC.h"

using namespace upnp;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

namespace {

// The renderer is started with this value minus its "uuid:" prefix (substr(5)). Its records are
// matched against the full form.
const std::string kRendererUUID = "uuid:5bbd4a9e-1f6f-4d2c-9b1e-0a7f6c1e2d3f";
// Media-server records are matched only on this leading part, with rfind(prefix, 0), which is true
// only for a UUID that starts with it.
const std::string kServerUUIDPrefix = "uuid:4d696e69-444c-164e-9d41-";  // the server's own stem

// Each test gets a fresh engine and a database facade over it, on top of the namespace pair that
// the base fixture sets up.
class SSDPNetworkTest : public testsupport::NamespacePairTest {
protected:
    void SetUp() override {
        NamespacePairTest::SetUp();
        // When the base fixture has stopped the test, engine and face stay null.
        if (stopped()) return;
        engine = std::make_unique<SSDP>();
        face = std::make_unique<SSDPDB_ObjC>(engine.get());
    }
    void TearDown() override {
        // The facade holds a raw pointer to the engine, so it must be destroyed first.
        face.reset();
        engine.reset();
        NamespacePairTest::TearDown();
    }

    // Starts the renderer and waits until it has set itself up (its signal
    // handling included, so that SIGTERM makes it say byebye).
    pid_t startRenderer(int port) {
        // The log name includes the port, so a restart on a new port waits for its own "Ready"
        // line and not the previous run's.
        const std::string log = temp.path() + "/renderer-" + std::to_string(port) + ".log";
        const pid_t pid = pair->Spawn(Side::Peer,
                                      {"gmediarender", "-I", pair->interface(Side::Peer), "-p", std::to_string(port),
                                       "-f", "Pellovani Test Renderer", "-u", kRendererUUID.substr(5),
                                       "--gstout-audiosink", "fakesink", "--gstout-videosink", "fakesink"},
                                      log);
        // Polls at most 200 times, 25 ms apart, for about 5 s. If the line never appears, the pid
        // is still returned and the caller's later wait on the database decides the outcome.
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("Ready for rendering") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return pid;
    }
    pid_t startMediaServer() {
        // The server reads its settings from this file: the peer interface, and media and database
        // directories inside the temp dir, which are created before it starts.
        std::ofstream(temp.path() + "/minidlna.conf")
            << "port=8200\nnetwork_interface=" << pair->interface(Side::Peer) << "\nmedia_dir=" << temp.path()
            << "/media\ndb_dir=" << temp.path() << "/db\nlog_dir=" << temp.path()
            << "/db\nfriendly_name=Pellovani Test Server\ninotify=no\nnotify_interval=895\n";
        std::filesystem::create_directories(temp.path() + "/media");
        std::filesystem::create_directories(temp.path() + "/db");
        // Unlike startRenderer, this returns without waiting for the server to be ready. Tests
        // poll the database for its records instead.
        return pair->Spawn(Side::Peer,
                           {"minidlnad", "-f", temp.path() + "/minidlna.conf", "-d", "-P", temp.path() + "/db/pid"},
                           temp.path() + "/server.log");
    }

    using Predicate = std::function<bool(const SSDPDB_ObjC::Snapshot&)>;
    // Polls the facade's snapshot every 50 ms until the predicate holds or timeoutMs passes,
    // calling each between polls. The last check after the deadline still counts a state that was
    // reached during the final sleep.
    bool waitFor(const Predicate& predicate, int timeoutMs, const std::function<void()>& each = {}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (predicate(face->SSDPObjCDevices())) return true;
            if (each) each();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return predicate(face->SSDPObjCDevices());
    }
    static std::size_t count(const SSDPDB_ObjC::Snapshot& devices,
                             const std::function<bool(const SSDPDBDevice_ObjC&)>& f) {
        std::size_t n = 0;
        // Counts the records that f accepts. Each record is passed dereferenced.
        for (const auto& d : devices) n += f(*d) ? 1 : 0;
        return n;
    }
    static bool hasRenderer(const SSDPDB_ObjC::Snapshot& devices, const std::string& location = {}) {
        // Root, the device itself, and its three services.
        return count(devices,
                     [&](const SSDPDBDevice_ObjC& d) {
                         // An empty location accepts any record. A given one must match exactly,
                         // so records left at an earlier port do not count toward the five.
                         return d.uuid() == kRendererUUID && (location.empty() || d.location() == location);
                     }) >= 5 &&
               count(devices, [&](const SSDPDBDevice_ObjC& d) { return d.uuid() == kRendererUUID && d.isservice(); }) >=
                   3;
    }
    // Exactly one MediaServer device record is required, so a duplicate fails the check just as a
    // missing record does.
    static bool hasMediaServer(const SSDPDB_ObjC::Snapshot& devices) {
        return count(devices, [](const SSDPDBDevice_ObjC& d) {
                   return d.uuid().rfind(kServerUUIDPrefix, 0) == 0 &&
                          d.urn() == "urn:schemas-upnp-org:device:MediaServer:1";
               }) == 1;
    }
    std::string rendererLocation(int port) const {
        return "http://" + pair->address(Side::Peer) + ":" + std::to_string(port) + "/description.xml";
    }

    std::unique_ptr<SSDP> engine;
    std::unique_ptr<SSDPDB_ObjC> face;
};

// Both peers start before the engine listens, so only the engine's own M-SEARCH can bring their
// records in.
TEST_F(SSDPNetworkTest, SearchFindsRendererAndMediaServer) {
    ASSERT_GT(startRenderer(49494), 0);
    ASSERT_GT(startMediaServer(), 0);
    // Let their start-up announcements pass before listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(face->startSSDP(), 0);
    face->setUserAgentProduct("Quilo/1.0", "OSX");
    auto search = [&] { face->searchSSDP(); };
    search();
    int passes = 0;
    EXPECT_TRUE(waitFor([](const auto& d) { return hasRenderer(d) && hasMediaServer(d); }, 15000,
                        [&] {
                            // At 50 ms per poll, every 20th poll resends the search, about once a
                            // second, over the 15 s wait.
                            if (++passes % 20 == 0) search();
                        }));
    for (const auto& d : face->SSDPObjCDevices()) {
        // Only the renderer's records are checked for their search-response shape.
        if (d->uuid() != kRendererUUID) continue;
        // Search responses carry no HOST header.
        EXPECT_EQ(d->host(), "") << d->usn();
        EXPECT_EQ(d->location(), rendererLocation(49494)) << d->usn();
        // ip is compared with inet_addr's result, so the engine stores it in network byte order.
        EXPECT_EQ(d->ip(), inet_addr(pair->address(Side::Peer).c_str()));
    }
}

// Here the engine listens before the peers start, so their records come from their start-up
// announcements.
TEST_F(SSDPNetworkTest, AnnouncementsFindRendererAndMediaServer) {
    ASSERT_EQ(face->startSSDP(), 0);
    ASSERT_GT(startRenderer(49494), 0);
    ASSERT_GT(startMediaServer(), 0);
    EXPECT_TRUE(waitFor([](const auto& d) { return hasRenderer(d) && hasMediaServer(d); }, 15000));
    const auto devices = face->SSDPObjCDevices();
    // Every record must carry the multicast HOST value. A search response leaves host empty, as
    // the previous test shows.
    EXPECT_EQ(count(devices, [](const SSDPDBDevice_ObjC& d) { return d.host() == "239.255.255.250:1900"; }),
              devices.size())
        << "every record came from a NOTIFY";
}

TEST_F(SSDPNetworkTest, RendererLeavingAndComingBackOnAnotherPort) {
    ASSERT_EQ(face->startSSDP(), 0);
    pid_t renderer = startRenderer(49494);
    ASSERT_TRUE(waitFor([&](const auto& d) { return hasRenderer(d, rendererLocation(49494)); }, 15000));

    // SIGTERM: the renderer says byebye and its records go.
    pair->Stop(renderer, SIGTERM);
    // Waits 5 s at most for every record with the renderer's UUID to be gone.
    EXPECT_TRUE(waitFor(
        [](const auto& d) { return count(d, [](const auto& r) { return r.uuid() == kRendererUUID; }) == 0; }, 5000));

    renderer = startRenderer(49500);
    EXPECT_TRUE(waitFor([&](const auto& d) { return hasRenderer(d, rendererLocation(49500)); }, 15000));

    // Killed without a byebye and back on a third port: the stale records,
    // whose URL is dead, are replaced rather than kept until they expire.
    pair->Stop(renderer, SIGKILL);
    renderer = startRenderer(49510);
    EXPECT_TRUE(waitFor(
        [&](const auto& d) {
            // Both conditions must hold: the full set of records at 49510, and no record still
            // pointing at 49500.
            return hasRenderer(d, rendererLocation(49510)) &&
                   count(d, [&](const auto& r) { return r.location() == rendererLocation(49500); }) == 0;
        },
        15000));
}

TEST_F(SSDPNetworkTest, SearchDatagramOnTheWireIsExact) {
    // A listener on the peer side, joined to the group.
    int listener = -1;
    // The socket is made in a thread that entered the peer namespace, so it belongs to that
    // namespace's network stack after the thread ends. join also makes listener visible here.
    std::thread([&] {
        NetNamespacePair::Enter peer(*pair, Side::Peer);
        listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(1900);
        // Unbound, the listener hears nothing and the test fails below.
        // NOLINTNEXTLINE(bugprone-unused-return-value)
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ip_mreq membership{};
        inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
        setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
        timeval timeout{3, 0};
        // recv below gives up after 3 s, so a missing datagram fails the test instead of hanging
        // it.
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }).join();
    ASSERT_GE(listener, 0);

    ASSERT_EQ(face->startSSDP(), 0);
    face->setUserAgentProduct("Quilo/1.0", "OSX");
    // The engine sends from the local side, and the datagram reaches the listener across the pair.
    face->searchForMediaRenderer();
    char buffer[2048];
    const ssize_t n = recv(listener, buffer, sizeof buffer, 0);
    close(listener);
    ASSERT_GT(n, 0);
    // The bytes are compared exactly: header order and spelling as the engine writes them, with
    // User-Agent built from the product and OS set above.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "M-SEARCH * HTTP/1.1\r\nMx: 5\r\nSt: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
              "Man: \"ssdp:discover\"\r\nUser-Agent: UPnP/1.1 OSX Quilo/1.0\r\nConnection: close\r\n"
              "Host: 239.255.255.250:1900\r\n\r\n");
}

TEST_F(SSDPNetworkTest, StartStopAndRestart) {
    ASSERT_EQ(engine->Start(), 0);
    // A second Start while running returns -9 and leaves the first start running.
    EXPECT_EQ(engine->Start(), -9);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(engine->Stop(), 0);
    // Stop must return within 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500)) << "the read thread is woken";
    // Started again at once, the engine still hears announcements.
    ASSERT_EQ(engine->Start(), 0);
    startRenderer(49494);
    EXPECT_TRUE(waitFor([](const auto& d) { return hasRenderer(d); }, 15000));
}

TEST_F(SSDPNetworkTest, EngineBoundToAChosenInterface) {
    // The facade is dropped first because the engine it points at is replaced below.
    face.reset();
    SSDP::Options bad;
    bad.interfaceAddress = "not-an-address";
    ::testing::internal::CaptureStdout();
    // An address that does not parse makes Start return -1 and print the stat error line.
    EXPECT_EQ(SSDP(bad).Start(), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("stat error"), std::string::npos);

    SSDP::Options options;
    options.interfaceAddress = pair->address(Side::Local);
    engine = std::make_unique<SSDP>(options);
    face = std::make_unique<SSDPDB_ObjC>(engine.get());
    ASSERT_EQ(face->startSSDP(), 0);
    startRenderer(49494);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The search is sent from the engine bound to the local address, and the renderer's answer
    // must come back to it.
    face->searchForMediaRenderer();
    EXPECT_TRUE(waitFor([](const auto& d) { return hasRenderer(d); }, 15000));
}

TEST_F(SSDPNetworkTest, SignalsDoNotEndTheReadThread) {
    // Only the read thread takes SIGUSR1: the engine (and its expiry thread)
    // is made here with the signal blocked, and started by a helper thread
    // that lets it through.
    face.reset();
    engine.reset();
    // The handler does nothing: the test only needs the interruption it causes.
    struct sigaction action {
    }, previous{};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, &previous);  // no SA_RESTART: poll gets EINTR
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // Threads take the mask of the thread that creates them, so threads made while SIGUSR1 is
    // blocked here start with it blocked.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    engine = std::make_unique<SSDP>();
    face = std::make_unique<SSDPDB_ObjC>(engine.get());
    int started = -1;
    // The helper unblocks SIGUSR1 before calling Start, so the read thread it creates can receive
    // the signal.
    std::thread([&] {
        NetNamespacePair::Enter local(*pair, Side::Local);
        pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
        started = engine->Start();
    }).join();
    ASSERT_EQ(started, 0);
    for (int i = 0; i < 50; ++i) {
        // The test thread still blocks SIGUSR1, so each signal sent to the process goes to a
        // thread that lets it through.
        kill(getpid(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    startRenderer(49494);
    EXPECT_TRUE(waitFor([](const auto& d) { return hasRenderer(d); }, 15000));
    // The engine goes first. Then the mask and the previous handler are restored, so later tests
    // run with the signal state they had before.
    face.reset();
    engine.reset();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(SSDPNetworkTest, PortHeldWithoutReuseFailsTheStart) {
    // Bound to port 1900 without SO_REUSEADDR, so the engine's own bind to that port fails.
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1900);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_NE(engine->Start(), 0);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    close(holder);
    // 98 is EADDRINUSE on Linux. The text checks both the message and the failing call's report.
    EXPECT_NE(printed.find("address in use\nstat error, ret=-1, excepted=0, errno=98, line="), std::string::npos)
        << printed;
    // Both sockets were closed: a search has nothing to send on.
    ::testing::internal::CaptureStdout();
    engine->SearchAll();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid socket\n");
    // Once the holder is closed, the same engine starts again.
    EXPECT_EQ(engine->Start(), 0);
}

// Restarts the engine from its own read thread on the first datagram, as a
// manager's restart would; counts the datagrams it is told about.
class RestartOnFirstMessage : public SSDPObserver {
public:
    explicit RestartOnFirstMessage(SSDP* engine) : engine(engine) {}
    // Only the first datagram causes a restart, and it runs on the read thread that delivered it.
    int MessageReceived(SSDPParser*) override {
        if (++messages == 1) {
            engine->Stop();
            restarted = engine->Start();
        }
        return 0;
    }
    SSDP* engine;
    // Atomic because the read thread writes these while the test thread polls them.
    std::atomic<int> messages{0};
    std::atomic<int> restarted{-1};
};

using threadcount::ThreadCount;

TEST_F(SSDPNetworkTest, RestartFromTheReadThreadLeavesOneReadLoop) {
    RestartOnFirstMessage observer(engine.get());
    engine->AddObserver(&observer);
    // Threads with this name that already exist are counted first, so the check below looks only
    // at what Start adds.
    const std::size_t before = ThreadCount("ssdp-read");
    ASSERT_EQ(engine->Start(), 0);
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&] { sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
    send();
    // Waits up to 1 s for the restart inside the observer to finish.
    for (int i = 0; i < 100 && observer.restarted == -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(observer.restarted, 0);
    // The old loop ends after its pass instead of reading on beside the new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Exactly one read loop more than before Start, so the loop that restarted has ended.
    EXPECT_EQ(ThreadCount("ssdp-read"), before + 1);
    send();
    // The second datagram must be read by the new loop, and only once.
    for (int i = 0; i < 100 && observer.messages < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(observer.messages, 2);
    close(sender);
    engine->RemoveObserver(&observer);
}

}  // namespace
