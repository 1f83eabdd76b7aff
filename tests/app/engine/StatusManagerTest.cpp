/*
 * Checks StatusManager's count of processed images, the progress percentage it recomputes on every
 * store, the observers of that percentage, its shared instance, and how updateProcessedImage picks
 * the picture of the image being processed. The parameterised cases set a total, then a stored
 * count, and read both back. The fixture builds three image files for paths that do not exist and
 * hands them over through a provider callback. It also sets a one-pixel picture as the previous
 * one, so each test can tell whether the picture was kept, replaced or cleared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/engine/ImageFile.h"
#include "app/engine/StatusManager.h"
#include "platform/imaging/TestImages.h"

namespace {

// One row of the percentage table: the total set first, the count stored next, then the count and
// percentage expected back; name becomes the test's suffix.
struct ProgressCase {
    const char* name;
    long total;
    long stored;
    long expectedProcessed;
    long expectedPercent;
};

// Division first, then the multiplication by 100 in double, then truncation:
// 29 / 100 * 100 is 28.999999999999996.
const ProgressCase kProgress[] = {
    {"TwentyNineOfHundredGivesTwentyEight", 100, 29, 29, 28},
    {"FiftySevenOfHundredGivesFiftySix", 100, 57, 57, 56},
    {"AllOfHundred", 100, 100, 100, 100},
    {"OneOfThree", 3, 1, 1, 33},
    {"TwoOfThree", 3, 2, 2, 66},
    {"CountAboveTotalIsClamped", 3, 5, 3, 100},
    {"ZeroWhateverTheTotal", 3, 0, 0, 0},
    {"ClipReportedAfterReset", 0, 1, 0, 0},
    {"NegativeStoredAsGiven", 3, -2, -2, 0},
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, RecomputesThePercentageOnEveryStore) {
    const ProgressCase& c = GetParam();
    StatusManager status;
    // A stale percentage of 77 that no row expects, so every row, the zero ones included, shows
    // that the stores replaced it rather than leaving it.
    status.progressPercent.set(77);
    status.setImagesToProcess(c.total);
    status.setImagesProcessed(c.stored);
    // A count above the total reads back as the total (5 of 3 gives 3 and 100), a total of 0 turns
    // 1 into 0, and a negative count reads back as given with a percentage of 0.
    EXPECT_EQ(status.imagesProcessed(), c.expectedProcessed);
    EXPECT_EQ(status.progressPercent.get(), c.expectedPercent);
}

INSTANTIATE_TEST_SUITE_P(Counts, Progress, ::testing::ValuesIn(kProgress),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusManager, ObserversAreToldOfEveryStoreEvenUnchanged) {
    StatusManager status;
    std::vector<long> seen;
    status.progressPercent.addObserver([&](long value) { seen.push_back(value); });
    status.setImagesToProcess(3);
    // Three stores of 0, 0 and 1 out of 3 give 0, 0 and 33: the repeated 0 is delivered although
    // the percentage did not change, and setImagesToProcess adds no value to the list.
    status.setImagesProcessed(0);
    status.setImagesProcessed(0);
    status.setImagesProcessed(1);
    EXPECT_EQ(seen, (std::vector<long>{0, 0, 33}));
}

TEST(StatusManager, SharedIsOneInstance) { EXPECT_EQ(&StatusManager::shared(), &StatusManager::shared()); }

// --- the picture of the image being processed ------------------------------

class ProcessedImage : public ::testing::Test {
protected:
    // ImageFiles of paths that do not exist: no thumbnail, no full image,
    // unless a test gives them one.
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            files.push_back(std::make_shared<ImageFile>("/nonexistent/picture" + std::to_string(i) + ".jpg"));
            // The wait must succeed even for a path that does not exist, so each test begins with
            // the thumbnail attempt over rather than still running.
            ASSERT_TRUE(files.back()->waitForThumbnail(std::chrono::seconds(10)));
        }
        // The provider returns the member vector by value on each call, so a file replaced in
        // files later, as in the thumbnail test, is what updateProcessedImage sees.
        status.setImageFilesProvider([this] { return files; });
        status.setImagesToProcess(static_cast<long>(files.size()));
        // A 1-by-1 picture with a 4-byte row, kept in previous to tell an untouched picture from a
        // replaced or cleared one.
        previous = std::make_shared<const platform::Image>(1, 1, 4, std::vector<std::uint8_t>(4));
        status.processedImage.set(previous);
    }
    // A picture width pixels wide and one high, at 4 bytes a pixel: picture(7) has a row of 28
    // bytes.
    static platform::ImagePtr picture(int width) {
        return std::make_shared<const platform::Image>(width, 1, width * 4, std::vector<std::uint8_t>(width * 4));
    }
    StatusManager status;
    std::vector<std::shared_ptr<ImageFile>> files;
    platform::ImagePtr previous;
};

TEST_F(ProcessedImage, ShowsTheFullImageOfTheNextImage) {
    const platform::ImagePtr full = picture(7);
    files[1]->setFullImage(full);
    // With one image processed, index 1 is the next file, and its full image is shown.
    status.setImagesProcessed(1);
    status.updateProcessedImage();
    EXPECT_EQ(status.processedImage.get(), full);
}

TEST_F(ProcessedImage, ShowsTheThumbnailWhenTheFullImageIsNotLoaded) {
    testimages::TemporaryFolder folder;
    const std::string path = folder.file("picture.png");
    testimages::WriteFile(path, testimages::EncodeWithOpenCV(testimages::GradientImage(300, 200), "png"));
    // A real PNG, unlike the fixture's paths, so files[0] gains a thumbnail but no full image.
    files[0] = std::make_shared<ImageFile>(path);
    ASSERT_TRUE(files[0]->waitForThumbnail(std::chrono::seconds(10)));
    ASSERT_TRUE(files[0]->thumbnail());
    status.setImagesProcessed(0);
    status.updateProcessedImage();
    EXPECT_EQ(status.processedImage.get(), files[0]->thumbnail());
}

TEST_F(ProcessedImage, WithoutFullImageOrThumbnailLeavesThePreviousPicture) {
    // files[2] has neither a full image nor a thumbnail, so the picture is kept rather than
    // cleared.
    status.setImagesProcessed(2);
    status.updateProcessedImage();
    EXPECT_EQ(status.processedImage.get(), previous);
}

TEST_F(ProcessedImage, IndexPastTheEndOrNegativeGivesNone) {
    for (long index : {3L, -1L}) {
        SCOPED_TRACE(index);
        // previous is set again on each pass because the first pass clears it; the total of 10
        // leaves 3 past only the three-file list.
        status.processedImage.set(previous);
        status.setImagesToProcess(10);
        status.setImagesProcessed(index);
        status.updateProcessedImage();
        EXPECT_EQ(status.processedImage.get(), nullptr);
    }
}

TEST_F(ProcessedImage, WithoutAnImageListNothingChanges) {
    // With no provider there is no list, so even the full image at index 0 is not shown.
    status.setImageFilesProvider(nullptr);
    files[0]->setFullImage(picture(3));
    status.setImagesProcessed(0);
    status.updateProcessedImage();
    EXPECT_EQ(status.processedImage.get(), previous);
}

}  // namespace
