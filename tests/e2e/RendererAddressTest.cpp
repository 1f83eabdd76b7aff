// Play on TV where the primary interface is not the TV's: the control
// point's namespace has no default route at all (a network without a
// gateway), or one through another link than the TV's. The renderer on the
// pair's link (the scripted one, and gmediarender) must be handed URLs at
// our address on that link, fetch every movie whole and play the series
// through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedCasting.h"
#include "casting/DeviceManagerTvRenderer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/NamespaceFixture.h"

namespace {

using namespace std::chrono_literals;
using Side = testsupport::NetNamespacePair::Side;
using JobEnd = TvMovieQueue::JobEnd;

struct Row {
    const char* name;
    bool defaultRouteOnAnotherLink;
    // That link comes first in the list of interfaces, the TV's after it.
    bool otherLinkFirst = false;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class RendererAddressTest : public testsupport::NamespacePairTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        NamespacePairTest::SetUp();
        if (stopped()) return;
        // The TV's link made again after the other one, with the same names
        // and addresses.
        const std::string local = pair->interface(Side::Local), peer = pair->interface(Side::Peer);
        // Deleting the local end of the pair's veth link also removes its peer end, so the TV's
        // link is gone until the block further down creates it again, this time after the other
        // link.
        if (GetParam().otherLinkFirst) ASSERT_EQ(pair->Run(Side::Local, {"ip", "link", "del", local}), 0);
        if (GetParam().defaultRouteOnAnotherLink) {
            // A second link of its own (both ends of a veth pair here), up,
            // with the default route through a gateway that need not exist.
            const std::string other = "o" + pair->interface(Side::Local).substr(2);
            std::string address = pair->address(Side::Local);
            address.replace(0, 6, "10.232");
            const std::string gateway = address.substr(0, address.rfind('.')) + ".254";
            for (const auto& step : std::vector<std::vector<std::string>>{
                     {"ip", "link", "add", other, "type", "veth", "peer", "name", other + "b"},
                     {"ip", "addr", "add", address + "/24", "dev", other},
                     {"ip", "link", "set", other, "up"},
                     {"ip", "link", "set", other + "b", "up"},
                     {"ip", "route", "add", "default", "via", gateway, "dev", other, "onlink"},
                 })
                ASSERT_EQ(pair->Run(Side::Local, step), 0) << testing::PrintToString(step);
        }
        if (GetParam().otherLinkFirst) {
            const std::string localNs = pair->name(Side::Local), peerNs = pair->name(Side::Peer);
            // These steps use "ip -n" and run from outside both namespaces, because the new veth
            // pair must be placed into the local and the peer namespace at once.
            for (const auto& step : std::vector<std::vector<std::string>>{
                     {"ip", "link", "add", local, "netns", localNs, "type", "veth", "peer", "name", peer, "netns",
                      peerNs},
                     {"ip", "-n", localNs, "addr", "add", pair->address(Side::Local) + "/24", "dev", local},
                     {"ip", "-n", peerNs, "addr", "add", pair->address(Side::Peer) + "/24", "dev", peer},
                     {"ip", "-n", localNs, "link", "set", local, "up"},
                     {"ip", "-n", peerNs, "link", "set", peer, "up"},
                     {"ip", "-n", localNs, "route", "add", "224.0.0.0/4", "dev", local},
                     {"ip", "-n", peerNs, "route", "add", "224.0.0.0/4", "dev", peer},
                 })
                ASSERT_EQ(testsupport::RunProgram(step), 0) << testing::PrintToString(step);
        }
        // Pool threads made before this namespace was entered would open
        // their sockets outside it.
        platform::ShutdownGlobalQueueForTesting();
    }
    // The casting manager goes first because its bridge holds a raw pointer to upnpManager. The
    // renderer is stopped before the base teardown, which takes the namespaces down.
    void TearDown() override {
        session.reset();
        casting.reset();
        upnpManager.reset();
        platform::ShutdownGlobalQueueForTesting();
        if (pair && renderer > 0) pair->Stop(renderer, SIGTERM);
        NamespacePairTest::TearDown();
    }

