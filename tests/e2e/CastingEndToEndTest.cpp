// The casting manager of this process against a real UPnP media renderer in
// a pair of network namespaces the test makes: it finds the renderer,
// connects it, has it play a movie from the temporary directory through our
// own HTTP server, and follows its transport state to the end of the movie.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "app/TvMovieQueue.h"
#include "casting/DeviceManager.h"
#include "casting/DeviceManagerTvRenderer.h"
#include "casting/UpnpDeviceManager.h"
#include "httpserver/WebServer.h"
#include "httpserver/WebServerLog.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/NetNamespace.h"
#include "upnp/UPnPManager.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

const std::string kRendererName = "Pellovani Living Room";

bool HaveProgram(const std::string& name) {
    return testsupport::RunProgram({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

// Every state the casting manager publishes, in order.
class StateRecorder {
public:
    void record(std::int32_t state) {
        std::lock_guard lock(mMutex);
        mStates.push_back(state);
        mChanged.notify_all();
    }
    // Waits for `state` at or after position `from`; its position, or -1.
    long waitFor(std::int32_t state, std::size_t from, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mMutex);
        long found = -1;
        mChanged.wait_for(lock, timeout, [&] {
            for (std::size_t n = from; n < mStates.size(); ++n)
                if (mStates[n] == state) return (found = static_cast<long>(n)) >= 0;
            return false;
        });
        return found;
    }
    std::vector<std::int32_t> states() {
        std::lock_guard lock(mMutex);
        return mStates;
    }

private:
    std::mutex mMutex;  // guards mStates
    std::condition_variable mChanged;
    std::vector<std::int32_t> mStates;
};

// The request lines our server answered, with their status.
class ServerLog {
public:
    void record(const std::string& line) {
        std::lock_guard lock(mMutex);
        mLines.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mMutex);
        return mLines;
    }

private:
    std::mutex mMutex;  // guards mLines
    std::vector<std::string> mLines;
};

class CastingEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"gmediarender", "ffmpeg"})
            if (!HaveProgram(program)) GTEST_SKIP() << program << " is not installed";
        std::string reason;
        pair = NetNamespacePair::Create(&reason);
        if (!pair) GTEST_SKIP() << reason;
        // The server names itself by the address of the default route's
        // interface, the one the renderer can reach.
        ASSERT_EQ(pair->Run(Side::Local, {"ip", "route", "add", "default", "via", pair->address(Side::Peer)}), 0);
        inside = std::make_unique<NetNamespacePair::Enter>(*pair, Side::Local);
        ASSERT_TRUE(inside->ok());
        // Pool threads made before this namespace was entered would open
        // their sockets, and look for the server's address, outside it.
        platform::ShutdownGlobalQueueForTesting();
    }
    void TearDown() override {
        casting.reset();
        upnpManager.reset();
        platform::ShutdownGlobalQueueForTesting();
        WebServerSetLogObserverForTesting(nullptr);
        if (pair && renderer > 0) pair->Stop(renderer, SIGTERM);
        inside.reset();
        pair.reset();
    }

    // gmediarender on the peer side, our manager and casting manager (on
    // `port`) on the local side; the renderer's entry once it is listed.
    std::shared_ptr<casting::PlaybackDevice> startCasting(std::uint16_t port) {
        renderer = pair->Spawn(Side::Peer,
                               {"gmediarender", "-I", pair->interface(Side::Peer), "-p", "49494", "-f", kRendererName,
                                "-u", "6b1f0e2a-8c3d-4e5f-9a7b-1c2d3e4f5a6b", "--gstout-audiopipe",
                                "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
                               logs.path() + "/renderer.log");
        EXPECT_GT(renderer, 0);

        upnp::UPnPManager::Options upnpOptions;
        upnpOptions.ssdp = upnp::SSDP::Options{pair->address(Side::Local), 1900};
        upnpOptions.events.timerInterval = 1h;
        upnpManager = std::make_unique<upnp::UPnPManager>(upnpOptions);

        casting::DeviceManager::Options options;
        options.port = port;
        options.directoryPath = served.path();
        options.makeBridge = [manager = upnpManager.get()] { return casting::UpnpDeviceManager::init(manager); };
        casting = casting::DeviceManager::init(options);

        WebServerSetLogObserverForTesting([this](int, const std::string& line) { serverLog.record(line); });
        WebServer::setLogLevel(kWebServerLoggingLevel_Verbose);

        // Found through SSDP and its description; searched again while waiting.
        std::shared_ptr<casting::PlaybackDevice> entry;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!entry && std::chrono::steady_clock::now() < deadline) {
            for (const auto& device : casting->availableDevices().get())
                if (device->name() == kRendererName) entry = device;
            if (!entry) {
                casting->refreshUPNPDevices();
                std::this_thread::sleep_for(500ms);
            }
        }
        return entry;
    }
    // Whether our server sent the whole file in one 200 answer.
    bool servedWhole(const std::string& requestPath, std::uintmax_t size) {
        for (const auto& line : serverLog.lines()) {
            const auto bytes = line.rfind(" | ");
            if (line.find(" 200 \"GET " + requestPath + "\"") != std::string::npos && bytes != std::string::npos &&
                std::stoull(line.substr(bytes + 3)) >= size)
                return true;
        }
        return false;
    }

    // Plays the movies as a series through the TV movie queue on the renderer,
    // with the application's default port and short watchdog times for 2 s
    // movies, and checks that those from `firstPlayable` on were fetched
    // whole; how the job ended and its message, or none when it did not end
    // within a minute.
    std::optional<std::pair<TvMovieQueue::JobEnd, std::string>> castSeries(const std::vector<std::string>& movies,
                                                                           std::size_t firstPlayable) {
        std::vector<std::uintmax_t> sizes;
        for (const auto& movie : movies) sizes.push_back(std::filesystem::file_size(movie));
        const auto entry = startCasting(8080);
        EXPECT_TRUE(entry) << "the renderer was not listed";
        if (!entry) return std::nullopt;
        casting->connectDevice(entry);
        const auto outcome = playSeries(movies);
        for (std::size_t n = firstPlayable; n < movies.size(); ++n)
            EXPECT_TRUE(servedWhole("/" + std::filesystem::path(movies[n]).filename().string(), sizes[n]))
                << n + 1 << ": " << testing::PrintToString(serverLog.lines());
        return outcome;
    }
    std::optional<std::pair<TvMovieQueue::JobEnd, std::string>> playSeries(const std::vector<std::string>& movies) {
        std::mutex mutex;  // guards result
        std::condition_variable ended;
        std::optional<std::pair<TvMovieQueue::JobEnd, std::string>> result;
        auto worker = platform::DispatchQueue::makeSerial("tv-movie-queue");
        TvMovieQueue::Options options;
        options.jobEnded = [&](TvMovieQueue::JobEnd end, const std::string& message) {
            std::lock_guard lock(mutex);
            if (!result) result.emplace(end, message);
            ended.notify_all();
        };
        options.work = [worker](std::function<void()> work) { worker->async(std::move(work)); };
        options.after = [worker](std::chrono::milliseconds delay, std::function<void()> work) {
            worker->after(delay, std::move(work));
        };
        options.movieLength = [](const std::string&) { return std::chrono::milliseconds(2000); };
        options.pollInterval = 500ms;
        options.margin = 3s;
        options.stallLimit = 2s;
        options.stopWait = 2s;
        auto queue = TvMovieQueue::create(std::make_shared<casting::DeviceManagerTvRenderer>(casting.get()), options);
        const auto job = queue->beginJob();
        for (std::size_t n = 0; n < movies.size(); ++n)
            queue->tvClipCreated(movies[n], true, job, n + 1 == movies.size());
        std::unique_lock lock(mutex);
        ended.wait_for(lock, 60s, [&] { return result.has_value(); });
        auto outcome = result;
        lock.unlock();
        queue.reset();
        return outcome;
    }

    std::unique_ptr<NetNamespacePair> pair;
    std::unique_ptr<NetNamespacePair::Enter> inside;
    testsupport::TempDir served;
    testsupport::TempDir logs;
    pid_t renderer = -1;
    // Outlive the manager and the server, whose threads report to them.
    ServerLog serverLog;
    StateRecorder states;
    std::unique_ptr<upnp::UPnPManager> upnpManager;
    std::shared_ptr<casting::DeviceManager> casting;
};

