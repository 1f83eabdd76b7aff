/*
 * Tests of the casting device manager against a stub that answers for two renderers, with a fresh
 * temporary directory as the served folder. The fixture's start builds the manager with a bridge
 * factory, waits for the bridge to appear from the background, then signals a device database
 * update so the renderers get listed. The tests cover listing and marking the connected renderer,
 * stopping the old renderer on a switch, playing only when connected, publishing state reports,
 * and the web server's ranges, caching, port fallback and media-server headers. A separate test
 * checks how RelTime strings are read into milliseconds.
 */
#include "casting/DeviceManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "RendererFixture.h"
#include "casting/DeviceManagerTvRenderer.h"
#include "casting/UpnpDeviceManager.h"
#include "httpserver/WebServer.h"
#include "support/LoopbackFetch.h"

namespace {

using casting::DeviceManager;
using casting::PlaybackDevice;
using casting::UpnpDeviceManager;
using namespace casting_test;

// One request on loopback; the whole answer.
std::string Fetch(std::uint16_t port, const std::string& request) { return testsupport::LoopbackFetch(port, request); }

// Shared by every test; devices is read from the bridge's device source, which may run off the
// test thread, so it is only touched under devicesMutex.
struct DeviceManagerTest : testing::Test {
    RendererStub stub;
    std::filesystem::path directory;
    std::mutex devicesMutex;  // guards devices
    UpnpDeviceManager::Devices devices;
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<UpnpDeviceManager> bridge;
    std::shared_ptr<upnp::MediaRenderer1Device> first, second;

    void SetUp() override {
        // mkdtemp fills in the Xs in place, so the pattern must be a writable array, not a string
        // literal.
        char pattern[] = "/tmp/casting-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        first = stub.makeRenderer("first");
        second = stub.makeRenderer("second");
        devices = {first, second};
    }
    void TearDown() override {
        // The manager goes before its directory is removed, so nothing still refers to the folder
        // being deleted.
        manager.reset();
        std::filesystem::remove_all(directory);
    }
    // Tests pass a port only when they need a given one; everything else uses the default of 0.
    void start(std::uint16_t port = 0) {
        DeviceManager::Options options;
        options.port = port;
        options.directoryPath = directory.string();
        // Each call makes a bridge whose device source copies the current devices under the lock.
        options.makeBridge = [this] {
            return UpnpDeviceManager::initWithDevices([this] {
                std::lock_guard lock(devicesMutex);
                return devices;
            });
        };
        manager = DeviceManager::init(options);
        // The bridge comes from the background queue; until then nothing is connected.
        ASSERT_TRUE(WaitFor([&] { return (bridge = manager->upnpDeviceManager()) != nullptr; }));
        // Signalling an update makes the bridge read its devices, so the two renderers are listed
        // as soon as start returns.
        bridge->UPnPDBUpdated(nullptr);
    }
    // Entries are rebuilt on every change, so a test finds the current one by comparing the
    // wrapped renderer; it returns nullptr if the renderer is not listed.
    std::shared_ptr<PlaybackDevice> entryFor(const std::shared_ptr<upnp::MediaRenderer1Device>& renderer) {
        for (const auto& entry : manager->availableDevices().get())
            if (entry->object() == renderer) return entry;
        return nullptr;
    }
};

TEST_F(DeviceManagerTest, ListsEveryRendererAndMarksTheCurrentOne) {
    start();
    auto entries = manager->availableDevices().get();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->type(), PlaybackDevice::kTypeUPnPRenderer);
    EXPECT_EQ(entries[0]->name(), "first");
    EXPECT_EQ(entries[0]->object(), first);
    EXPECT_EQ(entries[1]->name(), "second");
    EXPECT_FALSE(entries[0]->isConnected() || entries[1]->isConnected());

    manager->connectDevice(entries[0]);
    EXPECT_TRUE(manager->isDeviceConnected());
    // Entries are made afresh: the old ones keep what they said.
    EXPECT_FALSE(entries[0]->isConnected());
    EXPECT_TRUE(entryFor(first)->isConnected());
    EXPECT_FALSE(entryFor(second)->isConnected());
    // Connecting to the first renderer sends it nothing; only a switch away from a renderer sends
    // Stop.
    EXPECT_TRUE(stub.sent().empty());
}

// The bridge starts its search before it has a delegate; renderers described
// in that window are listed all the same.
TEST_F(DeviceManagerTest, ListsRenderersFoundBeforeTheBridgeHadItsDelegate) {
    // Options are built by hand so the bridge reports its update inside the factory, before the
    // manager can become its delegate.
    DeviceManager::Options options;
    options.directoryPath = directory.string();
    options.port = 0;
    options.makeBridge = [this] {
        auto early = UpnpDeviceManager::initWithDevices([this] {
            std::lock_guard lock(devicesMutex);
            return devices;
        });
        early->UPnPDBUpdated(nullptr);
        return early;
    };
    manager = DeviceManager::init(options);
    // The list fills in asynchronously, so the test waits rather than reading it once.
    ASSERT_TRUE(WaitFor([&] { return manager->availableDevices().get().size() == 2; }));
}