    // The URL of the movie under way, as each event of the TV reports a state.
    void recordURLs(casting::DeviceManager& manager) {
        // The observer holds this fixture and `manager` by reference, so it must not outlive
        // either. A URL is added only when it differs from the last one kept, so several events
        // during 1.mp4 followed by one for 2.mp4 give two entries. An event with no current URL
        // adds nothing.
        manager.state().addObserver([this, &manager](const std::int32_t&) {
            const auto url = manager.currentlyPlayedURL();
            std::lock_guard lock(mutex);
            if (url && (given.empty() || given.back() != *url)) given.push_back(*url);
        });
    }
    void expectURLsAtOurAddressOnTheTVsLink() {
        std::lock_guard lock(mutex);
        // Its events call back at our address on its link too.
        ASSERT_FALSE(given.empty()) << "no event of the TV reached us";
        const std::string ours = "http://" + pair->address(Side::Local) + ":8080/";
        for (const auto& url : given) EXPECT_EQ(url.rfind(ours, 0), 0u) << url;
    }

    std::unique_ptr<e2e::ScriptedCasting> session;
    // gmediarender and our side for it.
    pid_t renderer = -1;
    std::unique_ptr<upnp::UPnPManager> upnpManager;
    std::shared_ptr<casting::DeviceManager> casting;
    std::mutex mutex;  // guards given
    std::vector<std::string> given;
};

TEST_P(RendererAddressTest, TheTVPlaysTheSeriesThroughOnURLsAtOurAddressOnItsLink) {
    if (stopped()) return;
    // The scripted renderer does not decode what it fetches, so the movies are seeded random
    // bytes. They are 151000, 152000 and 153000 bytes long, the same on every run.
    const std::string served = temp.path() + "/served";
    std::filesystem::create_directories(served);
    std::mt19937 random(5);
    std::vector<std::string> movies;
    for (int n = 1; n <= 3; ++n) {
        std::string bytes(150'000 + 1000 * n, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        movies.push_back(served + "/" + std::to_string(n) + ".mp4");
        std::ofstream(movies.back(), std::ios::binary) << bytes;
    }

    session = std::make_unique<e2e::ScriptedCasting>(*pair, SCRIPTED_RENDERER, served, temp.path() + "/renderer.log",
                                                     400, std::vector<std::string>{});
    ASSERT_TRUE(session->ready()) << "the renderer was not listed; renderer: "
                                  << testing::PrintToString(session->rendererLog());
    recordURLs(session->casting());

    session->makeQueue(e2e::ScriptedCasting::quickOptions(400ms));

    const auto ends = session->play(movies, 30s);
    const auto log = session->rendererLog();
    // The job must have ended exactly once, and it must have ended as finished.
    ASSERT_FALSE(ends.empty()) << "the job never ended; renderer: " << testing::PrintToString(log);
    EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished}) << session->messages().front();

    std::vector<std::string> fetched;
    // Each renderer log line is read as four words. Only lines whose first word is "fetched" and
    // fourth word is "whole" count; the third word is read but not compared. The paths must come
    // in series order.
    for (const auto& line : log) {
        std::istringstream words(line);
        std::string what, path, size, how;
        words >> what >> path >> size >> how;
        if (what == "fetched" && how == "whole") fetched.push_back(path);
    }
    EXPECT_EQ(fetched, (std::vector<std::string>{"/1.mp4", "/2.mp4", "/3.mp4"})) << testing::PrintToString(log);
    expectURLsAtOurAddressOnTheTVsLink();
}