TEST_F(CastingEndToEndTest, PlaysAMovieFromOurServerOnTheRendererToTheEnd) {
    // A short H.264/AAC movie whose name needs escaping in the URL.
    const std::string movie = served.path() + "/living room 1.mp4";
    ASSERT_TRUE(testsupport::MakeTestMovie(movie, 3));
    const auto entry = startCasting(0);
    ASSERT_TRUE(entry) << "the renderer was not listed";
    const auto serverURL = casting->webServerURL().get();
    ASSERT_TRUE(serverURL);
    EXPECT_EQ(serverURL->rfind("http://" + pair->address(Side::Local) + ":", 0), 0u) << *serverURL;
    casting->state().addObserver([this](const std::int32_t& state) { states.record(state); });
    EXPECT_FALSE(entry->isConnected());

    casting->connectDevice(entry);
    ASSERT_TRUE(casting->isDeviceConnected());
    casting->playVideoAtURL(movie);

    const long playing = states.waitFor(casting::kPlaybackStatePlaying, 0, 20s);
    ASSERT_GE(playing, 0) << "no PLAYING; states: " << testing::PrintToString(states.states());
    const long stopped = states.waitFor(casting::kPlaybackStateStopped, static_cast<std::size_t>(playing) + 1, 20s);
    ASSERT_GT(stopped, playing) << "no STOPPED after PLAYING; states: " << testing::PrintToString(states.states());
    EXPECT_FALSE(casting->currentlyPlayedURL());

    // The renderer read the whole movie from our server. It asks for no byte
    // range itself (it reads the file in one stream), so a range is asked for
    // from its namespace the way a seeking renderer would.
    const auto movieSize = std::filesystem::file_size(movie);
    EXPECT_TRUE(servedWhole("/living room 1.mp4", movieSize)) << testing::PrintToString(serverLog.lines());

    std::string headers;
    ASSERT_EQ(pair->Run(Side::Peer,
                        {"curl", "-s", "-o", "/dev/null", "-D", "-", "-r", "100-199",
                         casting->webServer()->serverURL().value_or("") + "living%20room%201.mp4"},
                        &headers),
              0);
    EXPECT_EQ(headers.rfind("HTTP/1.1 206", 0), 0u) << headers;
    EXPECT_NE(headers.find("Content-Range: bytes 100-199/" + std::to_string(movieSize)), std::string::npos) << headers;
}

