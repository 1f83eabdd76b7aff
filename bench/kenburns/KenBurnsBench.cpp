// Makes the same slideshow with our engine and with an ffmpeg command line
// (zoompan per photo, xfade between them, afade on the song), at the same size,
// rate and x264 settings, from real photographs (bench/kenburns/make_photos.py:
// Debian's sample pictures enlarged to 24 megapixels with grain, four with
// faces, a portrait and one stored turned with an EXIF orientation), and
// prints the ratios of wall and CPU time; then x264 alone on the same frames
// (the floor), the motion jitter of both (mean absolute second difference of a
// tracked dot, px/frame^2), our peak memory for 12 and for 48 photos (it must
// not grow with their number) and, in TV mode, the time from the start of a
// run to its first movie. Ours, the peer, x264 alone and the TV run take turns
// within each round; each figure is the median over the rounds, so that other
// load on the machine falls on all of them alike.
//
// usage: kenburns_bench [images [rounds [large]]]   (default 12 3 48; large 0 skips that run)
//        kenburns_bench --ours N OUT DIR [tv]       (one run of ours; prints seconds, peak KB,
//                                                     success and, in TV mode, the first movie's seconds)
// PELLOVANI_BENCH_DIR names the working folder (default: a fixed one under /tmp).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppEnvironment.h"
#include "app/engine/KenBurns.h"
#include "platform/core/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSlide = 8;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// CPU seconds (user + system) of the children waited for so far: on a shared
// machine the wall time mostly measures the others' load, the CPU time the work.
double childrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double timed(const std::string& command, bool* succeeded = nullptr) {
    const double start = now();
    const bool ok = std::system(command.c_str()) == 0;
    if (!ok) std::fprintf(stderr, "failed: %s\n", command.c_str());
    if (succeeded) *succeeded = ok;
    return now() - start;
}

// The photographs, made once by the recipe beside this file and kept for
// later runs.
std::vector<std::string> makePhotos(const std::string& dir, int count) {
    const std::string recipe = std::string(PELLOVANI_BENCH_SOURCE_DIR) + "/make_photos.py";
    if (std::system(("/usr/bin/python3 '" + recipe + "' '" + dir + "' " + std::to_string(count)).c_str()) != 0)
        std::fprintf(stderr, "the photographs could not all be made\n");
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(dir + "/photo-" + std::to_string(i) + ".jpg");
    return paths;
}

// Our engine, in this process: seconds, peak resident KB, success and, in TV
// mode (music off: movies of five photos), the seconds to the first movie.
int runOurs(int count, const std::string& out, const std::string& dir, bool tv) {
    platform::SetMainThread();
    platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
    UserSettings runSettings;
    runSettings.slideDuration = kSlide;
    runSettings.playMusic = !tv;
    runSettings.zoomOnFaces = true;
    std::vector<ImageFilePtr> files;
    for (const auto& path : makePhotos(dir, count)) files.push_back(std::make_shared<ImageFile>(path));
    const std::size_t movies = tv ? (files.size() + 4) / 5 : 1;
    std::size_t reported = 0;
    bool success = true;
    double first = 0;
    const double start = now();
    auto engine = KenBurns::create();
    engine->videoFrameSize = {1920, 1080};
    std::mutex mutex;  // guards reported, success and first
    platform::DispatchQueue::global().async([&] {
        engine->generateSlideshow(files, runSettings, tv, tv ? std::nullopt : std::optional<std::string>(out),
                                  [&](const std::string& path, bool ok) {
                                      std::lock_guard lock(mutex);
                                      if (reported++ == 0) first = now() - start;
                                      success = success && ok;
                                      if (!ok) reported = movies;
                                      if (tv) {
                                          std::error_code ignored;
                                          fs::remove(path, ignored);
                                      }
                                  });
    });
    platform::RunMainQueueUntil(
        [&] {
            std::lock_guard lock(mutex);
            return reported >= movies;
        },
        std::chrono::hours(1));
    const double seconds = now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::error_code ignored;
    fs::remove_all(temporaryDirectoryPath(), ignored);
    std::printf("%f %ld %d %f\n", seconds, usage.ru_maxrss, success ? 1 : 0, first);
    std::fflush(stdout);
    std::_Exit(0);
}

struct OursResult {
    double seconds = 0;
    long peakKB = 0;
    bool success = false;
    double firstMovie = 0;
    double cpu = 0;
};

OursResult ours(const char* self, int count, const std::string& out, const std::string& dir, bool tv = false) {
    const double cpuMark = childrenCpu();
    const std::string text = capture(std::string(self) + " --ours " + std::to_string(count) + " '" + out + "' '" + dir +
                                     "'" + (tv ? " tv" : "") + " 2>/dev/null | tail -n 1");
    OursResult r;
    r.cpu = childrenCpu() - cpuMark;
    int ok = 0;
    std::sscanf(text.c_str(), "%lf %ld %d %lf", &r.seconds, &r.peakKB, &ok, &r.firstMovie);
    r.success = ok == 1;
    return r;
}

