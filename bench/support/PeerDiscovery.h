#pragma once
// Pieces shared by the benchmarks that run a renderer in a test-made network
// namespace pair and time gssdp-discover finding it beside our own discovery.
#include <csignal>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/NetNamespace.h"

namespace bench {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls the file (a peer's log) until it holds the text or the limit passes.
inline bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// gssdp-discover started on the local side for the target: milliseconds until
// it prints the device's UUID, or -1 when it does not within 10 s. Its output
// goes to <dir>/gssdp-<run>.log.
inline double gssdpDiscoveryMs(testsupport::NetNamespacePair& pair, const std::string& dir, int run,
                               const std::string& uuid, const std::string& target) {
    using Side = testsupport::NetNamespacePair::Side;
    const std::string log = dir + "/gssdp-" + std::to_string(run) + ".log";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = pair.Spawn(
        Side::Local,
        {"stdbuf", "-oL", "gssdp-discover", "-i", pair.interface(Side::Local), "-t", target, "--timeout=10"}, log);
    const bool found = waitForText(log, "uuid:" + uuid, std::chrono::seconds(10));
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    pair.Stop(pid, SIGTERM, 1000);
    return found ? elapsed : -1;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace bench
