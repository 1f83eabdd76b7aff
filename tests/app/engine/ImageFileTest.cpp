#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/engine/ImageFile.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/imaging/TestImages.h"

using namespace testimages;
using namespace std::chrono_literals;

namespace {

// Runs loadFullImage and returns what it printed on standard output.
std::string loadFullImagePrinting(ImageFile& file) {
    ::testing::internal::CaptureStdout();
    file.loadFullImage();
    return ::testing::internal::GetCapturedStdout();
}

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetMainThread();
        // Reloads queued by earlier tests' images must not count here.
        ImageFile::setBrowserReloader(nullptr);
        platform::RunMainQueueUntil([] { return false; }, 50ms);
    }
    void TearDown() override { ImageFile::setBrowserReloader(nullptr); }
    TemporaryFolder folder;
};

TEST_F(ImageFileTest, ThumbnailIsMadeInTheBackgroundAndEveryStepReloadsTheBrowserOnTheMainThread) {
    std::atomic<int> reloads{0};
    std::atomic<bool> offMainThread{false};
    ImageFile::setBrowserReloader([&] {
        if (!platform::IsMainThread()) offMainThread = true;
        ++reloads;
    });
    const std::string good = folder.file("good.jpg"), corrupt = folder.file("corrupt.jpg");
    WriteFile(good, EncodeJpeg(GradientImage(600, 400)));
    Bytes cut = EncodeJpeg(GradientImage(600, 400));
    cut.resize(cut.size() / 3);
    WriteFile(corrupt, cut);

    std::vector<std::shared_ptr<ImageFile>> files = {std::make_shared<ImageFile>(good),
                                                     std::make_shared<ImageFile>(folder.file("missing.jpg")),
                                                     std::make_shared<ImageFile>(corrupt)};
    std::atomic<int> told{0};
    for (auto& file : files) {
        file->addThumbnailObserver([&](const platform::ImagePtr&) { ++told; });
        ASSERT_TRUE(file->waitForThumbnail(10s));
    }
    EXPECT_TRUE(platform::RunMainQueueUntil([&] { return reloads == 3; }, 10s));
    platform::RunMainQueueUntil([] { return false; }, 50ms);
    EXPECT_EQ(reloads, 3);
    EXPECT_FALSE(offMainThread);
    EXPECT_EQ(told, 3);

    platform::ImagePtr thumbnail = files[0]->thumbnail();
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), ImageFile::maxThumbnailEdgeSize);
    EXPECT_EQ(thumbnail->height(), 134);
    EXPECT_FALSE(files[1]->thumbnail());
    EXPECT_FALSE(files[2]->thumbnail());

    // An observer added after the step is told at once.
    bool lateTold = false;
    files[0]->addThumbnailObserver([&](const platform::ImagePtr& image) { lateTold = image == thumbnail; });
    EXPECT_TRUE(lateTold);
}

// Importing many PNG or TIFF files must not decode them all at full size at
// once (each holds hundreds of megabytes while it is decoded); a JPEG, decoded
// DCT-scaled, does not wait behind them.
TEST_F(ImageFileTest, FullSizeThumbnailDecodesTakeTurnsAndJpegThumbnailsDoNotWait) {
    // Held by the hook too: a decode released on a failed assertion may still
    // be leaving the hook after the test has returned.
    struct Decodes {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0, peak = 0, started = 0;
        bool released = false;
        void release() {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
    };
    auto decodes = std::make_shared<Decodes>();
    ImageFile::setFullSizeThumbnailDecodeHookForTesting([decodes] {
        std::unique_lock lock(decodes->mutex);
        ++decodes->started;
        decodes->peak = std::max(decodes->peak, ++decodes->running);
        decodes->changed.notify_all();
        decodes->changed.wait(lock, [&] { return decodes->released; });
        --decodes->running;
    });
    struct Releaser {
        std::shared_ptr<Decodes> decodes;
        ~Releaser() {
            decodes->release();
            ImageFile::setFullSizeThumbnailDecodeHookForTesting(nullptr);
        }
    } releaser{decodes};

    constexpr int pngCount = 7;
    std::vector<std::shared_ptr<ImageFile>> pngs;
    for (int i = 0; i < pngCount; ++i) {
        const std::string path = folder.file("import" + std::to_string(i) + (i % 2 ? ".tif" : ".png"));
        WriteFile(path, EncodeWithOpenCV(GradientImage(300, 200), i % 2 ? "tiff" : "png"));
        pngs.push_back(std::make_shared<ImageFile>(path));
    }
    const std::string jpegPath = folder.file("photo.jpg");
    WriteFile(jpegPath, EncodeJpeg(GradientImage(300, 200)));
    ImageFile jpeg(jpegPath);

    {
        std::unique_lock lock(decodes->mutex);
        ASSERT_TRUE(decodes->changed.wait_for(
            lock, 10s, [&] { return decodes->running >= ImageFile::maxConcurrentFullSizeThumbnailDecodes; }));
    }
    // The JPEG's thumbnail is made while every turn is taken.
    EXPECT_TRUE(jpeg.waitForThumbnail(10s));
    EXPECT_TRUE(jpeg.thumbnail());
    // Time for any decode that ignores the turns to start.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock(decodes->mutex);
        EXPECT_EQ(decodes->running, ImageFile::maxConcurrentFullSizeThumbnailDecodes);
        EXPECT_EQ(decodes->started, ImageFile::maxConcurrentFullSizeThumbnailDecodes);
    }
    for (auto& file : pngs) EXPECT_EQ(file->thumbnailLoaded(), false);
    decodes->release();

    for (auto& file : pngs) {
        ASSERT_TRUE(file->waitForThumbnail(10s));
        platform::ImagePtr thumbnail = file->thumbnail();
        ASSERT_TRUE(thumbnail) << file->path();
        EXPECT_EQ(thumbnail->width(), ImageFile::maxThumbnailEdgeSize);
        EXPECT_EQ(thumbnail->height(), 134);
    }
    std::lock_guard lock(decodes->mutex);
    EXPECT_EQ(decodes->started, pngCount);
    EXPECT_EQ(decodes->peak, ImageFile::maxConcurrentFullSizeThumbnailDecodes);
}