// The same with a real renderer, which decodes what it fetches.
TEST_P(RendererAddressTest, GmediarenderPlaysTheSeriesThroughOnURLsAtOurAddressOnItsLink) {
    if (stopped()) return;
    // Only the gmediarender test needs these programs, so only it is skipped when they are absent;
    // the scripted test still runs.
    for (const char* program : {"gmediarender", "ffmpeg"})
        if (testsupport::RunProgram({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) != 0)
            GTEST_SKIP() << program << " is not installed";
    const std::string served = temp.path() + "/served";
    std::filesystem::create_directories(served);
    std::vector<std::string> movies;
    std::vector<std::uintmax_t> sizes;
    for (int n = 1; n <= 3; ++n) {
        movies.push_back(served + "/" + std::to_string(n) + ".mp4");
        // These are real 2 s movies, matching the 2000 ms that movieLength reports below.
        ASSERT_TRUE(testsupport::MakeTestMovie(movies.back(), 2));
        sizes.push_back(std::filesystem::file_size(movies.back()));
    }

    // The friendly name passed here must match the name searched for in the discovery loop below.
    renderer = pair->Spawn(Side::Peer,
                           {"gmediarender", "-I", pair->interface(Side::Peer), "-p", "49494", "-f", "Address Test TV",
                            "-u", "0d6c1b7e-2f3a-4b5c-8d9e-a0b1c2d3e4f5", "--gstout-audiopipe", "fakesink sync=true",
                            "--gstout-videopipe", "fakesink sync=true"},
                           temp.path() + "/gmediarender.log");
    ASSERT_GT(renderer, 0);
    upnp::UPnPManager::Options upnpOptions;
    // SSDP is bound to our address on the TV's link, port 1900, rather than to the interface that
    // the default route picks.
    upnpOptions.ssdp = upnp::SSDP::Options{pair->address(Side::Local), 1900};
    upnpOptions.events.timerInterval = 1h;
    upnpManager = std::make_unique<upnp::UPnPManager>(upnpOptions);
    casting::DeviceManager::Options castingOptions;  // the default port, 8080
    castingOptions.directoryPath = served;
    // The bridge captures the raw pointer of upnpManager, which therefore must outlive `casting`;
    // TearDown resets them in that order.
    castingOptions.makeBridge = [manager = upnpManager.get()] { return casting::UpnpDeviceManager::init(manager); };
    casting = casting::DeviceManager::init(castingOptions);
    std::shared_ptr<casting::PlaybackDevice> entry;
    // Discovery polls for up to 30 s. Every 500 ms that the renderer is still not listed, a new
    // search is requested, which makes at most about 60 rounds.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!entry && std::chrono::steady_clock::now() < deadline) {
        for (const auto& device : casting->availableDevices().get())
            if (device->name() == "Address Test TV") entry = device;
        if (!entry) {
            casting->refreshUPNPDevices();
            std::this_thread::sleep_for(500ms);
        }
    }
    ASSERT_TRUE(entry) << "the renderer was not listed";
    casting->connectDevice(entry);
    recordURLs(*casting);

    std::mutex endMutex;  // guards ends
    std::condition_variable ended;
    std::vector<JobEnd> ends;
    auto worker = platform::DispatchQueue::makeSerial("tv-movie-queue");
    TvMovieQueue::Options options;
    // Every end is appended, not just the first, so the check below also catches a job that ends
    // twice.
    options.jobEnded = [&](JobEnd end, const std::string&) {
        std::lock_guard lock(endMutex);
        ends.push_back(end);
        ended.notify_all();
    };
    // Both plain work and delayed work go to one serial queue, so the movie queue's callbacks run
    // one at a time and in order.
    options.work = [worker](std::function<void()> work) { worker->async(std::move(work)); };
    options.after = [worker](std::chrono::milliseconds delay, std::function<void()> work) {
        worker->after(delay, std::move(work));
    };
    options.movieLength = [](const std::string&) { return 2000ms; };
    options.pollInterval = 500ms;
    options.margin = 3s;
    options.stallLimit = 2s;
    options.stopWait = 2s;
    // Gone before what its callbacks use.
    const auto queue = TvMovieQueue::create(std::make_shared<casting::DeviceManagerTvRenderer>(casting.get()), options);
    const auto job = queue->beginJob();
    // The last argument is true only for the final movie; with three movies that is n = 2.
    for (std::size_t n = 0; n < movies.size(); ++n) queue->tvClipCreated(movies[n], true, job, n + 1 == movies.size());
    {
        std::unique_lock lock(endMutex);
        // Waits up to 60 s. On a timeout the ASSERT returns from the test before any served bytes
        // are checked.
        ASSERT_TRUE(ended.wait_for(lock, 60s, [&] { return !ends.empty(); })) << "the series never ended";
        EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
    }
    // Each movie must have been served at least as many bytes as its file holds, which shows that
    // it was fetched whole.
    for (std::size_t n = 0; n < movies.size(); ++n) EXPECT_GE(casting->bytesServed(movies[n]), sizes[n]) << movies[n];
    expectURLsAtOurAddressOnTheTVsLink();
}