TEST_F(DeviceManagerTest, ConnectingAnotherDeviceStopsTheOldOneFirst) {
    start();
    manager->connectDevice(entryFor(first));
    // Counting starts after the first connection, so only list changes made by the later calls are
    // counted.
    int rebuilds = 0;
    manager->availableDevices().addObserver([&](const DeviceManager::Devices&) { ++rebuilds; });

    // The connected entry again: no Stop, no change.
    manager->connectDevice(entryFor(first));
    EXPECT_TRUE(stub.sent().empty());
    EXPECT_EQ(rebuilds, 0);

    manager->connectDevice(entryFor(second));
    // Exactly one message, and it goes to the old renderer, not the new one.
    EXPECT_EQ(stub.sent(), std::vector<std::string>{"first:Stop"});
    EXPECT_EQ(rebuilds, 2);  // one for the removal, one for the new renderer
    EXPECT_EQ(bridge->currentRenderer(), second);
    EXPECT_TRUE(entryFor(second)->isConnected());
    EXPECT_FALSE(entryFor(first)->isConnected());
}

TEST_F(DeviceManagerTest, PlaysAMovieOfTheServedDirectoryOnlyWhenConnected) {
    start();
    // The space and ampersand check URL escaping: "my movie&1.mp4" must become
    // "my%20movie%261.mp4".
    const auto movie = directory / "my movie&1.mp4";
    manager->playVideoAtURL(movie);
    // With no renderer connected, playing sends nothing and records no URL.
    EXPECT_TRUE(stub.sent().empty());
    EXPECT_FALSE(manager->currentlyPlayedURL());

    manager->connectDevice(entryFor(first));
    manager->playVideoAtURL(movie);
    EXPECT_EQ(stub.sent(), (std::vector<std::string>{"first:SetPlayMode", "first:SetAVTransportURI", "first:Play"}));
    // The renderer is on this computer, at loopback: so is the movie, whatever
    // the primary interface.
    const std::string expected =
        "http://127.0.0.1:" + std::to_string(manager->webServer()->port()) + "/my%20movie%261.mp4";
    EXPECT_EQ(ArgumentOf(stub.bodyOf("SetAVTransportURI"), "CurrentURI"), expected);
    EXPECT_EQ(manager->currentlyPlayedURL(), expected);
    EXPECT_EQ(manager->currentlyPlayedItemFileURL(), movie);
}

// States 1, 2 and 3 keep the movie, and 0, 4, -1 and 7 drop it; the repeated 1 shows that a report
// matching the current state is still published.
TEST_F(DeviceManagerTest, EveryStateReportIsPublishedAndOnlyAPlayingStateKeepsTheMovie) {
    start();
    EXPECT_EQ(manager->state().get(), -1);
    std::vector<std::int32_t> published;
    // Whoever hears of a state finds the movie kept or let go already.
    std::vector<bool> movieWhenTold;
    manager->state().addObserver([&](const std::int32_t& state) {
        published.push_back(state);
        movieWhenTold.push_back(manager->currentlyPlayedURL().has_value());
    });

    const std::vector<std::pair<std::int32_t, bool>> cases{
        {1, true}, {1, true}, {2, true}, {3, true}, {0, false}, {4, false}, {-1, false}, {7, false},
    };
    for (const auto& [code, keeps] : cases) {
        // Both URLs are set again before each case, because an earlier case may have cleared them.
        manager->setCurrentlyPlayedURL("http://10.0.0.1:8080/1.mp4");
        manager->setCurrentlyPlayedItemFileURL(directory / "1.mp4");
        manager->device(first, code);
        EXPECT_EQ(manager->state().get(), code);
        EXPECT_EQ(manager->currentlyPlayedURL().has_value(), keeps) << code;
        EXPECT_EQ(manager->currentlyPlayedItemFileURL().has_value(), keeps) << code;
    }
    EXPECT_EQ(published, (std::vector<std::int32_t>{1, 1, 2, 3, 0, 4, -1, 7}));
    EXPECT_EQ(movieWhenTold, (std::vector<bool>{true, true, true, true, false, false, false, false}));
}

TEST_F(DeviceManagerTest, ServesTheDirectoryWithRangesAndAnHourOfCaching) {
    // Five bytes, so "bytes=2-3" gives "23" with a total of 5 in Content-Range.
    std::ofstream(directory / "clip.mp4") << "01234";
    start();
    const std::uint16_t port = manager->webServer()->port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(manager->webServerURL().get(), manager->webServer()->serverURL());

    const std::string answer =
        Fetch(port, "GET /clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=2-3\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 206 Partial Content");
    EXPECT_NE(answer.find("Content-Range: bytes 2-3/5\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Cache-Control: max-age=3600"), std::string::npos) << answer;
    // The body is the last two bytes of the answer, as the connection closes after it.
    EXPECT_EQ(answer.substr(answer.size() - 2), "23");
}