struct FailureCase {
    const char* name;
    const char* fileName;  // nullptr: no file is written
    std::function<Bytes()> contents;
};

const FailureCase kFailures[] = {
    {"MissingFile", nullptr, nullptr},
    {"TruncatedJpeg", "cut.jpg",
     [] {
         Bytes jpeg = EncodeJpeg(GradientImage(640, 480));
         jpeg.resize(jpeg.size() / 2);
         return jpeg;
     }},
    {"TextFile", "notes.png",
     [] {
         return Bytes{'n', 'o', 't', 'e', 's'};
     }},
    {"HeaderBeyondThePixelLimit", "huge.jpg", [] { return JpegAnnouncing(30000, 20000); }},
};

class FullImageFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FullImageFailure, PrintsTheErrorLineAndLeavesNoImage) {
    const FailureCase& c = GetParam();
    TemporaryFolder folder;
    const std::string path = folder.file(c.fileName ? c.fileName : "missing.jpg");
    if (c.fileName) WriteFile(path, c.contents());
    ImageFile file(path);
    EXPECT_EQ(loadFullImagePrinting(file), "ERROR: Failed to load the full image at " + path + "\n");
    EXPECT_FALSE(file.fullImage());
    ASSERT_TRUE(file.waitForThumbnail(10s));
    EXPECT_FALSE(file.thumbnail());
}

INSTANTIATE_TEST_SUITE_P(Files, FullImageFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FullImageWithoutPath, NamesNoFilePath) {
    ImageFile file("");
    EXPECT_EQ(loadFullImagePrinting(file), "ERROR: Failed to load the full image at <NO FILE PATH>\n");
}

TEST_F(ImageFileTest, CameraTurnedPhotographIsUprightWithSidesSwappedAndReportsOrientationOne) {
    const std::string path = folder.file("turned.jpg");
    WriteFile(path, EncodeJpeg(CornerImage(600, 400, 100)));
    ASSERT_TRUE(SetExifOrientation(path, 6));
    ImageFile file(path);
    EXPECT_EQ(loadFullImagePrinting(file), "");
    platform::ImagePtr full = file.fullImage();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width(), 400);
    EXPECT_EQ(full->height(), 600);
    EXPECT_EQ(full->orientation(), 1);
    // Orientation 6: the stored top-left corner is now at the top right.
    EXPECT_TRUE(Near(ColourAt(*full, 390, 10), kTopLeft));

    ASSERT_TRUE(file.waitForThumbnail(10s));
    platform::ImagePtr thumbnail = file.thumbnail();
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->height(), 200);
    EXPECT_EQ(thumbnail->width(), 134);
    EXPECT_TRUE(Near(ColourAt(*thumbnail, thumbnail->width() - 3, 3), kTopLeft, 60));
}

