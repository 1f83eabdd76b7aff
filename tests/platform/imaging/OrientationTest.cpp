// Orientation is applied exactly once, by the EXIF definition of where the
// stored 0th row and 0th column lie in the upright picture.
#include <gtest/gtest.h>

#include "TestImages.h"
#include "platform/imaging/ImageSource.h"

using namespace testimages;

namespace {

enum Corner { TL, TR, BL, BR };

// One row of the EXIF table: where the stored picture's top-left and top-right pixels lie once the
// picture is upright.
struct OrientationCase {
    int orientation;
    Corner storedTopLeftGoesTo;   // the stored 0th row's first pixel
    Corner storedTopRightGoesTo;  // the stored 0th row's last pixel
};

// From the EXIF 2.3 table of tag 274 (0th row / 0th column positions).
const OrientationCase kCases[] = {
    {1, TL, TR},  // top / left
    {2, TR, TL},  // top / right
    {3, BR, BL},  // bottom / right
    {4, BL, BR},  // bottom / left
    {5, TL, BL},  // left / top
    {6, TR, BR},  // right / top
    {7, BR, TR},  // right / bottom
    {8, BL, TL},  // left / bottom
};

// The picture is twice as wide as high, so a missing side swap changes the size; corner blocks are
// 12 pixels.
constexpr int kWidth = 64, kHeight = 32, kBlock = 12;

Rgb colourAtCorner(const platform::Image& image, Corner corner) {
    // Samples the centre of a corner block, 6 pixels in from both edges, using the image's own
    // size so swapped pictures work. BR of 64 x 32 is (57, 25); of 32 x 64 it is (25, 57).
    const int inset = kBlock / 2;
    const int x = (corner == TL || corner == BL) ? inset : image.width() - 1 - inset;
    const int y = (corner == TL || corner == TR) ? inset : image.height() - 1 - inset;
    return ColourAt(image, x, y);
}

class OrientationTest : public ::testing::TestWithParam<OrientationCase> {
protected:
    TemporaryFolder folder;
};

TEST_P(OrientationTest, DecodeAndThumbnailAreUprightAndTurnedOnce) {
    const OrientationCase c = GetParam();
    const std::string path = folder.file("stored.jpg");
    // Quality 98 keeps the block colours close to exact.
    WriteFile(path, EncodeJpeg(CornerImage(kWidth, kHeight, kBlock), 98));
    ASSERT_TRUE(SetExifOrientation(path, c.orientation));

    auto source = platform::ImageSource::create(path);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->properties().pixelWidth, kWidth);
    EXPECT_EQ(source->properties().pixelHeight, kHeight);
    // Values 1 to 8 are reported as stored.
    EXPECT_EQ(source->orientation(), c.orientation);

    // Values 5 to 8 transpose the picture, so width and height trade places.
    const bool swaps = c.orientation >= 5;
    auto checkUpright = [&](const platform::Image& image, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(image.orientation(), 1);
        EXPECT_EQ(image.width(), swaps ? kHeight : kWidth);
        EXPECT_EQ(image.height(), swaps ? kWidth : kHeight);
        EXPECT_TRUE(Near(colourAtCorner(image, c.storedTopLeftGoesTo), kTopLeft));
        // Checking two corners fixes both the turn and the mirroring: each of the eight rows puts
        // the pair in a different place.
        EXPECT_TRUE(Near(colourAtCorner(image, c.storedTopRightGoesTo), kTopRight));
    };
    platform::ImagePtr upright = source->decodeUpright();
    ASSERT_TRUE(upright);
    checkUpright(*upright, "full decode");
    // A full decode has an extent equal to its own size.
    EXPECT_EQ(upright->extentWidth(), upright->width());

    platform::ImagePtr thumbnail = source->thumbnail(200);
    ASSERT_TRUE(thumbnail);
    checkUpright(*thumbnail, "thumbnail");

    // The stored decode is not turned and still says how to turn it.
    platform::ImagePtr stored = source->decode();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->orientation(), c.orientation);
    EXPECT_EQ(stored->width(), kWidth);
    // Width 64 and the top-left colour still at the top left show that no turn was applied.
    EXPECT_TRUE(Near(colourAtCorner(*stored, TL), kTopLeft));
}

INSTANTIATE_TEST_SUITE_P(ExifValues, OrientationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Orientation" + std::to_string(info.param.orientation); });

TEST(OrientationOutOfRange, CountsAsUpright) {
    TemporaryFolder folder;
    // 0 and 9 lie outside 1 to 8, and 65535 is the largest value the 16-bit tag holds.
    for (int value : {0, 9, 65535}) {
        SCOPED_TRACE(value);
        const std::string path = folder.file("odd" + std::to_string(value) + ".jpg");
        WriteFile(path, EncodeJpeg(CornerImage(kWidth, kHeight, kBlock), 98));
        ASSERT_TRUE(SetExifOrientation(path, value));
        auto source = platform::ImageSource::create(path);
        ASSERT_TRUE(source);
        // properties() keeps the raw tag value, while orientation() falls back to 1.
        EXPECT_EQ(source->properties().orientation, value);
        EXPECT_EQ(source->orientation(), 1);
        platform::ImagePtr upright = source->decodeUpright();
        ASSERT_TRUE(upright);
        EXPECT_EQ(upright->width(), kWidth);
        EXPECT_TRUE(Near(colourAtCorner(*upright, TL), kTopLeft));
    }
}

TEST(OrientationAbsent, ReportsNoneAndDecodesAsStored) {
    TemporaryFolder folder;
    const std::string path = folder.file("plain.jpg");
    WriteFile(path, EncodeJpeg(CornerImage(kWidth, kHeight, kBlock), 98));
    auto source = platform::ImageSource::create(path);
    ASSERT_TRUE(source);
    // Without the tag the optional is empty, and decodeUpright keeps the stored layout, so the
    // top-right colour stays top right.
    EXPECT_FALSE(source->properties().orientation.has_value());
    platform::ImagePtr upright = source->decodeUpright();
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width(), kWidth);
    EXPECT_TRUE(Near(colourAtCorner(*upright, TR), kTopRight));
}

}  // namespace
