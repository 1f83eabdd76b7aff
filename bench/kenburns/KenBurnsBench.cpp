// Makes the same slideshow twice, with our engine and with an ffmpeg command
// line (zoompan per photo, xfade between them, afade on the song), at the same
// size, rate and x264 settings, and prints the ratio; then the time x264 alone
// needs for the same frames, the motion jitter of both (mean absolute second
// difference of a tracked dot, px/frame^2) and our peak memory for 4 and for
// all photos (it must not grow with their number).
//
// usage: kenburns_bench [images]          (default 12)
//        kenburns_bench --ours N OUT DIR  (one run of ours; prints seconds and peak KB)
// PELLOVANI_BENCH_DIR names the working folder (default: a fixed one under /tmp).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/AppEnvironment.h"
#include "app/engine/KenBurns.h"
#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 6000, kH = 4000, kSlide = 8;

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

// Photos with soft gradients, fine texture and one bright dot at the centre.
std::vector<std::string> makePhotos(const std::string& dir, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const std::string path = dir + "/photo-" + std::to_string(i) + ".jpg";
        paths.push_back(path);
        if (fs::exists(path)) continue;
        cv::Mat img(kH, kW, CV_8UC3);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                cv::Vec3b& p = img.at<cv::Vec3b>(y, x);
                p[0] = static_cast<uchar>(60 + ((x ^ y) & 15) + 10 * i);
                p[1] = static_cast<uchar>(40 + 40 * std::cos(y * 0.003 + i) + ((x * 3 + y * 5) % 11));
                p[2] = static_cast<uchar>(40 + 40 * std::sin(x * 0.002 + i) + ((x * 7 + y * 13) % 17));
            }
        cv::circle(img, cv::Point(kW / 2, kH / 2), 30, cv::Scalar(255, 255, 255), cv::FILLED, cv::LINE_AA);
        // Photos are kept for later runs: only a whole file may take the name,
        // or a run stopped while writing would leave a cut photo for every
        // run after it.
        const std::string part = dir + "/photo-" + std::to_string(i) + ".part.jpg";
        if (cv::imwrite(part, img, {cv::IMWRITE_JPEG_QUALITY, 90})) fs::rename(part, path);
    }
    return paths;
}

// Our engine, in this process: seconds and peak resident KB.
int runOurs(int count, const std::string& out, const std::string& dir) {
    platform::SetMainThread();
    platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
    auto& defaults = platform::UserDefaults::standard();
    defaults.setObject("PlayMusic", true);
    defaults.setObject("ZoomOnFaces", true);
    std::vector<ImageFilePtr> files;
    for (const auto& path : makePhotos(dir, count)) files.push_back(std::make_shared<ImageFile>(path));
    bool done = false, success = false;
    const double start = now();
    auto engine = KenBurns::create();
    engine->videoFrameSize = {1920, 1080};
    std::mutex mutex;
    platform::DispatchQueue::global().async([&] {
        engine->generateSlideshow(files, kSlide, false, out, [&](const std::string&, bool ok) {
            std::lock_guard lock(mutex);
            success = ok;
            done = true;
        });
    });
    platform::RunMainQueueUntil(
        [&] {
            std::lock_guard lock(mutex);
            return done;
        },
        std::chrono::hours(1));
    const double seconds = now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::error_code ignored;
    fs::remove_all(temporaryDirectoryPath(), ignored);
    std::printf("%f %ld %d\n", seconds, usage.ru_maxrss, success ? 1 : 0);
    std::fflush(stdout);
    std::_Exit(0);
}

struct OursResult {
    double seconds = 0;
    long peakKB = 0;
    bool success = false;
};

