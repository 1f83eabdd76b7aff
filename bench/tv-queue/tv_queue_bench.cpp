// Time from a movie's end on the renderer to the next movie's Play, through
// the real casting path with the application's watchdog timing, on a renderer
// that reports its state by events and on one that sends none (the queue then
// learns of the end only by asking), and on one set to repeat each movie (the
// queue sees it back at the start and stops it). Printed against the movie's
// length and as the silent renderer's gap over the normal one's, measured in
// the same run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedCasting.h"
#include "support/NetNamespace.h"

namespace {

using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

struct Result {
    std::vector<double> gaps;  // milliseconds, one per hand-over
    bool finished = false;
};

Result run(const std::vector<std::string>& behaviours, int movieMs, int movies) {
    Result result;
    std::string reason;
    auto pair = NetNamespacePair::Create(&reason);
    if (!pair) {
        std::fprintf(stderr, "no network namespaces: %s\n", reason.c_str());
        return result;
    }
    pair->Run(Side::Local, {"ip", "route", "add", "default", "via", pair->address(Side::Peer)});
    NetNamespacePair::Enter inside(*pair, Side::Local);
    platform::ShutdownGlobalQueueForTesting();
    testsupport::TempDir temp;
    std::vector<std::string> paths;
    for (int n = 1; n <= movies; ++n) {
        paths.push_back(temp.path() + "/" + std::to_string(n) + ".mp4");
        std::ofstream(paths.back(), std::ios::binary) << std::string(500'000, 'm');
    }
    {
        e2e::ScriptedCasting session(*pair, SCRIPTED_RENDERER, temp.path(), temp.path() + "/renderer.log", movieMs,
                                     behaviours);
        if (!session.ready()) {
            std::fprintf(stderr, "the renderer was not listed\n");
            return result;
        }
        TvMovieQueue::Options options;  // the application's poll interval and margin
        options.movieLength = [movieMs](const std::string&) { return std::chrono::milliseconds(movieMs); };
        session.makeQueue(options);
        const auto ends = session.play(paths, std::chrono::milliseconds(movies * (movieMs + 30'000)));
        result.finished = ends == std::vector<TvMovieQueue::JobEnd>{TvMovieQueue::JobEnd::Finished};
        std::map<int, double> ended, played;
        for (const auto& line : session.rendererLog()) {
            std::istringstream words(line);
            std::string what, path;
            double at = 0;
            words >> what >> path >> at;
            if ((what == "ended" || what == "play") && path.size() > 1)
                (what == "ended" ? ended : played)[std::atoi(path.c_str() + 1)] = at;
        }
        for (int n = 1; n < movies; ++n)
            if (ended.count(n) && played.count(n + 1)) result.gaps.push_back(played[n + 1] - ended[n]);
    }
    platform::ShutdownGlobalQueueForTesting();
    return result;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int movieMs = (argc > 1 ? std::atoi(argv[1]) : 5) * 1000;
    const int movies = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5;
    const Result normal = run({}, movieMs, movies);
    const Result silent = run({"no-events"}, movieMs, movies);
    const Result repeating = run({"repeat"}, movieMs, movies);
    const double normalGap = median(normal.gaps), silentGap = median(silent.gaps);
    auto print = [movieMs](const char* name, const Result& result, double gap) {
        std::string all;
        for (double value : result.gaps) all += " " + std::to_string(static_cast<int>(value));
        std::printf("%-24s median gap %7.1f ms = %5.2f%% of a %d ms movie (%s; gaps:%s)\n", name, gap,
                    100.0 * gap / movieMs, movieMs, result.finished ? "series finished" : "series NOT finished",
                    all.c_str());
    };
    print("renderer with events:", normal, normalGap);
    print("silent renderer:", silent, silentGap);
    print("repeating renderer:", repeating, median(repeating.gaps));
    if (normalGap > 0)
        std::printf("silent / with events: %.1fx (the watchdog's cost: %.0f ms a movie)\n", silentGap / normalGap,
                    silentGap - normalGap);
    return normal.finished && silent.finished && repeating.finished ? 0 : 1;
}