// A series of movies through the TV movie queue on the real renderer, with
// the application's default port: each fetched whole, in order, and the job
// ends when the last has played.
TEST_F(CastingEndToEndTest, PlaysASeriesThroughTheQueueToItsEnd) {
    std::vector<std::string> movies;
    for (int n = 1; n <= 3; ++n) {
        movies.push_back(served.path() + "/" + std::to_string(n) + ".mp4");
        ASSERT_TRUE(testsupport::MakeTestMovie(movies.back(), 2));
    }
    const auto ended = castSeries(movies, 0);
    ASSERT_TRUE(ended) << "the series never ended";
    EXPECT_EQ(ended->first, TvMovieQueue::JobEnd::Finished);
}

// The renderer cannot decode the first movie and stays PLAYING it, ignoring
// a new URI meanwhile: it is stopped, the others play, and the job does not
// end as finished but says the TV did not play one of them.
TEST_F(CastingEndToEndTest, AnUndecodableFirstMovieIsStoppedAndTheJobSaysItWasNotPlayed) {
    std::vector<std::string> movies;
    for (int n = 1; n <= 3; ++n) movies.push_back(served.path() + "/" + std::to_string(n) + ".mp4");
    {
        std::mt19937 random(11);
        std::string noise(300'000, '\0');
        for (auto& byte : noise) byte = static_cast<char>(random());
        std::ofstream(movies[0], std::ios::binary) << noise;
    }
    for (std::size_t n = 1; n < movies.size(); ++n) ASSERT_TRUE(testsupport::MakeTestMovie(movies[n], 2));
    const auto ended = castSeries(movies, 1);
    ASSERT_TRUE(ended) << "the series never ended";
    EXPECT_EQ(ended->first, TvMovieQueue::JobEnd::NotPlayed);
    EXPECT_NE(ended->second.find("did not play 1 of the 3 movies"), std::string::npos) << ended->second;
}

}  // namespace
