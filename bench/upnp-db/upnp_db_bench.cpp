// Device database and eventing latency against a real renderer: per run, a
// fresh UPnP manager is made, searches, and we time (1) from its start to the
// renderer described in the database, and (2) from Play to the renderer's
// PLAYING event through our GENA subscription. gssdp-discover finding the same
// renderer in the same run gives the scale of discovery alone. Needs root
// (namespaces), gmediarender, gssdp-discover, ffmpeg and python3.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/PeerDiscovery.h"
#include "support/NetNamespace.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/UPnPManager.h"

using namespace std::chrono;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;
using bench::median;
using bench::waitForText;

namespace {

const std::string kUUID = "7c0d2b4e-93a1-4f5e-8d6c-1b2a3c4d5e6f";
const std::string kName = "Bench Renderer";
const std::string kTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";

class StateWatcher : public upnp::BasicUPnPServiceObserver {
public:
    void basicUPnPService(upnp::BasicUPnPService*, const upnp::UPnPEventDictionary& events) override {
        const auto state = events.find("TransportState");
        if (state == events.end()) return;
        std::lock_guard lock(mMutex);
        mStates.push_back(state->second);
        mChanged.notify_all();
    }
    bool waitFor(const std::string& state, std::size_t from, milliseconds limit) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] {
            return std::find(mStates.begin() + std::min(from, mStates.size()), mStates.end(), state) != mStates.end();
        });
    }
    std::size_t count() {
        std::lock_guard lock(mMutex);
        return mStates.size();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mStates;
};

struct Run {
    double described = -1;  // ms from the manager's start to the described renderer
    double playing = -1;    // ms from Play to the PLAYING event
};

Run ours(const NetNamespacePair& pair, const std::string& movieURL) {
    Run run;
    NetNamespacePair::Enter inside(pair, Side::Local);
    const auto start = steady_clock::now();
    upnp::UPnPManager::Options options;
    options.ssdp = upnp::SSDP::Options{pair.address(Side::Local), 1900};
    options.events.timerInterval = hours(1);
    upnp::UPnPManager manager(options);
    // All targets, as the casting bridge asks: the service records come with them.
    manager.SSDP()->searchSSDP();
    std::shared_ptr<upnp::MediaRenderer1Device> renderer;
    while (!renderer && steady_clock::now() - start < seconds(15)) {
        for (const auto& device : manager.DB()->rootDevices())
            if (device->friendlyName() == kName)
                renderer = std::dynamic_pointer_cast<upnp::MediaRenderer1Device>(device);
        if (!renderer) std::this_thread::sleep_for(microseconds(200));
    }
    if (!renderer) return run;
    run.described = duration<double, std::milli>(steady_clock::now() - start).count();

    // The service records may follow the device record by a moment.
    std::shared_ptr<upnp::BasicUPnPService> service;
    for (int attempt = 0; attempt < 100 && !service; ++attempt)
        if (!(service = renderer->avTransportService())) std::this_thread::sleep_for(milliseconds(50));
    const auto transport = renderer->avTransport();
    if (!service || !transport) return run;
    auto watcher = std::make_shared<StateWatcher>();
    service->addObserver(watcher);
    // The subscription's initial event first, so Play alone is timed.
    if (!watcher->waitFor("STOPPED", 0, seconds(10))) return run;
    transport->StopWithInstanceID("0");
    if (transport->SetAVTransportURIWithInstanceID("0", movieURL, "") != 0) return run;
    const auto before = watcher->count();
    const auto play = steady_clock::now();
    if (transport->PlayWithInstanceID("0", "1") != 0) return run;
    if (watcher->waitFor("PLAYING", before, seconds(15)))
        run.playing = duration<double, std::milli>(steady_clock::now() - play).count();
    transport->StopWithInstanceID("0");
    return run;
}

double fastest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string reason;
    auto pair = NetNamespacePair::Create(&reason);
    if (!pair) {
        std::fprintf(stderr, "cannot create network namespaces: %s\n", reason.c_str());
        return 1;
    }
    testsupport::TempDir temp;
    const std::string www = temp.path() + "/www";
    std::filesystem::create_directories(www);
    if (testsupport::RunProgram({"ffmpeg",
                                 "-v",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "testsrc2=size=320x180:rate=30",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=frequency=440:sample_rate=44100",
                                 "-t",
                                 "2",
                                 "-c:v",
                                 "libx264",
                                 "-pix_fmt",
                                 "yuv420p",
                                 "-c:a",
                                 "aac",
                                 "-movflags",
                                 "+faststart",
                                 www + "/movie.mp4"}) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the movie\n");
        return 1;
    }
    const pid_t http = pair->Spawn(
        Side::Local,
        {"/usr/bin/python3", "-m", "http.server", "8765", "--bind", pair->address(Side::Local), "--directory", www},
        temp.path() + "/http.log");
    const std::string movieURL = "http://" + pair->address(Side::Local) + ":8765/movie.mp4";
    const std::string rendererLog = temp.path() + "/renderer.log";
    const pid_t renderer =
        pair->Spawn(Side::Peer,
                    {"gmediarender", "-I", pair->interface(Side::Peer), "-p", "49494", "-f", kName, "-u", kUUID,
                     "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
                    rendererLog);
    if (renderer <= 0 || !waitForText(rendererLog, "Ready for rendering", seconds(20))) {
        std::fprintf(stderr, "the renderer did not start\n");
        return 1;
    }
    // Let its start-up announcements pass: both sides must find it by searching.
    std::this_thread::sleep_for(seconds(2));

    std::vector<double> describedMs, playingMs, peerMs;
    for (int run = 0; run < runs; ++run) {
        const Run r = ours(*pair, movieURL);
        std::this_thread::sleep_for(milliseconds(300));
        const double p = bench::gssdpDiscoveryMs(*pair, temp.path(), run, kUUID, kTarget);
        std::this_thread::sleep_for(milliseconds(200));
        std::printf("run %d: described %.1f ms, Play to PLAYING %.1f ms, gssdp-discover %.1f ms\n", run + 1,
                    r.described, r.playing, p);
        if (r.described >= 0) describedMs.push_back(r.described);
        if (r.playing >= 0) playingMs.push_back(r.playing);
        if (p >= 0) peerMs.push_back(p);
    }
    pair->Stop(renderer, SIGTERM);
    pair->Stop(http, SIGTERM);
    const double d = median(describedMs), pl = median(playingMs), g = median(peerMs);
    std::printf(
        "median: start to described renderer %.1f ms (%zu/%d), Play to PLAYING %.1f ms (%zu/%d), "
        "gssdp-discover %.1f ms (%zu/%d)\n",
        d, describedMs.size(), runs, pl, playingMs.size(), runs, g, peerMs.size(), runs);
    if (g > 0) std::printf("ratio described/gssdp-discover (median): %.2f\n", d / g);
    // The renderer answers a search after a random delay of up to MX seconds,
    // which the medians mostly measure; the fastest runs show our own cost
    // (discovery plus the description download).
    std::printf("fastest: described %.1f ms, Play to PLAYING %.1f ms, gssdp-discover %.1f ms\n", fastest(describedMs),
                fastest(playingMs), fastest(peerMs));
    return 0;
}