// The row's name becomes the test-name suffix. The third row is the only one that also moves the
// TV's link behind the other link.
INSTANTIATE_TEST_SUITE_P(Routes, RendererAddressTest,
                         testing::Values(Row{"no_default_route", false},
                                         Row{"default_route_through_another_link", true},
                                         Row{"default_route_through_a_link_listed_before_the_TVs", true, true}),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A TV found on the link, to which this computer then has no route (its
// link's route gone, no default route): the job ends at once, saying that the
// TV cannot reach this computer, and the TV is sent nothing.
class UnreachableRendererTest : public testsupport::NamespacePairTest {
protected:
    void SetUp() override {
        NamespacePairTest::SetUp();
        if (stopped()) return;
        platform::ShutdownGlobalQueueForTesting();
    }
    void TearDown() override {
        session.reset();
        platform::ShutdownGlobalQueueForTesting();
        NamespacePairTest::TearDown();
    }

    std::unique_ptr<e2e::ScriptedCasting> session;
};

TEST_F(UnreachableRendererTest, TheJobEndsAtOnceSayingTheTVCannotReachThisComputer) {
    if (stopped()) return;
    const std::string served = temp.path() + "/served";
    std::filesystem::create_directories(served);
    std::vector<std::string> movies;
    // The files are 50,000 bytes of one repeated character. The test expects the TV to be sent
    // nothing, so their content is never decoded.
    for (int n = 1; n <= 2; ++n) {
        movies.push_back(served + "/" + std::to_string(n) + ".mp4");
        std::ofstream(movies.back(), std::ios::binary) << std::string(50'000, 'm');
    }
    session = std::make_unique<e2e::ScriptedCasting>(*pair, SCRIPTED_RENDERER, served, temp.path() + "/renderer.log",
                                                     400, std::vector<std::string>{});
    ASSERT_TRUE(session->ready()) << "the renderer was not listed; renderer: "
                                  << testing::PrintToString(session->rendererLog());
    std::string subnet = pair->address(Side::Local);
    subnet = subnet.substr(0, subnet.rfind('.')) + ".0/24";
    ASSERT_EQ(pair->Run(Side::Local, {"ip", "route", "del", subnet, "dev", pair->interface(Side::Local)}), 0);

    session->makeQueue(e2e::ScriptedCasting::quickOptions(400ms));
    const auto began = std::chrono::steady_clock::now();
    // A 10 s budget is allowed, but the end has to come within 1 s of the start of play.
    const auto ends = session->play(movies, 10s);
    ASSERT_EQ(ends, std::vector<JobEnd>{JobEnd::Unreachable}) << testing::PrintToString(session->messages());
    EXPECT_LT(session->endedAt() - began, 1s);
    EXPECT_NE(session->messages().front().find("the TV cannot reach this computer"), std::string::npos)
        << session->messages().front();
    // No renderer log line may start with "play ", meaning the TV was never told to play anything.
    for (const auto& line : session->rendererLog()) EXPECT_NE(line.rfind("play ", 0), 0u) << line;
}

}  // namespace
