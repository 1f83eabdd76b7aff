// Discovery latency: time from start to a media renderer's records in our SSDP
// cache, against gssdp-discover finding the same renderer, both in the same
// pair of network namespaces and the same run. Needs root (namespaces),
// gmediarender and gssdp-discover. Prints each run, the medians and the ratio.
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/PeerDiscovery.h"
#include "support/NetNamespace.h"
#include "upnp/ssdp/SSDP.h"
#include "upnp/ssdp/SSDPDB_ObjC.h"

using namespace std::chrono;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;
using bench::median;
using bench::waitForText;

namespace {

const std::string kUUID = "5bbd4a9e-1f6f-4d2c-9b1e-0a7f6c1e2d3f";
const std::string kTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";

// Ours: create the engine, start it, search for renderers, and wait until the
// renderer's device record is in the cache.
double ours(const NetNamespacePair& pair) {
    NetNamespacePair::Enter inside(pair, Side::Local);
    const auto start = steady_clock::now();
    upnp::SSDP engine;
    upnp::SSDPDB_ObjC face(&engine);
    if (face.startSSDP() != 0) return -1;
    face.searchForMediaRenderer();
    const std::string usn = "uuid:" + kUUID + "::" + kTarget;
    while (steady_clock::now() - start < seconds(10)) {
        for (const auto& device : face.SSDPObjCDevices())
            if (device->usn() == usn) return duration<double, std::milli>(steady_clock::now() - start).count();
        std::this_thread::sleep_for(microseconds(200));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::string reason;
    auto pair = NetNamespacePair::Create(&reason);
    if (!pair) {
        std::fprintf(stderr, "cannot create network namespaces: %s\n", reason.c_str());
        return 1;
    }
    testsupport::TempDir temp;
    const std::string rendererLog = temp.path() + "/renderer.log";
    const pid_t renderer =
        pair->Spawn(Side::Peer,
                    {"gmediarender", "-I", pair->interface(Side::Peer), "-p", "49494", "-f", "Bench Renderer", "-u",
                     kUUID, "--gstout-audiosink", "fakesink", "--gstout-videosink", "fakesink"},
                    rendererLog);
    if (renderer <= 0 || !waitForText(rendererLog, "Ready for rendering", seconds(20))) {
        std::fprintf(stderr, "the renderer did not start\n");
        return 1;
    }
    // Let its start-up announcements pass: both sides must find it by searching.
    std::this_thread::sleep_for(seconds(2));

    std::vector<double> oursMs, peerMs;
    for (int run = 0; run < runs; ++run) {
        const double a = ours(*pair);
        std::this_thread::sleep_for(milliseconds(200));
        const double b = bench::gssdpDiscoveryMs(*pair, temp.path(), run, kUUID, kTarget);
        std::this_thread::sleep_for(milliseconds(200));
        std::printf("run %d: ours %.1f ms, gssdp-discover %.1f ms\n", run + 1, a, b);
        if (a >= 0) oursMs.push_back(a);
        if (b >= 0) peerMs.push_back(b);
    }
    pair->Stop(renderer, SIGTERM);
    const double m1 = median(oursMs), m2 = median(peerMs);
    std::printf(
        "median time to the renderer's records: ours %.1f ms (%zu/%d found), gssdp-discover %.1f ms (%zu/%d found)\n",
        m1, oursMs.size(), runs, m2, peerMs.size(), runs);
    if (m2 > 0) std::printf("ratio ours/gssdp-discover: %.2f\n", m1 / m2);
    // The renderer answers a search after a random delay of up to its MX
    // seconds (ours asks MX 5), so the medians mostly measure that delay; the
    // fastest runs show the cost of the discovery itself.
    if (!oursMs.empty() && !peerMs.empty())
        std::printf("fastest: ours %.1f ms, gssdp-discover %.1f ms\n", *std::min_element(oursMs.begin(), oursMs.end()),
                    *std::min_element(peerMs.begin(), peerMs.end()));
    return 0;
}