std::string peerCommand(const std::vector<std::string>& photos, const std::string& song, const std::string& out) {
    const int n = static_cast<int>(photos.size()), frames = kSlide * 30;
    const double total = n * kSlide - (n - 1);
    std::string cmd = "ffmpeg -nostdin -loglevel error -y";
    for (const auto& p : photos) cmd += " -i '" + p + "'";
    cmd += " -i '" + song + "' -filter_complex \"";
    for (int i = 0; i < n; ++i) {
        // Zoom towards the centre by 0.1 over the slide, the common zoompan recipe.
        cmd += "[" + std::to_string(i) + ":v]zoompan=z='1+0.1*on/" + std::to_string(frames) +
               "':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=" + std::to_string(frames) +
               ":s=1920x1080:fps=30,setsar=1,format=yuv420p[v" + std::to_string(i) + "];";
    }
    std::string last = "v0";
    for (int i = 1; i < n; ++i) {
        const std::string next = "x" + std::to_string(i);
        cmd += "[" + last + "][v" + std::to_string(i) +
               "]xfade=transition=fade:duration=1:offset=" + std::to_string(i * (kSlide - 1)) + "[" + next + "];";
        last = next;
    }
    char tail[512];
    std::snprintf(tail, sizeof tail,
                  "[%s]fade=t=out:st=%g:d=1[v];[%d:a]atrim=0:%g,afade=t=in:d=5,afade=t=out:st=%g:d=5[a]\" "
                  "-map [v] -map [a] -c:v libx264 -preset veryfast -crf 20 -profile:v high -pix_fmt yuv420p "
                  "-c:a aac -b:a 160k -movflags +faststart '%s'",
                  last.c_str(), total - 1, n, total, total - 5, out.c_str());
    return cmd + tail;
}

// Mean absolute second difference of the dot's centroid over the first slide
// (before its cross-fade), in px/frame^2. The dot is the only part of the
// first photo brighter than the threshold.
double jitter(const std::string& movie) {
    const std::string raw =
        capture("ffmpeg -nostdin -loglevel error -i '" + movie + "' -frames:v 200 -f rawvideo -pix_fmt gray -");
    const std::size_t size = 1920 * 1080;
    std::vector<double> xs, ys;
    for (std::size_t f = 0; (f + 1) * size <= raw.size(); ++f) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + f * size;
        double sx = 0, sy = 0, sw = 0;
        for (int y = 0; y < 1080; ++y)
            for (int x = 0; x < 1920; ++x) {
                const double w = p[y * 1920 + x] - 200.0;
                if (w > 0) sx += w * x, sy += w * y, sw += w;
            }
        if (sw > 0) xs.push_back(sx / sw), ys.push_back(sy / sw);
    }
    if (xs.size() < 3) return NAN;
    double sum = 0;
    for (std::size_t i = 1; i + 1 < xs.size(); ++i)
        sum += std::hypot(xs[i + 1] - 2 * xs[i] + xs[i - 1], ys[i + 1] - 2 * ys[i] + ys[i - 1]);
    return sum / (xs.size() - 2);
}

