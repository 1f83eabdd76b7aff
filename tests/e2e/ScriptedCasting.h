#pragma once
// Play on TV through the real casting path against the scripted renderer, on
// the local side of a network namespace pair the caller has made and entered:
// the renderer runs on the peer side, our UPnP manager, casting manager (with
// its HTTP server on port 8080) and TV movie queue on the local side. Shared
// by the renderer-behaviour tests and the hand-over benchmark.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/TvMovieQueue.h"
#include "casting/DeviceManager.h"
#include "casting/DeviceManagerTvRenderer.h"
#include "casting/UpnpDeviceManager.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/NetNamespace.h"
#include "upnp/UPnPManager.h"

namespace e2e {

class ScriptedCasting {
public:
    using Side = testsupport::NetNamespacePair::Side;
    using JobEnd = TvMovieQueue::JobEnd;

    static constexpr int kRendererPort = 49500;
    static constexpr const char* kUUID = "uuid:5c0ffee0-1234-4abc-9def-00000000a0b1";

    // Starts the renderer (playing each movie for playMs, with the given
    // behaviours) and our side serving `served`; ready() tells whether the
    // renderer was listed and connected. With describedFirst the casting
    // manager starts only once the control point has described the renderer.
    ScriptedCasting(testsupport::NetNamespacePair& pair, const std::string& renderer, const std::string& served,
                    const std::string& logPath, int playMs, const std::vector<std::string>& behaviours,
                    bool describedFirst = false)
        : mPair(pair), mLogPath(logPath) {
        std::vector<std::string> argv{renderer, pair.address(Side::Peer), std::to_string(kRendererPort), kUUID,
                                      std::to_string(playMs)};
        argv.insert(argv.end(), behaviours.begin(), behaviours.end());
        mRenderer = pair.Spawn(Side::Peer, argv, logPath);

        upnp::UPnPManager::Options upnpOptions;
        upnpOptions.ssdp = upnp::SSDP::Options{pair.address(Side::Local), 1900};
        upnpOptions.events.timerInterval = std::chrono::hours(1);
        mUpnpManager = std::make_unique<upnp::UPnPManager>(upnpOptions);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (describedFirst && mRenderer > 0 && mUpnpManager->DB()->rootDevices().empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

        casting::DeviceManager::Options options;  // the default port, 8080
        options.directoryPath = served;
        options.makeBridge = [manager = mUpnpManager.get()] { return casting::UpnpDeviceManager::init(manager); };
        mCasting = casting::DeviceManager::init(options);

        std::shared_ptr<casting::PlaybackDevice> entry;
        while (mRenderer > 0 && !entry && std::chrono::steady_clock::now() < deadline) {
            for (const auto& device : mCasting->availableDevices().get())
                if (device->name() == "Scripted Renderer") entry = device;
            if (!entry) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (entry) mCasting->connectDevice(entry);
        mReady = entry != nullptr;
    }

    ~ScriptedCasting() {
        mQueue.reset();
        mCasting.reset();
        mUpnpManager.reset();
        if (mRenderer > 0) mPair.Stop(mRenderer, SIGTERM);
    }

    bool ready() const { return mReady; }
    casting::DeviceManager& casting() { return *mCasting; }

    // The queue's timing shrunk for the test rows, so that a series of short
    // movies goes through in seconds: a question every 200 ms, and a renderer
    // silent for one question's time-out (3 s) is gone.
    static TvMovieQueue::Options quickOptions(std::chrono::milliseconds movieLength,
                                              std::chrono::milliseconds margin = std::chrono::seconds(1)) {
        TvMovieQueue::Options options;
        options.movieLength = [movieLength](const std::string&) { return movieLength; };
        options.pollInterval = std::chrono::milliseconds(200);
        options.margin = margin;
        options.stallLimit = std::chrono::milliseconds(600);
        options.stopWait = std::chrono::seconds(1);
        options.retryInterval = std::chrono::milliseconds(200);
        options.silenceLimit = std::chrono::seconds(3);
        return options;
    }

    // The queue, with the application's timing unless the options say
    // otherwise; its hand-overs and watchdog run on a serial queue.
    TvMovieQueue& makeQueue(TvMovieQueue::Options options) {
        auto worker = platform::DispatchQueue::makeSerial("tv-movie-queue");
        options.jobEnded = [this](JobEnd end, const std::string& message) {
            std::lock_guard lock(mMutex);
            if (mEnds.empty()) mEndedAt = std::chrono::steady_clock::now();
            mEnds.push_back(end);
            mMessages.push_back(message);
            mEnded.notify_all();
        };
        options.work = [worker](std::function<void()> work) { worker->async(std::move(work)); };
        options.after = [worker](std::chrono::milliseconds delay, std::function<void()> work) {
            worker->after(delay, std::move(work));
        };
        mQueue = TvMovieQueue::create(std::make_shared<casting::DeviceManagerTvRenderer>(mCasting.get()), options);
        return *mQueue;
    }

    // Reports the movies as the engine does, the rest while the first plays,
    // and waits for the job's end: its ends and messages, empty when it did
    // not end within the limit.
    std::vector<JobEnd> play(const std::vector<std::string>& movies, std::chrono::milliseconds limit) {
        const auto job = mQueue->beginJob();
        for (std::size_t n = 0; n < movies.size(); ++n) {
            mQueue->tvClipCreated(movies[n], true, job, n + 1 == movies.size());
            if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::unique_lock lock(mMutex);
        mEnded.wait_for(lock, limit, [&] { return !mEnds.empty(); });
        return mEnds;
    }
    // When the job ended (its first end).
    std::chrono::steady_clock::time_point endedAt() {
        std::lock_guard lock(mMutex);
        return mEndedAt;
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mMutex);
        return mMessages;
    }

    std::vector<std::string> rendererLog() const {
        std::ifstream in(mLogPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    testsupport::NetNamespacePair& mPair;
    const std::string mLogPath;
    pid_t mRenderer = -1;
    bool mReady = false;
    std::unique_ptr<upnp::UPnPManager> mUpnpManager;
    std::shared_ptr<casting::DeviceManager> mCasting;
    std::shared_ptr<TvMovieQueue> mQueue;
    std::mutex mMutex;  // guards the fields below
    std::condition_variable mEnded;
    std::vector<JobEnd> mEnds;
    std::vector<std::string> mMessages;
    std::chrono::steady_clock::time_point mEndedAt;
};

}  // namespace e2e
