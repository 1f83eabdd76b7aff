#pragma once
// Shared fixtures of the slideshow engine's tests: private settings and
// resources, pictures written to disk, a scripted random source, a run that
// is waited for, and readings of the movies with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/AppEnvironment.h"
#include "app/engine/KenBurns.h"
#include "app/engine/StatusManager.h"
#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"

namespace kbtest {

namespace fs = std::filesystem;

// A folder of its own for each test, removed at the end.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (fs::temp_directory_path() / "kenburns-test-XXXXXX").string();
        _path = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// The settings store's file is fixed by its first use: the tests' own file is
// named before any test runs, so that no test writes to the user's settings.
inline const std::string& testSettingsFile() {
    static ScratchDirectory settingsDirectory;
    static const std::string file = settingsDirectory.file("settings.json");
    return file;
}
inline const bool kTestSettingsFileNamed = (setenv("PELLOVANI_SETTINGS_FILE", testSettingsFile().c_str(), 1), true);

// The settings the test's next run is given (a run takes its settings as an
// argument, as the window hands it its job's snapshot).
inline UserSettings& testRunSettings() {
    static UserSettings settings;
    return settings;
}
inline void useSettings(bool playMusic, bool zoomOnFaces) {
    testRunSettings().playMusic = playMusic;
    testRunSettings().zoomOnFaces = zoomOnFaces;
}
// Those settings with slides of the given length.
inline UserSettings slides(int seconds) {
    UserSettings settings = testRunSettings();
    settings.slideDuration = seconds;
    return settings;
}

inline std::string builtResource(const std::string& name) { return std::string(PELLOVANI_RESOURCE_DIR) + "/" + name; }

// Points the bundle at a folder and rereads the song list from it.
inline void useResources(const std::string& directory) {
    platform::Bundle::main().setResourceDirectory(directory);
    KenBurns::reloadMusicTrackPathsForTesting();
}

// A resource folder with the built blank video and silence and the given
// files linked in.
inline void linkBuiltResources(const ScratchDirectory& dir,
                               std::vector<std::string> names = {"dummy.mp4", "dummy.m4a"}) {
    for (const std::string& name : names) fs::create_symlink(builtResource(name), dir.file(name));
}

inline std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

// A song: a sine of the frequency, as MP3.
inline void writeSine(const std::string& path, int frequency, double seconds) {
    run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=" + std::to_string(frequency) +
        ":sample_rate=44100:duration=" + std::to_string(seconds) + " -ac 2 -c:a libmp3lame -b:a 128k '" + path + "'");
}

inline void writeImage(const std::string& path, const cv::Mat& bgr) { ASSERT_TRUE(cv::imwrite(path, bgr)) << path; }

inline std::string writeSolid(const ScratchDirectory& dir, const std::string& name, cv::Scalar bgr, int width = 1600,
                              int height = 900) {
    std::string path = dir.file(name);
    writeImage(path, cv::Mat(height, width, CV_8UC3, bgr));
    return path;
}

inline std::vector<ImageFilePtr> imageFiles(const std::vector<std::string>& paths) {
    std::vector<ImageFilePtr> files;
    for (const std::string& path : paths) files.push_back(std::make_shared<ImageFile>(path));
    return files;
}

// Scripted uniform draws: each call takes the next value (reduced modulo the
// bound, as a uniform draw must stay below it); a fixed value when they run out.
struct ScriptedDraws {
    std::shared_ptr<std::deque<std::uint32_t>> values = std::make_shared<std::deque<std::uint32_t>>();
    std::shared_ptr<std::vector<std::uint32_t>> bounds = std::make_shared<std::vector<std::uint32_t>>();
    std::uint32_t fallback = 1;

    std::function<std::uint32_t(std::uint32_t)> source() const {
        auto values = this->values;
        auto bounds = this->bounds;
        auto fallback = this->fallback;
        auto mutex = std::make_shared<std::mutex>();
        return [values, bounds, fallback, mutex](std::uint32_t bound) -> std::uint32_t {
            std::lock_guard lock(*mutex);
            bounds->push_back(bound);
            std::uint32_t value = fallback;
            if (!values->empty()) {
                value = values->front();
                values->pop_front();
            }
            return bound ? value % bound : 0;
        };
    }
};

// The completions of a run, waited for while the main queue is pumped (the
// engine's progress updates are queued there).
class RunRecorder {
public:
    KenBurns::Completion completion() {
        return [this](const std::string& path, bool success) {
            std::lock_guard lock(_mutex);
            _calls.emplace_back(path, success);
        };
    }
    std::vector<std::pair<std::string, bool>> waitFor(std::size_t count, std::chrono::seconds timeout) {
        platform::RunMainQueueUntil(
            [&] {
                std::lock_guard lock(_mutex);
                return _calls.size() >= count;
            },
            timeout);
        // A moment more, so that an unexpected extra call would show.
        platform::RunMainQueueUntil([] { return false; }, std::chrono::milliseconds(200));
        std::lock_guard lock(_mutex);
        return _calls;
    }

private:
    std::mutex _mutex;  // guards _calls
    std::vector<std::pair<std::string, bool>> _calls;
};

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

inline std::size_t countPrefix(const std::vector<std::string>& all, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : all) n += line.rfind(prefix, 0) == 0;
    return n;
}

inline std::string probe(const std::string& path, const std::string& args) {
    std::string out = run("ffprobe -v error " + args + " '" + path + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

inline double probeDuration(const std::string& path) {
    return std::atof(probe(path, "-show_entries format=duration -of csv=p=0").c_str());
}

// Every frame of the movie decoded at a small size, RGB.
struct DecodedFrames {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::size_t count() const { return width > 0 && height > 0 ? rgb.size() / (std::size_t(width) * height * 3) : 0; }
    const std::uint8_t* pixel(std::size_t frame, int x, int y) const {
        return rgb.data() + ((frame * height + y) * width + x) * 3;
    }
};

inline DecodedFrames decodeFrames(const std::string& path, int width, int height) {
    DecodedFrames frames;
    frames.width = width;
    frames.height = height;
    std::string raw = run("ffmpeg -nostdin -v error -i '" + path + "' -vf scale=" + std::to_string(width) + ":" +
                          std::to_string(height) + " -f rawvideo -pix_fmt rgb24 -");
    frames.rgb.assign(raw.begin(), raw.end());
    return frames;
}

// The process's temporary directory holds the TV movies by design; the test
// program takes it away when it ends.
class TemporaryDirectoryCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(temporaryDirectoryPath(), ignored);
    }
};
inline ::testing::Environment* const temporaryDirectoryCleanup =
    ::testing::AddGlobalTestEnvironment(new TemporaryDirectoryCleanup);

inline std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace kbtest
