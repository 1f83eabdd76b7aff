// Times the thumbnail of a generated 24-megapixel JPEG (DCT-scaled decode)
// against a full decode followed by a resize to the same size, and measures
// the peak resident memory of loading that picture the way the slideshow
// engine does (reduced to what a 1920 x 1080 frame zoomed 3.1 times shows).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include "app/engine/ImageFile.h"
#include "platform/imaging/ImageSource.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kRuns = 5;

// A camera-like picture, 4:2:0 at quality 90: gradients, a coarse pattern and
// sensor noise of the given amplitude (3: a low-ISO photograph; 12: a high-ISO
// one, whose entropy coding dominates decoding at any scale).
std::vector<unsigned char> makeJpeg(int noiseAmplitude) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
    // A fixed seed makes every run encode the same picture, so timings stay comparable from one
    // run to the next.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-noiseAmplitude, noiseAmplitude);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
            // Red rises across the width and green down the height; at x = 3000, red is 3000 * 255
            // / 6000 = 127 before noise is added.
            p[0] = static_cast<unsigned char>(std::clamp(x * 255 / kWidth + noise(random), 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(y * 255 / kHeight + noise(random), 0, 255));
            // Blue alternates between 60 and 180 over blocks of 97 by 89 pixels, which gives the
            // coarse pattern.
            p[2] = static_cast<unsigned char>(std::clamp(((x / 97 + y / 89) % 2) * 120 + 60 + noise(random), 0, 255));
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means the rows are packed tightly. Passing a null output pointer with size 0
    // lets the library allocate the buffer, which is why it is released with tjFree.
    if (tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0) {
        std::fprintf(stderr, "encode failed: %s\n", tjGetErrorStr2(tj));
        std::exit(1);
    }
    // The bytes are copied out so that the library's buffer can be freed before returning.
    std::vector<unsigned char> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

template <class F>
double medianSeconds(F&& work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With 5 runs, the sorted times put the median at index 2, the third fastest, so one slow
    // outlier cannot move the result.
    return times[times.size() / 2];
}

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// Runs the load in a fresh child so earlier allocations do not count; the
// child resets its peak (clear_refs 5) once the image file object is ready.
void measurePeak(const std::string& path, const char* label, bool reduced) {
    // Flushing before the fork keeps the child from printing a copy of the parent's unwritten
    // output.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        auto file = std::make_shared<ImageFile>(path);
        file->waitForThumbnail(std::chrono::seconds(60));
        // Resetting the high-water mark here means the VmHWM read afterwards counts only the load
        // below, on top of what the file object already holds.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKilobytes("VmRSS:");
        int width = 0, height = 0;
        if (reduced) {
            file->loadFullImage();
            if (auto image = file->fullImage()) width = image->width(), height = image->height();
        } else {
            auto source = platform::ImageSource::create(path);
            if (auto image = source ? source->decodeUpright() : nullptr)
                width = image->width(), height = image->height();
        }
        const long peak = statusKilobytes("VmHWM:");
        std::printf("%-34s %5d x %-5d  RSS before %6.1f MB, peak %6.1f MB (+%.1f MB)\n", label, width, height,
                    before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
        std::fflush(stdout);
        // _exit ends the child without running destructors or exit handlers inherited from the
        // parent.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child before returning makes the two measurements run one after the other,
    // with their lines printed in order.
    waitpid(child, &status, 0);
}

struct Figures {
    double thumbnail, fullThenResize;
    int width, height;
};

Figures timeThumbnail(const std::string& path) {
    // The thumbnail run fills in width and height, and the full decode then resizes to that same
    // size, so both paths produce equal output.
    Figures f{};
    f.thumbnail = medianSeconds([&] {
        auto source = platform::ImageSource::create(path);
        auto image = source->thumbnail(ImageFile::maxThumbnailEdgeSize);
        f.width = image->width(), f.height = image->height();
    });
    f.fullThenResize = medianSeconds([&] {
        auto source = platform::ImageSource::create(path);
        auto image = source->decode();
        // The Mat wraps the decoded pixels as four channels, using the image's stride as the row
        // step. It only reads them, hence the const_cast.
        cv::Mat full(image->height(), image->width(), CV_8UC4, const_cast<std::uint8_t*>(image->pixels()),
                     image->stride());
        cv::Mat small;
        cv::resize(full, small, cv::Size(f.width, f.height), 0, 0, cv::INTER_AREA);
    });
    return f;
}

}  // namespace

int main() {
    // mkdtemp replaces the XXXXXX in place with a unique name.
    char folder[] = "/tmp/pellovani-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::printf("%d x %d JPEG, 4:2:0, quality 90; times are medians of %d runs\n", kWidth, kHeight, kRuns);
    std::printf("%-22s %8s %14s %18s %7s\n", "input", "size", "thumbnail", "full+resize", "ratio");
    std::string photoPath;
    for (int amplitude : {3, 12}) {
        const std::string path = std::string(folder) + "/noise" + std::to_string(amplitude) + ".jpg";
        const std::vector<unsigned char> jpeg = makeJpeg(amplitude);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        // The first file, the low-noise one, is kept for the memory measurements.
        if (photoPath.empty()) photoPath = path;
        const Figures f = timeThumbnail(path);
        // A ratio below 1 means the thumbnail path was faster than decoding in full and resizing.
        std::printf("%-22s %6.1fMB %8.1f ms %3dx%-3d %11.1f ms %7.3f\n",
                    amplitude == 3 ? "low-ISO photograph" : "high-ISO photograph", jpeg.size() / 1e6, f.thumbnail * 1e3,
                    f.width, f.height, f.fullThenResize * 1e3, f.thumbnail / f.fullThenResize);
    }

    measurePeak(photoPath, "engine load (reduced, 3.1x frame)", true);
    measurePeak(photoPath, "full-size decode, for comparison", false);

    // Removes the generated JPEGs together with their folder.
    std::filesystem::remove_all(folder);
    return 0;
}
