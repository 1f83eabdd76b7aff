// Play on TV through the real casting path (SSDP, the device database, the
// casting manager and its HTTP server, GENA events, the TV movie queue)
// against the scripted renderer in a pair of network namespaces, one row per
// renderer behaviour: a series of three movies, each of which must be fetched
// whole, in order and none cut short, and the job must end as the row says.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "app/TvMovieQueue.h"
#include "casting/DeviceManager.h"
#include "casting/DeviceManagerTvRenderer.h"
#include "casting/UpnpDeviceManager.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/NamespaceFixture.h"
#include "upnp/UPnPManager.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;
using JobEnd = TvMovieQueue::JobEnd;

constexpr int kPlayMs = 500;
constexpr int kRendererPort = 49500;
const std::string kUUID = "uuid:5c0ffee0-1234-4abc-9def-00000000a0b1";

struct Row {
    const char* name;
    std::vector<std::string> behaviours;
    std::vector<std::string> fetched;  // whole, in this order
    JobEnd end;
    bool holdServerPort = false;  // another program has TCP port 8080
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

const std::vector<std::string> kAll{"/1.mp4", "/2.mp4", "/3.mp4"};

const Row kRows[] = {
    {"normal", {}, kAll, JobEnd::Finished},
    {"late_SUBSCRIBE_answer", {"late-subscribe"}, kAll, JobEnd::Finished},
    {"unreadable_initial_event", {"bad-initial-event"}, kAll, JobEnd::Finished},
    {"PLAYING_initial_event", {"playing-initial-event"}, kAll, JobEnd::Finished},
    {"STOPPED_on_SetAVTransportURI", {"stopped-on-seturi"}, kAll, JobEnd::Finished},
    {"TRANSITIONING", {"transitioning", "stopped-on-seturi"}, kAll, JobEnd::Finished},
    {"no_events", {"no-events"}, kAll, JobEnd::Finished},
    {"PLAYING_for_ever", {"playing-for-ever"}, kAll, JobEnd::Finished},
    {"dies_mid_movie", {"die-in=2"}, {"/1.mp4", "/2.mp4"}, JobEnd::RendererGone},
    {"back_on_another_port_with_the_same_USN", {"move-after=1"}, kAll, JobEnd::Finished},
    {"server_port_8080_held_by_another_program", {}, kAll, JobEnd::Finished, true},
};

class ScriptedRendererTest : public testsupport::NamespacePairTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        NamespacePairTest::SetUp();
        if (stopped())
            return;
        // The server names itself by the default route's interface address.
        ASSERT_EQ(pair->Run(Side::Local, {"ip", "route", "add", "default", "via", pair->address(Side::Peer)}), 0);
        // Pool threads made before this namespace was entered would open
        // their sockets outside it.
        platform::ShutdownGlobalQueueForTesting();
    }
    void TearDown() override
    {
        queue.reset();
        casting.reset();
        upnpManager.reset();
        platform::ShutdownGlobalQueueForTesting();
        if (pair && renderer > 0)
            pair->Stop(renderer, SIGTERM);
        if (pair && holder > 0)
            pair->Stop(holder, SIGTERM);
        NamespacePairTest::TearDown();
    }

    std::vector<std::string> rendererLog()
    {
        std::ifstream in(temp.path() + "/renderer.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    pid_t renderer = -1, holder = -1;
    std::mutex mutex;  // guards ends and messages
    std::condition_variable ended;
    std::vector<JobEnd> ends;
    std::vector<std::string> messages;
    std::unique_ptr<upnp::UPnPManager> upnpManager;
    std::shared_ptr<casting::DeviceManager> casting;
    std::shared_ptr<TvMovieQueue> queue;
};

TEST_P(ScriptedRendererTest, PlaysTheSeriesWholeAndInOrderOrEndsTheJobWithAReason)
{
    const Row& row = GetParam();
    const std::string served = temp.path() + "/served";
    std::filesystem::create_directories(served);
    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    for (int n = 1; n <= 3; ++n) {
        std::string bytes(200'000 + 1000 * n, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        std::ofstream(served + "/" + std::to_string(n) + ".mp4", std::ios::binary) << bytes;
        sizes.push_back(bytes.size());
    }

    if (row.holdServerPort) {
        holder = pair->Spawn(Side::Local, {"python3", "-c",
                                           "import socket,time\n"
                                           "s=socket.socket()\ns.bind(('0.0.0.0',8080))\ns.listen()\ntime.sleep(120)"});
        ASSERT_GT(holder, 0);
        ASSERT_EQ(pair->Run(Side::Local, {"sh", "-c", "for i in $(seq 100); do ss -Hltn 'sport = :8080' | grep -q . "
                                                      "&& exit 0; sleep 0.05; done; exit 1"}),
                  0);
    }

    std::vector<std::string> argv{SCRIPTED_RENDERER, pair->address(Side::Peer), std::to_string(kRendererPort), kUUID,
                                  std::to_string(kPlayMs)};
    argv.insert(argv.end(), row.behaviours.begin(), row.behaviours.end());
    renderer = pair->Spawn(Side::Peer, argv, temp.path() + "/renderer.log");
    ASSERT_GT(renderer, 0);

    upnp::UPnPManager::Options upnpOptions;
    upnpOptions.ssdp = upnp::SSDP::Options{pair->address(Side::Local), 1900};
    upnpOptions.events.timerInterval = 1h;
    upnpManager = std::make_unique<upnp::UPnPManager>(upnpOptions);

    casting::DeviceManager::Options options;  // the default port, 8080
    options.directoryPath = served;
    options.makeBridge = [manager = upnpManager.get()] { return casting::UpnpDeviceManager::init(manager); };
    casting = casting::DeviceManager::init(options);
    const auto serverURL = casting->webServerURL().get();
    ASSERT_TRUE(serverURL);
    EXPECT_EQ(serverURL->find(":8080/") == std::string::npos, row.holdServerPort) << *serverURL;

    std::shared_ptr<casting::PlaybackDevice> entry;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!entry && std::chrono::steady_clock::now() < deadline) {
        for (const auto& device : casting->availableDevices().get())
            if (device->name() == "Scripted Renderer")
                entry = device;
        if (!entry)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(entry) << "the renderer was not listed";
    casting->connectDevice(entry);

    auto worker = platform::DispatchQueue::makeSerial("tv-movie-queue");
    TvMovieQueue::Options queueOptions;
    std::atomic<bool> lastMovie{false};
    queueOptions.lastMovieReported = [&] { return lastMovie.load(); };
    queueOptions.jobEnded = [this](JobEnd end, const std::string& message) {
        std::lock_guard lock(mutex);
        ends.push_back(end);
        messages.push_back(message);
        ended.notify_all();
    };
    queueOptions.work = [worker](std::function<void()> work) { worker->async(std::move(work)); };
    queueOptions.after = [worker](std::chrono::milliseconds delay, std::function<void()> work) {
        worker->after(delay, std::move(work));
    };
    queueOptions.movieLength = [](const std::string&) { return std::chrono::milliseconds(kPlayMs); };
    queueOptions.pollInterval = 200ms;
    queueOptions.margin = 1s;
    queueOptions.unansweredLimit = 8;
    queue = TvMovieQueue::create(std::make_shared<casting::DeviceManagerTvRenderer>(casting.get()), queueOptions);

    // The engine reports the movies as it finishes them, the last while the
    // first still plays.
    const auto job = queue->beginJob();
    queue->tvClipCreated(served + "/1.mp4", true, job);
    std::this_thread::sleep_for(100ms);
    queue->tvClipCreated(served + "/2.mp4", true, job);
    lastMovie = true;
    queue->tvClipCreated(served + "/3.mp4", true, job);

    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, 40s, [&] { return !ends.empty(); }))
            << "the job never ended; renderer: " << testing::PrintToString(rendererLog());
        EXPECT_EQ(ends, std::vector<JobEnd>{row.end});
        EXPECT_EQ(messages.front().empty(), row.end == JobEnd::Finished) << messages.front();
    }

    std::vector<std::string> fetched;
    for (const auto& line : rendererLog()) {
        std::istringstream words(line);
        std::string what, path, size, how;
        words >> what >> path >> size >> how;
        if (what == "fetched") {
            EXPECT_EQ(how, "whole") << line;
            const auto index = static_cast<std::size_t>(path[1] - '1');
            if (index < sizes.size()) {
                EXPECT_EQ(size, std::to_string(sizes[index])) << line;
            }
            fetched.push_back(path);
        }
        EXPECT_NE(what, "cut") << "a movie was cut short: " << line;
    }
    EXPECT_EQ(fetched, row.fetched) << testing::PrintToString(rendererLog());
    // Nothing of the job is left behind.
    for (int n = 1; n <= 3; ++n)
        EXPECT_FALSE(std::filesystem::exists(served + "/" + std::to_string(n) + ".mp4")) << n;
}

INSTANTIATE_TEST_SUITE_P(Behaviours, ScriptedRendererTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
