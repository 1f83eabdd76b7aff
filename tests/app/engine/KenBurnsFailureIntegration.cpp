// Runs that cannot make their movie: they fail with the reason, keep the
// movie already at the export's path, and leave no clip or partial file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

#include "app/engine/KenBurnsTestSupport.h"
#include "app/support/PrivateMounts.h"
#include "platform/media/ExportSession.h"

using namespace kbtest;
using Reason = KenBurns::FailureReason;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Files of the process's temporary folder that were not there before (TV
// movies of earlier tests stay there by design).
std::vector<std::string> newTemporaryFiles(const std::vector<std::string>& before) {
    std::vector<std::string> added;
    for (const std::string& name : filesIn(temporaryDirectoryPath()))
        if (name != ".filler" && std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    return added;
}

// Files whose name shows an unfinished write (the hidden partial movie).
std::vector<std::string> partialFiles(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : filesIn(folder))
        if (name.find("partial") != std::string::npos) found.push_back(name);
    return found;
}

class KenBurnsFailure : public ::testing::Test {
public:
    void SetUp() override {
        useSettings(false, false);
        linkBuiltResources(resources);
        useResources(resources.path());
        for (int i = 0; i < 3; ++i)
            images.push_back(
                writeSolid(pictures, "image-" + std::to_string(i) + ".jpg", {40.0 * i, 90, 200}, 480, 270));
        StatusManager::shared().setImagesToProcess(static_cast<long>(images.size()));
        StatusManager::shared().setImagesProcessed(0);
    }
    void TearDown() override {
        for (const std::string& mount : mounts) testmounts::unmount(mount);
    }
    bool mountSmallDisk(const std::string& path, std::size_t bytes) {
        if (!testmounts::mountSmallDisk(path, bytes)) return false;
        mounts.push_back(path);
        return true;
    }

    struct Result {
        std::vector<std::pair<std::string, bool>> calls;
        Reason reason;
        std::vector<KenBurns::LeftOutImage> leftOut;
        std::string folder;  // the folder of the write that failed
        std::uintmax_t spaceNeeded;
    };
    // afterFirstClip, when given, runs once the first clip is done.
    Result runExport(const std::string& out, std::vector<std::string> paths = {},
                     const std::function<void()>& afterFirstClip = nullptr) {
        if (paths.empty()) paths = images;
        auto engine = KenBurns::create();
        engine->videoFrameSize = {640, 360};
        RunRecorder recorder;
        testing::internal::CaptureStdout();
        engine->generateSlideshow(imageFiles(paths), slides(2), false, out, recorder.completion());
        if (afterFirstClip) {
            platform::RunMainQueueUntil([] { return StatusManager::shared().imagesProcessed() >= 1; },
                                        std::chrono::seconds(60));
            afterFirstClip();
        }
        auto calls = recorder.waitFor(1, std::chrono::seconds(120));
        testing::internal::GetCapturedStdout();
        return {calls, engine->failureReason(), engine->leftOutImages(), engine->failureFolder(),
                engine->failureSpaceNeeded()};
    }

    ScratchDirectory pictures, resources, target;
    std::vector<std::string> images;
    std::vector<std::string> mounts;
};

}  // namespace