OursResult ours(const char* self, int count, const std::string& out, const std::string& dir) {
    const std::string text = capture(std::string(self) + " --ours " + std::to_string(count) + " '" + out + "' '" + dir +
                                     "' 2>/dev/null | tail -n 1");
    OursResult r;
    int ok = 0;
    std::sscanf(text.c_str(), "%lf %ld %d", &r.seconds, &r.peakKB, &ok);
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
        cmd += "[" + last + "][v" + std::to_string(i) + "]xfade=transition=fade:duration=1:offset=" +
               std::to_string(i * (kSlide - 1)) + "[" + next + "];";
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
// (before its cross-fade), in px/frame^2.
double jitter(const std::string& movie) {
    const std::string raw = capture("ffmpeg -nostdin -loglevel error -i '" + movie +
                                    "' -frames:v 200 -f rawvideo -pix_fmt gray -");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--ours") return runOurs(std::atoi(argv[2]), argv[3], argv[4]);
    const int count = argc > 1 ? std::atoi(argv[1]) : 12;
    // Two people measuring at once give each run its own folder.
    const char* chosen = std::getenv("PELLOVANI_BENCH_DIR");
    const std::string dir = chosen && *chosen ? std::string(chosen)
                                              : (fs::temp_directory_path() / "pellovani-kenburns-bench").string();
    fs::create_directories(dir);
    std::printf("Generating %d photos of %dx%d...\n", count, kW, kH);
    const auto photos = makePhotos(dir, count);
    const int frames = (count * kSlide - (count - 1)) * 30;

    const OursResult small = ours(argv[0], 4, dir + "/ours-4.mp4", dir);
    double cpuMark = childrenCpu();
    const OursResult full = ours(argv[0], count, dir + "/ours.mp4", dir);
    const double oursCpu = childrenCpu() - cpuMark;
    // The peer writes beside its final name: a peer that fails or is stopped
    // leaves no cut movie (one without its index) for the jitter reading or a
    // player to trip over.
    const std::string peerMovie = dir + "/peer.mp4", peerPart = dir + "/peer.partial.mp4";
    std::error_code ignored;
    fs::remove(peerMovie, ignored);
    bool peerOk = false;
    cpuMark = childrenCpu();
    const double peer =
        timed(peerCommand(photos, std::string(PELLOVANI_RESOURCE_DIR) + "/TrueLove.mp3", peerPart), &peerOk);
    const double peerCpu = childrenCpu() - cpuMark;
    if (peerOk) fs::rename(peerPart, peerMovie, ignored);
    else fs::remove(peerPart, ignored);
    cpuMark = childrenCpu();
    const double decodeAndEncode = timed("ffmpeg -nostdin -loglevel error -y -i '" + dir +
                                         "/ours.mp4' -an -c:v libx264 -preset veryfast -crf 20 -profile:v high "
                                         "-pix_fmt yuv420p -f null -");
    const double decodeAndEncodeCpu = childrenCpu() - cpuMark;
    cpuMark = childrenCpu();
    const double decodeOnly = timed("ffmpeg -nostdin -loglevel error -y -i '" + dir + "/ours.mp4' -an -f null -");
    const double x264 = decodeAndEncode - decodeOnly;
    const double x264Cpu = decodeAndEncodeCpu - (childrenCpu() - cpuMark);

    std::printf("frames: %d (1920x1080, 30 fps, x264 veryfast crf 20)\n", frames);
    std::printf("ours:       %7.1f s  (%s)\n", full.seconds, full.success ? "ok" : "FAILED");
    std::printf("peer:       %7.1f s  (ffmpeg zoompan + xfade + afade%s)\n", peer, peerOk ? "" : ", FAILED");
    std::printf("x264 alone: %7.1f s  (the same frames, decoding subtracted)\n", x264);
    std::printf("ours / peer: %.2f   ours / x264 alone: %.2f\n", full.seconds / peer, full.seconds / x264);
    std::printf("CPU s (user + system): ours %.1f  peer %.1f  x264 alone %.1f;  ours / peer %.2f  ours / x264 alone %.2f\n",
                oursCpu, peerCpu, x264Cpu, oursCpu / peerCpu, oursCpu / x264Cpu);
    std::printf("jitter (px/frame^2): ours %.4f  peer %.4f\n", jitter(dir + "/ours.mp4"), peerOk ? jitter(peerMovie) : NAN);
    std::printf("peak memory: %ld MB for 4 photos, %ld MB for %d photos\n", small.peakKB / 1024, full.peakKB / 1024,
                count);
    return full.success && peerOk ? 0 : 1;
}