double median(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Round {
    OursResult ours, tv;
    double peer = NAN, peerCpu = NAN, x264 = NAN, x264Cpu = NAN, oursJitter = NAN, peerJitter = NAN;
    bool peerOk = false;
};

Round measureRound(const char* self, const std::vector<std::string>& photos, const std::string& dir) {
    Round r;
    const int count = int(photos.size());
    r.ours = ours(self, count, dir + "/ours.mp4", dir);
    // The peer writes beside its final name: a peer that fails or is stopped
    // leaves no cut movie (one without its index) for the jitter reading or a
    // player to trip over.
    const std::string peerMovie = dir + "/peer.mp4", peerPart = dir + "/peer.partial.mp4";
    std::error_code ignored;
    fs::remove(peerMovie, ignored);
    double cpuMark = childrenCpu();
    r.peer = timed(peerCommand(photos, std::string(PELLOVANI_RESOURCE_DIR) + "/TrueLove.mp3", peerPart), &r.peerOk);
    r.peerCpu = childrenCpu() - cpuMark;
    if (r.peerOk)
        fs::rename(peerPart, peerMovie, ignored);
    else
        fs::remove(peerPart, ignored);
    // x264 alone: our movie's frames decoded and encoded again, less the decoding.
    cpuMark = childrenCpu();
    const double decodeAndEncode = timed("ffmpeg -nostdin -loglevel error -y -i '" + dir +
                                         "/ours.mp4' -an -c:v libx264 -preset veryfast -crf 20 -profile:v high "
                                         "-pix_fmt yuv420p -f null -");
    const double decodeAndEncodeCpu = childrenCpu() - cpuMark;
    cpuMark = childrenCpu();
    const double decodeOnly = timed("ffmpeg -nostdin -loglevel error -y -i '" + dir + "/ours.mp4' -an -f null -");
    r.x264 = decodeAndEncode - decodeOnly;
    r.x264Cpu = decodeAndEncodeCpu - (childrenCpu() - cpuMark);
    r.tv = ours(self, count, dir + "/tv.mp4", dir, true);
    r.oursJitter = jitter(dir + "/ours.mp4");
    r.peerJitter = r.peerOk ? jitter(peerMovie) : NAN;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--ours")
        return runOurs(std::atoi(argv[2]), argv[3], argv[4], argc == 6 && std::string(argv[5]) == "tv");
    const int count = argc > 1 ? std::atoi(argv[1]) : 12;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    const int large = argc > 3 ? std::atoi(argv[3]) : 48;
    // Two people measuring at once give each run its own folder.
    const char* chosen = std::getenv("PELLOVANI_BENCH_DIR");
    const std::string dir =
        chosen && *chosen ? std::string(chosen) : (fs::temp_directory_path() / "pellovani-kenburns-bench").string();
    fs::create_directories(dir);
    std::printf("Making %d photographs of 24 megapixels (kept for later runs)...\n", std::max(count, large));
    std::fflush(stdout);
    makePhotos(dir, std::max(count, large));
    std::vector<std::string> photos;
    for (int i = 0; i < count; ++i) photos.push_back(dir + "/photo-" + std::to_string(i) + ".jpg");
    const int frames = (count * kSlide - (count - 1)) * 30;

    std::vector<Round> all;
    for (int i = 0; i < rounds; ++i) {
        all.push_back(measureRound(argv[0], photos, dir));
        const Round& r = all.back();
        std::printf(
            "round %d: ours %.1f s %.1f CPU-s %ld MB%s; peer %.1f s %.1f CPU-s%s; "
            "x264 alone %.1f s %.1f CPU-s; TV first movie %.1f s (series %.1f s%s); "
            "jitter ours %.4f peer %.4f\n",
            i + 1, r.ours.seconds, r.ours.cpu, r.ours.peakKB / 1024, r.ours.success ? "" : " FAILED", r.peer, r.peerCpu,
            r.peerOk ? "" : " FAILED", r.x264, r.x264Cpu, r.tv.firstMovie, r.tv.seconds, r.tv.success ? "" : " FAILED",
            r.oursJitter, r.peerJitter);
        std::fflush(stdout);
    }
    auto med = [&](auto field) {
        std::vector<double> values;
        for (const Round& r : all) values.push_back(field(r));
        return median(values);
    };
    const double oursWall = med([](const Round& r) { return r.ours.seconds; });
    const double oursCpu = med([](const Round& r) { return r.ours.cpu; });
    const double peerWall = med([](const Round& r) { return r.peer; });
    const double peerCpu = med([](const Round& r) { return r.peerCpu; });
    const double x264 = med([](const Round& r) { return r.x264; });
    const double x264Cpu = med([](const Round& r) { return r.x264Cpu; });
    const double wallRatio = med([](const Round& r) { return r.ours.seconds / r.peer; });
    const double cpuRatio = med([](const Round& r) { return r.ours.cpu / r.peerCpu; });
    const double peak12 = med([](const Round& r) { return double(r.ours.peakKB); });
    bool ok = true;
    for (const Round& r : all) ok = ok && r.ours.success && r.peerOk && r.tv.success;

    OursResult big;
    if (large > 0) {
        big = ours(argv[0], large, dir + "/ours-large.mp4", dir);
        ok = ok && big.success;
    }

    std::printf(
        "\nmedian of %d interleaved rounds; %d photographs, %d frames "
        "(1920x1080, 30 fps, x264 veryfast crf 20)\n",
        rounds, count, frames);
    std::printf("ours:       %7.1f s  %7.1f CPU-s\n", oursWall, oursCpu);
    std::printf("peer:       %7.1f s  %7.1f CPU-s  (ffmpeg zoompan + xfade + afade)\n", peerWall, peerCpu);
    std::printf("x264 alone: %7.1f s  %7.1f CPU-s  (the same frames, decoding subtracted)\n", x264, x264Cpu);
    std::printf("ours / peer: wall %.2f  CPU %.2f   ours / x264 alone: wall %.2f  CPU %.2f\n", wallRatio, cpuRatio,
                oursWall / x264, oursCpu / x264Cpu);
    std::printf("jitter (px/frame^2): ours %.4f  peer %.4f\n", med([](const Round& r) { return r.oursJitter; }),
                med([](const Round& r) { return r.peerJitter; }));
    std::printf("peak memory: %.0f MB for %d photos", peak12 / 1024, count);
    if (large > 0) std::printf(", %ld MB for %d photos (%.1f s)", big.peakKB / 1024, large, big.seconds);
    std::printf("\nTV mode (music off, movies of 5): first movie %.1f s, whole series %.1f s\n",
                med([](const Round& r) { return r.tv.firstMovie; }), med([](const Round& r) { return r.tv.seconds; }));
    return ok ? 0 : 1;
}