// Each row: where the movie or its clips cannot be written, the run fails
// with the reason and the folder that could not take the file (and, for a
// full disk, about what it needs there), and the movie made before stays.
TEST_F(KenBurnsFailure, WriteFailuresFailTheRunAndKeepTheOldMovie) {
    struct Row {
        const char* name;
        Reason reason;
        bool temporaryFolder;  // the clips' folder failed, not the movie's
        // Prepares the folders; false to skip the row.
        std::function<bool(KenBurnsFailure&, const std::string& folder)> prepare;
        std::function<void()> afterFirstClip = nullptr;
        // Pictures of the run: enough that clips are still to be written when
        // the first is done (two are made side by side).
        std::size_t pictureCount = 3;
    };
    const std::vector<Row> rows = {
        {"movie folder read-only", Reason::FolderNotWritable, false,
         [](KenBurnsFailure& self, const std::string& folder) {
             return testmounts::makeUnwritableFolder(
                 folder, [&] { std::ofstream(folder + "/movie.mp4") << "the movie made yesterday"; }, self.mounts);
         }},
        {"movie folder full", Reason::DiskFull, false,
         [](KenBurnsFailure& self, const std::string& folder) {
             if (!self.mountSmallDisk(folder, 1 << 20)) return false;
             std::ofstream(folder + "/movie.mp4") << "the movie made yesterday";
             return testmounts::fill(folder, 16 << 10);
         }},
        // The disk fills up while the clips are made: the movie must not come
        // out with the clips made before.
        {"temporary folder full after the first clip", Reason::DiskFull, true,
         [](KenBurnsFailure& self, const std::string& folder) {
             std::ofstream(folder + "/movie.mp4") << "the movie made yesterday";
             // The clips are written to the process's temporary folder.
             return self.mountSmallDisk(temporaryDirectoryPath(), 8 << 20);
         },
         [] { testmounts::fill(temporaryDirectoryPath()); }, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory folder;
        const std::vector<std::string> before = filesIn(temporaryDirectoryPath());
        if (!row.prepare(*this, folder.path())) {
            std::cout << "skipped without root (no small file systems of our own): " << row.name << std::endl;
            TearDown();
            mounts.clear();
            continue;
        }
        StatusManager::shared().setImagesProcessed(0);
        const std::string out = folder.file("movie.mp4");
        std::vector<std::string> paths = images;
        for (std::size_t i = paths.size(); i < row.pictureCount; ++i)
            paths.push_back(writeSolid(pictures, "image-" + std::to_string(i) + ".jpg", {20.0 * i, 90, 200}, 480, 270));
        const Result result = runExport(out, paths, row.afterFirstClip);
        ASSERT_EQ(result.calls.size(), 1u);
        EXPECT_EQ(result.calls[0], std::make_pair(out, false)) << "a write failure never gives a shorter movie";
        EXPECT_EQ(result.reason, row.reason);
        EXPECT_EQ(result.folder, row.temporaryFolder ? temporaryDirectoryPath() : folder.path());
        // Made from the clips made so far: one or more were made in each row.
        if (row.reason == Reason::DiskFull) EXPECT_GT(result.spaceNeeded, 0u);
        EXPECT_EQ(readFile(out), "the movie made yesterday");
        EXPECT_TRUE(partialFiles(folder.path()).empty());
        EXPECT_TRUE(newTemporaryFiles(before).empty()) << "the clips made so far are removed";
        ::chmod(folder.path().c_str(), 0755);
        TearDown();
        mounts.clear();
    }
}

// Pictures that cannot be read are left out, named with the reason, and
// still counted, so the count reaches the total.
TEST_F(KenBurnsFailure, UnreadablePicturesAreLeftOutByNameAndReason) {
    struct Row {
        const char* name;
        std::function<void(const std::string& path)> spoil;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"empty", [](const std::string& path) { std::ofstream(path, std::ios::trunc); }, "the file is empty"},
        {"text named .jpg", [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "not a picture"; },
         "the file is damaged or is not a picture"},
        {"cut short", [](const std::string& path) { fs::resize_file(path, 300); },
         "the file is damaged or is not a picture"},
        {"removed after the import", [](const std::string& path) { fs::remove(path); }, "the file is missing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> paths = images;
        const std::string bad = pictures.file(std::string("bad-") + row.name + ".jpg");
        fs::copy_file(images[0], bad, fs::copy_options::overwrite_existing);
        paths.insert(paths.begin() + 1, bad);
        auto files = imageFiles(paths);
        for (const auto& file : files) file->waitForThumbnail(std::chrono::seconds(10));
        row.spoil(bad);

        StatusManager::shared().setImagesToProcess(static_cast<long>(paths.size()));
        StatusManager::shared().setImagesProcessed(0);
        auto engine = KenBurns::create();
        engine->videoFrameSize = {640, 360};
        RunRecorder recorder;
        testing::internal::CaptureStdout();
        const std::string out = target.file("movie.mp4");
        engine->generateSlideshow(files, slides(2), false, out, recorder.completion());
        const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].second);
        const auto leftOut = engine->leftOutImages();
        ASSERT_EQ(leftOut.size(), 1u);
        EXPECT_EQ(leftOut[0].path, bad);
        EXPECT_EQ(leftOut[0].reason, row.reason);
        EXPECT_EQ(StatusManager::shared().imagesProcessed(), 4) << "the left-out picture counts too";
    }
}