TEST_F(DeviceManagerTest, TakesTheNextFreePortWhenItsOwnIsTakenAndTheURLsFollow) {
    // Another program holds the port on every IPv4 address.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address means any IPv4 address and port 0, so the kernel picks a free port, which
    // getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // ntohs turns the port from network byte order into a host number.
    const std::uint16_t taken = ntohs(address.sin_port);

    start(taken);
    ::close(blocker);
    const std::uint16_t port = manager->webServer()->port();
    ASSERT_TRUE(manager->webServerURL().get());
    EXPECT_NE(port, taken);
    // The published server URL carries the port actually in use, not the one asked for.
    EXPECT_NE(manager->webServerURL().get()->find(":" + std::to_string(port) + "/"), std::string::npos);

    std::ofstream(directory / "1.mp4") << "movie";
    manager->connectDevice(entryFor(first));
    EXPECT_EQ(manager->playVideoAtURL(directory / "1.mp4"), DeviceManager::PlayResult::Sent);
    EXPECT_EQ(ArgumentOf(stub.bodyOf("SetAVTransportURI"), "CurrentURI"),
              "http://127.0.0.1:" + std::to_string(port) + "/1.mp4");
    const std::string answer = Fetch(port, "GET /1.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(answer.size() - 5), "movie");
}

TEST_F(DeviceManagerTest, NothingIsSentWithoutARendererAndTheCallerHearsWhy) {
    start();
    std::ofstream(directory / "1.mp4") << "movie";
    EXPECT_EQ(manager->playVideoAtURL(directory / "1.mp4"), DeviceManager::PlayResult::NoRenderer);
    // A renderer that refuses the movie, or is not there at all.
    stub.server.handle("/first/control", [](const std::string&) {
        return testing_support::LoopbackHttpStub::Answer(500, "<s:Envelope/>");
    });
    manager->connectDevice(entryFor(first));
    // Refused, not NoRenderer: a renderer is connected, and its fault counts as an answer.
    EXPECT_EQ(manager->playVideoAtURL(directory / "1.mp4"), DeviceManager::PlayResult::Refused);
    // A fault is an answer: the renderer is there, it refuses the question.
    EXPECT_EQ(manager->currentTransportStatus().reply, UpnpDeviceManager::Reply::Refused);
}

// What TVs that speak the media-server dialect ask of the server.
TEST_F(DeviceManagerTest, AnswersTheMediaServerHeadersTVsAskFor) {
    std::ofstream(directory / "clip.mp4") << "01234";
    start();
    const std::uint16_t port = manager->webServer()->port();
    // Each case lists the extra request headers and whether each media-server header should come
    // back.
    struct Case {
        const char* extra;
        bool features, transferMode;
    } cases[] = {
        {"", false, false},
        {"getcontentFeatures.dlna.org: 1\r\n", true, false},
        {"transferMode.dlna.org: Streaming\r\n", false, true},
        {"GETCONTENTFEATURES.DLNA.ORG: 1\r\ntransferMode.dlna.org: Streaming\r\nRange: bytes=1-2\r\n", true, true},
    };
    // The last case spells a header name in capitals, so header names must match whatever their
    // case; it also asks for a range.
    for (const auto& c : cases) {
        const std::string answer = Fetch(
            port, std::string("GET /clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n") + c.extra + "Connection: close\r\n\r\n");
        SCOPED_TRACE(answer);
        EXPECT_EQ(answer.find("contentFeatures.dlna.org: DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=017") !=
                      std::string::npos,
                  c.features);
        EXPECT_EQ(answer.find("transferMode.dlna.org: Streaming\r\n") != std::string::npos, c.transferMode);
        // Any 2xx is accepted, since the ranged case gets 206 and the others 200.
        EXPECT_EQ(answer.rfind("HTTP/1.1 20", 0), 0u);
    }
    // Files outside the served directory stay out of reach.
    EXPECT_EQ(Fetch(port, "GET /../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 4", 0),
              0u);
}

}  // namespace

namespace {

// RelTime as renderers give it (AVTransport:1 section 2.2.15), or what they
// put there when they have none.
TEST(RelTime, IsReadToTheMillisecondAndAnythingElseIsNone) {
    using casting::DeviceManagerTvRenderer;
    // Worked examples: "1:02:03.5" is 3600000 + 120000 + 3000 + 500 = 3723500 ms, and
    // "0:00:02.1/4" is 2000 + 1/4 s = 2250 ms; minutes of 60, a bare dot, a zero denominator, a
    // sign and a trailing space each give none.
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"0:00:05", 5000},     {"1:02:03.5", 3723500},  {"00:00:01.250", 1250},
        {"0:00:02.1/4", 2250}, {"NOT_IMPLEMENTED", {}}, {"", {}},
        {"0:60:00", {}},       {"0:00:07.", {}},        {"0:00:01.3/0", {}},
        {"-0:00:01", {}},      {"0:00:01 ", {}},
    };
    for (const auto& [text, millis] : cases) {
        const auto parsed = DeviceManagerTvRenderer::parseRelTime(text);
        // The parsed duration is compared as an optional count of milliseconds, so a failed parse
        // must match an empty expectation.
        EXPECT_EQ(parsed ? std::optional<long long>(parsed->count()) : std::nullopt, millis) << text;
    }
}

}  // namespace