TEST_F(ImageFileTest, LargePhotographIsDecodedReducedButKeepsItsExtent) {
    const std::string path = folder.file("large.jpg");
    WriteFile(path, EncodeJpeg(GradientImage(6000, 4000), 80));
    ImageFile file(path);
    file.loadFullImage();
    platform::ImagePtr full = file.fullImage();
    ASSERT_TRUE(full);
    // What a 1920 x 1080 frame zoomed 3.1 times can show: 6000 x 4000 fitted
    // into 5952 x 3348.
    EXPECT_EQ(full->width(), 5022);
    EXPECT_EQ(full->height(), 3348);
    EXPECT_EQ(full->extentWidth(), 6000);
    EXPECT_EQ(full->extentHeight(), 4000);
}

// The frame shows the upright picture fitted inside it, zoomed at most 3.1
// times: a portrait photograph (stored turned or not) needs far fewer pixels
// than a landscape one of the same size.
TEST(FullImageDecodeSize, IsWhatTheFrameShowsOfTheUprightPicture) {
    struct Case {
        const char* name;
        int width, height, orientation;
        int longSide, shortSide;
    } cases[] = {
        {"landscape", 6000, 4000, 1, 5022, 3348},
        {"landscape upside down", 6000, 4000, 3, 5022, 3348},
        {"portrait", 4000, 6000, 1, 3348, 2232},
        {"stored landscape turned by the tag", 6000, 4000, 6, 3348, 2232},
        {"stored landscape turned the other way", 6000, 4000, 8, 3348, 2232},
        {"panorama", 8000, 2000, 1, 5952, 1488},
        {"small picture is not enlarged", 1000, 800, 6, 1000, 800},
    };
    for (const auto& c : cases) {
        const platform::DecodeSize size = ImageFile::fullImageDecodeSize(c.width, c.height, c.orientation);
        EXPECT_EQ(size.longSide, c.longSide) << c.name;
        EXPECT_EQ(size.shortSide, c.shortSide) << c.name;
    }
}

TEST_F(ImageFileTest, TurnedPortraitIsDecodedForThePortraitFit) {
    const std::string path = folder.file("portrait.jpg");
    WriteFile(path, EncodeJpeg(GradientImage(4000, 3000), 80));
    ASSERT_TRUE(SetExifOrientation(path, 6));
    ImageFile file(path);
    file.loadFullImage();
    platform::ImagePtr full = file.fullImage();
    ASSERT_TRUE(full);
    // Upright 3000 x 4000 fitted into 1920 x 1080 is 810 x 1080; 3.1 times that.
    EXPECT_EQ(full->width(), 2511);
    EXPECT_EQ(full->height(), 3348);
    EXPECT_EQ(full->extentWidth(), 3000);
    EXPECT_EQ(full->extentHeight(), 4000);
    EXPECT_EQ(full->orientation(), 1);
}

TEST_F(ImageFileTest, LoadingWhenLoadedReadsNoFile) {
    const std::string path = folder.file("once.png");
    WriteFile(path, EncodeWithOpenCV(SolidImage(30, 20, kTopRight), "png"));
    ImageFile file(path);
    file.loadFullImage();
    platform::ImagePtr first = file.fullImage();
    ASSERT_TRUE(first);
    std::filesystem::remove(path);
    EXPECT_EQ(loadFullImagePrinting(file), "");
    EXPECT_EQ(file.fullImage(), first);

    // Released by its user, it is loaded again next time (here: the file is gone).
    file.setFullImage(nullptr);
    EXPECT_EQ(loadFullImagePrinting(file), "ERROR: Failed to load the full image at " + path + "\n");
}

// The generator's threads load and release the full image while the main
// thread reads it for the progress view: every read gets a whole image or none.
TEST_F(ImageFileTest, FullImageAndThumbnailReadsRaceSafelyWithWrites) {
    const std::string path = folder.file("shared.png");
    WriteFile(path, EncodeWithOpenCV(GradientImage(120, 80), "png"));
    ImageFile file(path);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            file.loadFullImage();
            file.setFullImage(nullptr);
        }
        done = true;
    });
    int seen = 0;
    while (!done) {
        if (platform::ImagePtr image = file.fullImage()) {
            ASSERT_EQ(image->width(), 120);
            ASSERT_EQ(image->pixels()[image->stride() * 79 + 119 * 4 + 3], 255);
            ++seen;
        }
        if (platform::ImagePtr thumbnail = file.thumbnail()) {
            ASSERT_EQ(thumbnail->width(), 120);
        }
    }
    worker.join();
    EXPECT_FALSE(file.fullImage());
    (void)seen;
}

}  // namespace