TEST_F(KenBurnsFailure, NoReadablePictureFailsTheRun) {
    const std::string bad = pictures.file("bad.jpg");
    std::ofstream(bad) << "not a picture";
    const std::string out = target.file("movie.mp4");
    const Result result = runExport(out, {bad, bad});
    ASSERT_EQ(result.calls.size(), 1u);
    EXPECT_FALSE(result.calls[0].second);
    EXPECT_EQ(result.reason, Reason::NoReadablePicture);
    EXPECT_EQ(result.leftOut.size(), 2u);
    EXPECT_FALSE(fs::exists(out));
}

// A cancel while the clips are made or while they are merged ends the run
// within a moment, removes every clip and partial file, and keeps the movie
// that was there. A run cancelled by the clock is long enough (64 slides)
// that its moment never comes after its end, however fast the machine; the
// merge is caught by its own phase on the progress page, not by a guess of
// when it starts.
TEST_F(KenBurnsFailure, CancelEndsTheRunPromptlyWithoutLeftovers) {
    struct Moment {
        const char* name;
        double afterSeconds;  // the cancel comes this long after the start...
        bool atTheMerge;      // ...or as soon as the merge begins
    };
    const Moment moments[] = {
        {"at once", 0.0, false},
        {"while the first slides are made", 0.3, false},
        {"while the slides are made", 1.5, false},
        {"while the slides are joined", 0.0, true},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        const std::vector<std::string> before = filesIn(temporaryDirectoryPath());
        const std::string out = target.file("movie.mp4");
        std::ofstream(out, std::ios::trunc) << "the movie made yesterday";
        std::vector<std::string> paths;
        for (int i = 0; i < (moment.atTheMerge ? 4 : 16); ++i) paths.insert(paths.end(), images.begin(), images.end());
        StatusManager::shared().setImagesToProcess(static_cast<long>(paths.size()));
        StatusManager::shared().operation.set("");
        auto engine = KenBurns::create();
        engine->videoFrameSize = {1920, 1080};
        RunRecorder recorder;
        testing::internal::CaptureStdout();
        engine->generateSlideshow(imageFiles(paths), slides(3), false, out, recorder.completion());
        if (moment.atTheMerge) {
            EXPECT_TRUE(platform::RunMainQueueUntil(
                [] { return StatusManager::shared().operation.get() == KenBurns::mergeOperation; },
                std::chrono::minutes(3)))
                << "the merge never began";
        } else {
            platform::RunMainQueueUntil([] { return false; },
                                        std::chrono::milliseconds(int(moment.afterSeconds * 1000)));
        }
        const auto cancelled = std::chrono::steady_clock::now();
        engine->cancel();
        const auto calls = recorder.waitFor(1, std::chrono::seconds(30));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_FALSE(calls[0].second);
        EXPECT_EQ(engine->failureReason(), Reason::Cancelled);
        // waitFor pumps 0.2 s more after the call.
        EXPECT_LT(seconds, 2.5) << "the run ends promptly";
        std::cout << "run ended " << seconds - 0.2 << " s after the cancel" << std::endl;
        // Not EXPECT_EQ: a movie made after all would print megabytes.
        EXPECT_TRUE(readFile(out) == "the movie made yesterday") << "the movie that was there is kept";
        EXPECT_TRUE(partialFiles(target.path()).empty());
        EXPECT_TRUE(newTemporaryFiles(before).empty());
    }
}

// A clip whose export fails after the clip before it has faded into its
// picture: the picture is left out, and its neighbours cross-fade straight
// into each other (the first picture kept shows from its start, the last
// fades to black), so the movie keeps k * d - (k - 1) seconds for the k
// pictures kept, and no clip file stays behind.
TEST_F(KenBurnsFailure, NeighboursOfAFailedClipCrossFadeIntoEachOther) {
    const cv::Scalar colours[] = {{0, 0, 220}, {0, 200, 0}, {220, 0, 0}, {0, 200, 200}};  // BGR
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(writeSolid(pictures, "colour-" + std::to_string(i) + ".jpg", colours[i], 480, 270));
    struct Row {
        const char* name;
        std::set<int> failing;  // the pictures whose clip export fails
    };
    const Row rows[] = {
        {"a middle clip", {1}},
        {"the first clip", {0}},
        {"the last clip", {3}},
        {"two clips in a row", {1, 2}},
    };
    constexpr double d = 3;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> before = filesIn(temporaryDirectoryPath());
        // The clips' exports start in picture order; the failing ones fail as
        // their export begins, after the clip before has taken their picture
        // for its fade.
        auto started = std::make_shared<std::atomic<int>>(0);
        platform::ExportSession::setStepHookForTesting([started, failing = row.failing](std::string_view step) {
            if (step == "prepare" && failing.count(started->fetch_add(1)))
                throw std::runtime_error("the encoder gave up");
        });
        StatusManager::shared().setImagesToProcess(4);
        StatusManager::shared().setImagesProcessed(0);
        auto engine = KenBurns::create();
        engine->videoFrameSize = {640, 360};
        // No pan, the least zoom: each picture fills the frame's centre.
        engine->randomUniform = [](std::uint32_t) { return 0u; };
        RunRecorder recorder;
        const std::string out = target.file("movie.mp4");
        testing::internal::CaptureStdout();
        engine->generateSlideshow(imageFiles(paths), slides(static_cast<int>(d)), false, out, recorder.completion());
        const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
        testing::internal::GetCapturedStdout();
        platform::ExportSession::setStepHookForTesting(nullptr);

        ASSERT_EQ(calls.size(), 1u);
        ASSERT_TRUE(calls[0].second) << engine->failureDetail();
        std::vector<cv::Scalar> kept;
        std::vector<std::string> leftOut;
        for (int i = 0; i < 4; ++i) {
            if (row.failing.count(i))
                leftOut.push_back(paths[std::size_t(i)]);
            else
                kept.push_back(colours[i]);
        }
        std::vector<std::string> named;
        for (const auto& image : engine->leftOutImages()) named.push_back(image.path);
        EXPECT_EQ(named, leftOut);
        EXPECT_EQ(StatusManager::shared().imagesProcessed(), 4);

        const double k = double(kept.size());
        EXPECT_NEAR(probeDuration(out), k * d - (k - 1), 0.05);
        const DecodedFrames frames = decodeFrames(out, 64, 36);
        ASSERT_EQ(frames.count(), std::size_t((k * (d - 1) + 1) * 30));
        auto expectCentre = [&](double seconds, const cv::Scalar& bgr, const std::string& what) {
            const std::uint8_t* centre = frames.pixel(std::size_t(std::lround(seconds * 30)), 32, 18);
            EXPECT_NEAR(centre[0], bgr[2], 25) << what << " at " << seconds << " s";
            EXPECT_NEAR(centre[1], bgr[1], 25) << what << " at " << seconds << " s";
            EXPECT_NEAR(centre[2], bgr[0], 25) << what << " at " << seconds << " s";
        };
        for (std::size_t j = 0; j < kept.size(); ++j) {
            // Picture j alone until its fade, then half of it over half of
            // the next picture kept (or black, at the end).
            const double fade = double(j + 1) * (d - 1);
            expectCentre(fade - 0.5, kept[j], "picture kept " + std::to_string(j));
            const cv::Scalar next = j + 1 < kept.size() ? kept[j + 1] : cv::Scalar(0, 0, 0);
            expectCentre(fade + 0.5, (kept[j] + next) * 0.5, "the fade after picture kept " + std::to_string(j));
        }
        if (row.failing.count(0)) expectCentre(0, kept[0], "the first picture kept, from the start");
        EXPECT_TRUE(newTemporaryFiles(before).empty()) << "every clip, made once or twice, is removed";
    }
}
