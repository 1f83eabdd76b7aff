/*
 * Checks platform::ImageSource against pictures the tests write themselves into a temporary
 * folder. Each test encodes a synthetic image, opens it with ImageSource::create, then compares
 * properties(), thumbnail(), decode() and decodeUpright() with sizes and corner colours known from
 * the synthetic picture. Parameterised suites run the same checks over each container format, over
 * a table of reduced decode requests and over a table of damaged or misleading files. The other
 * tests cover stored thumbnails, the memory held by reduced pictures, camera raw orientation and
 * the pixel limit.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "TestImages.h"
#include "platform/imaging/ImageSource.h"

using namespace testimages;
using platform::ImageFormat;
using platform::ImageSource;

namespace {

// --- thumbnails of every container ----------------------------------------------

struct FormatCase {
    // gtest builds the instance name from this field, so it must hold only letters, digits and
    // underscores.
    const char* name;
    const char* fileName;
    ImageFormat format;
    // Encodes the picture and writes it to the given path.
    std::function<void(const platform::Image&, const std::string&)> write;
};

// Through heif-enc (libheif-examples), with a stored thumbnail when asked.
void writeHeic(const platform::Image& image, const std::string& path, int thumbnailSize = 0) {
    // The PNG is written beside the target because heif-enc reads a picture file, not pixels; it
    // is left in the folder.
    const std::string png = path + ".png";
    WriteFile(png, EncodeWithOpenCV(image, "png"));
    // With a positive size, -t asks heif-enc to store a thumbnail of that size; 0 leaves the
    // option out.
    const std::string thumb = thumbnailSize > 0 ? " -t " + std::to_string(thumbnailSize) : "";
    // Output is discarded, so only the exit status shows whether encoding worked.
    const std::string command = "heif-enc -q 90" + thumb + " -o '" + path + "' '" + png + "' >/dev/null 2>&1";
    // An ASSERT in a void helper only returns from the helper, so the calling test goes on after
    // this failure is recorded.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The BMP OpenCV writes, with its rows reordered top to bottom and the height
// negated, as some writers store it.
Bytes topDownBmp(const platform::Image& image) {
    Bytes bmp = EncodeWithOpenCV(image, "bmp");
    // Reads a little-endian 32-bit header field; pixel data starts at the offset stored at 10, the
    // width is at 18 and the height at 22.
    auto le32 = [&](std::size_t at) { return bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | bmp[at + 3] << 24; };
    // Rows hold 3 bytes a pixel padded to a multiple of 4: width 400 gives 1200 bytes, width 401
    // gives (1203 + 3) / 4 * 4 = 1204.
    const std::size_t offset = le32(10), rowBytes = (le32(18) * 3 + 3) / 4 * 4;
    const int height = le32(22);
    Bytes flipped(bmp.begin(), bmp.begin() + static_cast<long>(offset));
    // The rows OpenCV writes run bottom to top; copying them from last to first puts the top row
    // first.
    for (int row = height - 1; row >= 0; --row) {
        auto start = bmp.begin() + static_cast<long>(offset + row * rowBytes);
        flipped.insert(flipped.end(), start, start + static_cast<long>(rowBytes));
    }
    // A negative height marks top-down row order; 600 becomes 0xFFFFFDA8, written back
    // little-endian.
    const std::uint32_t negative = static_cast<std::uint32_t>(-height);
    for (int i = 0; i < 4; ++i) flipped[22 + i] = static_cast<std::uint8_t>(negative >> (8 * i));
    return flipped;
}

// Covers each container; the two BMP cases share a file name because each test gets its own
// folder, and HEIC is expected to report the HEIF format.
const FormatCase kFormats[] = {
    {"JPEG", "photo.jpg", ImageFormat::JPEG, [](auto& i, auto& p) { WriteFile(p, EncodeJpeg(i)); }},
    {"PNG", "photo.png", ImageFormat::PNG, [](auto& i, auto& p) { WriteFile(p, EncodeWithOpenCV(i, "png")); }},
    {"TIFF", "photo.tif", ImageFormat::TIFF, [](auto& i, auto& p) { WriteFile(p, EncodeWithOpenCV(i, "tiff")); }},
    {"WebP", "photo.webp", ImageFormat::WebP, [](auto& i, auto& p) { WriteFile(p, EncodeWithOpenCV(i, "webp")); }},
    {"BMP", "photo.bmp", ImageFormat::BMP, [](auto& i, auto& p) { WriteFile(p, EncodeWithOpenCV(i, "bmp")); }},
    {"BMPTopDown", "photo.bmp", ImageFormat::BMP, [](auto& i, auto& p) { WriteFile(p, topDownBmp(i)); }},
    {"GIF", "photo.gif", ImageFormat::GIF, [](auto& i, auto& p) { WriteFile(p, EncodeGif(i)); }},
    {"HEIC", "photo.heic", ImageFormat::HEIF, [](auto& i, auto& p) { writeHeic(i, p); }},
};

class ThumbnailOfFormat : public ::testing::TestWithParam<FormatCase> {
protected:
    // Created for each parameter's run and removed after it.
    TemporaryFolder folder;
};

TEST_P(ThumbnailOfFormat, IsAtMost200OnTheLongEdgeWithTheRightProportionsAndColours) {
    const FormatCase& c = GetParam();
    const std::string path = folder.file(c.fileName);
    // Portrait, so a thumbnail that swaps sides shows.
    c.write(CornerImage(400, 600, 120), path);

    std::string error;
    auto source = ImageSource::create(path, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->properties().format, c.format);
    EXPECT_EQ(source->properties().pixelWidth, 400);
    EXPECT_EQ(source->properties().pixelHeight, 600);

    // The long side 600 goes to 200, a factor of 3, so the width is 400 / 3 = 133.3, and any width
    // within one of 133 passes.
    platform::ImagePtr thumbnail = source->thumbnail(200, &error);
    ASSERT_TRUE(thumbnail) << error;
    EXPECT_EQ(thumbnail->height(), 200);
    EXPECT_NEAR(thumbnail->width(), 133, 1);
    // Orientation 1 means the thumbnail comes back already upright.
    EXPECT_EQ(thumbnail->orientation(), 1);
    // Samples 5 pixels in from the corners. The 120-pixel blocks shrink to 40, so the samples stay
    // inside them, and tolerance 60 allows for lossy formats.
    EXPECT_TRUE(Near(ColourAt(*thumbnail, 5, 5), kTopLeft, 60));
    EXPECT_TRUE(Near(ColourAt(*thumbnail, thumbnail->width() - 6, thumbnail->height() - 6), kBottomRight, 60));

    // An empty request decodes at the full 400 x 600.
    platform::ImagePtr full = source->decodeUpright({}, &error);
    ASSERT_TRUE(full) << error;
    EXPECT_EQ(full->width(), 400);
    EXPECT_EQ(full->height(), 600);
}

INSTANTIATE_TEST_SUITE_P(Containers, ThumbnailOfFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Thumbnail, OfA24MegapixelJpegWithoutEmbeddedOneIsMadeFromTheImage) {
    TemporaryFolder folder;
    const std::string path = folder.file("large.jpg");
    WriteFile(path, EncodeJpeg(GradientImage(6000, 4000), 80));
    auto source = ImageSource::create(path);
    ASSERT_TRUE(source);
    // A freshly encoded JPEG carries no EXIF, so there is no stored thumbnail to use.
    EXPECT_FALSE(source->properties().hasEmbeddedThumbnail);
    platform::ImagePtr thumbnail = source->thumbnail(200);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), 200);
    // 6000 x 4000 scaled to 200 wide is 133.3 high, so either rounding is accepted.
    EXPECT_TRUE(thumbnail->height() == 133 || thumbnail->height() == 134) << thumbnail->height();
}

TEST(Thumbnail, SmallPicturesAreNotEnlarged) {
    TemporaryFolder folder;
    const std::string path = folder.file("small.png");
    WriteFile(path, EncodeWithOpenCV(SolidImage(50, 30, kTopLeft), "png"));
    auto source = ImageSource::create(path);
    ASSERT_TRUE(source);
    platform::ImagePtr thumbnail = source->thumbnail(200);
    ASSERT_TRUE(thumbnail);
    // The limit 200 exceeds both sides, so the 50 x 30 picture keeps its own size.
    EXPECT_EQ(thumbnail->width(), 50);
    EXPECT_EQ(thumbnail->height(), 30);
}

// A picture reduced from a full-size decode keeps only its own pixels: a
// thumbnail held by the image browser must not hold the whole decoded
// photograph (96 MB for 24 megapixels) with it. Measured as the bytes malloc
// hands out (from its heaps or mapped alone) while the result is held.
TEST(ReducedPicture, HoldsOnlyItsOwnPixels) {
    TemporaryFolder folder;
    const std::string path = folder.file("large.png");
    WriteFile(path, EncodeWithOpenCV(GradientImage(3000, 2000), "png"));
    auto source = ImageSource::create(path);
    ASSERT_TRUE(source);
    // 24,000,000 bytes of RGBA for the full picture. A reduction may keep less than a quarter of
    // it, 6,000,000; the 1000 x 667 decode needs about 2,668,000 bytes and the thumbnail about 200
    // x 133 x 4 = 106,400.
    const std::size_t fullSize = std::size_t{3000} * 2000 * 4;
    const std::vector<std::pair<const char*, std::function<platform::ImagePtr()>>> reductions = {
        {"thumbnail", [&] { return source->thumbnail(200); }},
        {"reduced decode",
         [&] {
             return source->decode({1000, 667});
         }},
    };
    for (const auto& [name, reduce] : reductions) {
        auto inUse = [] {
            // glibc's mallinfo2: uordblks counts bytes handed out from the heap arenas, hblkhd
            // those in blocks mapped on their own.
            const struct mallinfo2 info = mallinfo2();
            return info.uordblks + info.hblkhd;
        };
        // Measured just around the call, so buffers freed before reduce returns don't count; what
        // remains is what the result keeps alive.
        const std::size_t before = inUse();
        platform::ImagePtr reduced = reduce();
        ASSERT_TRUE(reduced) << name;
        const std::size_t after = inUse();
        // If memory in use fell during the call, held is 0 rather than a wrapped unsigned
        // difference.
        const std::size_t held = after - std::min(before, after);
        EXPECT_LT(held, fullSize / 4) << name << " holds " << held << " bytes for " << reduced->width() << " x "
                                      << reduced->height();
    }
}

// The stored thumbnail differs in colour and size from the main picture, so
// the one that was used shows.
TEST(Thumbnail, TheOneStoredInTheFileIsPreferredAndTurnedLikeTheImage) {
    TemporaryFolder folder;
    const std::string path = folder.file("camera.jpg");
    // The main picture is kBottomLeft everywhere and the stored one kTopLeft, so the centre colour
    // shows which was used.
    WriteFile(path, EncodeJpeg(SolidImage(800, 600, kBottomLeft)));
    ASSERT_TRUE(SetExifThumbnail(path, EncodeJpeg(SolidImage(160, 120, kTopLeft))));

    auto source = ImageSource::create(path);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->properties().hasEmbeddedThumbnail);
    platform::ImagePtr thumbnail = source->thumbnail(200);
    ASSERT_TRUE(thumbnail);
    // The stored 160 x 120 already fits within 200 and comes back at that size, not enlarged.
    EXPECT_EQ(thumbnail->width(), 160);
    EXPECT_EQ(thumbnail->height(), 120);
    EXPECT_TRUE(Near(ColourAt(*thumbnail, 80, 60), kTopLeft));

    // Orientation 6 swaps the sides: the stored thumbnail becomes 120 x 160, and scaling its long
    // side to 100 gives 75 x 100.
    ASSERT_TRUE(SetExifOrientation(path, 6));
    source = ImageSource::create(path);
    ASSERT_TRUE(source);
    thumbnail = source->thumbnail(100);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), 75);
    EXPECT_EQ(thumbnail->height(), 100);
    EXPECT_TRUE(Near(ColourAt(*thumbnail, 37, 50), kTopLeft));
}

TEST(Thumbnail, HeicWithStoredThumbnailUsesIt) {
    TemporaryFolder folder;
    const std::string heic = folder.file("thumbed.heic");
    // 640 x 480 with a stored 64-pixel thumbnail, which is 64 x 48; thumbnail(200) returns that
    // size rather than a reduction of the main picture.
    writeHeic(GradientImage(640, 480), heic, 64);
    auto source = ImageSource::create(heic);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->properties().hasEmbeddedThumbnail);
    platform::ImagePtr thumbnail = source->thumbnail(200);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width(), 64);
    EXPECT_EQ(thumbnail->height(), 48);
}

// LibRaw turns the picture by the raw file's own flip, so the properties
// report the upright size and no orientation left to apply.
TEST(CameraRaw, DecodesUprightAndMakesAThumbnailFromTheMosaic) {
    TemporaryFolder folder;
    const std::string path = folder.file("camera.dng");
    // 240 x 160 stored, with 60-pixel corner blocks and raw flip value 6, so the upright picture
    // is 160 x 240.
    WriteFile(path, EncodeDng(CornerImage(240, 160, 60), 6));
    std::string error;
    auto source = ImageSource::create(path, &error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->properties().format, ImageFormat::CameraRaw);
    EXPECT_EQ(source->properties().pixelWidth, 160);
    EXPECT_EQ(source->properties().pixelHeight, 240);
    // Reports 1 because the decoder has already applied the flip.
    EXPECT_EQ(source->orientation(), 1);

    // The red corner block (stored top left) is now at the top right; only the
    // dominant channel is checked, since the raw pipeline changes the colours.
    auto redDominates = [](Rgb c) { return c.r > c.g + 40 && c.r > c.b + 40; };
    platform::ImagePtr image = source->decodeUpright({}, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width(), 160);
    EXPECT_EQ(image->height(), 240);
    // (150, 10) lies in the top-right 60-pixel block of the 160-wide picture, and (10, 10) in the
    // top-left one.
    EXPECT_TRUE(redDominates(ColourAt(*image, 150, 10)));
    EXPECT_FALSE(redDominates(ColourAt(*image, 10, 10)));

    platform::ImagePtr thumbnail = source->thumbnail(100, &error);
    ASSERT_TRUE(thumbnail) << error;
    EXPECT_EQ(thumbnail->height(), 100);
    // 160 x 240 scaled to a long side of 100 is 66.7 wide.
    EXPECT_NEAR(thumbnail->width(), 67, 1);
    EXPECT_TRUE(redDominates(ColourAt(*thumbnail, thumbnail->width() - 5, 5)));
}

// --- reduced decode -----------------------------------------------------------

struct ReducedCase {
    const char* name;
    const char* extension;
    int width, height;
    // Bounding box. 0 x 0 asks for the full size, and the box's longer side is matched to the
    // picture's longer side.
    platform::DecodeSize request;
    int expectedWidth, expectedHeight;
};

const ReducedCase kReduced[] = {
    // 1920 x 1080 zoomed 3.1 times: fits 6000 x 4000 into 5952 x 3348.
    {"Jpeg24MegapixelForTheEngine", "jpg", 6000, 4000, {5952, 3348}, 5022, 3348},
    {"JpegPortraitUsesLongAndShortSides", "jpg", 3000, 4500, {1500, 1000}, 1000, 1500},
    {"JpegDctScaledThenExact", "jpg", 4000, 3000, {1000, 1000}, 1000, 750},
    {"PngResized", "png", 3000, 2000, {600, 400}, 600, 400},
    {"NeverEnlarged", "png", 300, 200, {5952, 3348}, 300, 200},
    {"ZeroAsksForFullSize", "jpg", 640, 480, {0, 0}, 640, 480},
};

class ReducedDecode : public ::testing::TestWithParam<ReducedCase> {};

TEST_P(ReducedDecode, DecodesNoLargerThanAskedAndKeepsTheOriginalExtent) {
    const ReducedCase& c = GetParam();
    TemporaryFolder folder;
    const std::string path = folder.file(std::string("picture.") + c.extension);
    // The corner blocks are a quarter of the shorter side, e.g. 1000 for 6000 x 4000, so they
    // survive any reduction in the table.
    const platform::Image picture = CornerImage(c.width, c.height, std::min(c.width, c.height) / 4);
    WriteFile(path, std::string(c.extension) == "jpg" ? EncodeJpeg(picture, 80) : EncodeWithOpenCV(picture, "png"));
    auto source = ImageSource::create(path);
    ASSERT_TRUE(source);
    std::string error;
    platform::ImagePtr image = source->decodeUpright(c.request, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->width(), c.expectedWidth);
    EXPECT_EQ(image->height(), c.expectedHeight);
    // The extent stays at the source size whatever size was decoded.
    EXPECT_EQ(image->extentWidth(), c.width);
    EXPECT_EQ(image->extentHeight(), c.height);
    // Samples 2 pixels in from the corners, with tolerance 60 for JPEG loss and resampling.
    EXPECT_TRUE(Near(ColourAt(*image, 2, 2), kTopLeft, 60));
    EXPECT_TRUE(Near(ColourAt(*image, image->width() - 3, image->height() - 3), kBottomRight, 60));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReducedDecode, ::testing::ValuesIn(kReduced),
                         [](const auto& info) { return std::string(info.param.name); });

// Lossless input, so the averages are exact: every output pixel is the mean of
// the input pixels it covers, also for rows already rewritten in the buffer.
TEST(ReducedDecodeAveraging, EveryOutputPixelIsTheMeanOfTheAreaItCovers) {
    const int width = 300, height = 200;
    const std::size_t stride = width * 4;
    Bytes pixels(stride * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[y * stride + x * 4];
            p[0] = x % 2 ? 0 : 255;  // one-pixel stripes
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = 7;
            p[3] = 255;
        }
    TemporaryFolder folder;
    const std::string path = folder.file("stripes.png");
    WriteFile(path, EncodeWithOpenCV(platform::Image(width, height, stride, std::move(pixels)), "png"));
    auto source = ImageSource::create(path);
    ASSERT_TRUE(source);
    // The height limits the scale: 200 to 50 is a factor of 4, so 300 becomes 75, and each output
    // pixel covers a 4 x 4 block.
    platform::ImagePtr image = source->decode({100, 50});
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), 75);
    ASSERT_EQ(image->height(), 50);
    // The exact means 127.5 and 4y + 1.5 must come out as 128 and 4y + 2, so averages round halves
    // up.
    for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x) {
            const Rgb c = ColourAt(*image, x, y);
            ASSERT_EQ(c.r, 128) << x << "," << y;        // 2 of 4 columns white: 127.5
            ASSERT_EQ(c.g, 4 * y + 2) << x << "," << y;  // mean of rows 4y..4y+3
            ASSERT_EQ(c.b, 7);
        }
}

TEST(ReducedDecodeOrientation, TurnedPictureSwapsItsExtent) {
    TemporaryFolder folder;
    const std::string path = folder.file("turned.jpg");
    // 4000 x 3000 turned by 6 is 3000 x 4000 upright; bounded by 1000 it becomes 750 x 1000, and
    // the extent swaps along with it.
    WriteFile(path, EncodeJpeg(CornerImage(4000, 3000, 500), 80));
    ASSERT_TRUE(SetExifOrientation(path, 6));
    auto source = ImageSource::create(path);
    ASSERT_TRUE(source);
    platform::ImagePtr image = source->decodeUpright({1000, 1000});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 750);
    EXPECT_EQ(image->height(), 1000);
    EXPECT_EQ(image->extentWidth(), 3000);
    EXPECT_EQ(image->extentHeight(), 4000);
    // The turn has been applied, so the result reports upright.
    EXPECT_EQ(image->orientation(), 1);
}

// --- untrusted input ------------------------------------------------------------

struct BadInputCase {
    const char* name;
    const char* fileName;
    // Called once per test, so each run gets fresh bytes.
    std::function<Bytes()> contents;
};

const BadInputCase kBadInputs[] = {
    {"JpegAnnouncing400Megapixels", "huge.jpg", [] { return JpegAnnouncing(20000, 20000); }},
    {"PngAnnouncing900Megapixels", "huge.png", [] { return PngAnnouncing(30000, 30000); }},
    {"EmptyFile", "empty.jpg", [] { return Bytes(); }},
    {"TextFile", "notes.jpg", [] { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }},
    {"TruncatedJpeg", "cut.jpg",
     [] {
         Bytes jpeg = EncodeJpeg(GradientImage(640, 480));
         // Cutting the file in half keeps the header, so create may succeed and the decode has to
         // fail instead.
         jpeg.resize(jpeg.size() / 2);
         return jpeg;
     }},
    {"TruncatedPng", "cut.png",
     [] {
         Bytes png = EncodeWithOpenCV(GradientImage(640, 480), "png");
         png.resize(png.size() / 2);
         return png;
     }},
    {"JpegMagicThenGarbage", "garbage.jpg",
     [] {
         Bytes data(4096);
         // Fills the file with a varying byte pattern, then puts the JPEG start marker in the
         // first three bytes so the file is taken for a JPEG.
         for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7919 % 251);
         data[0] = 0xFF, data[1] = 0xD8, data[2] = 0xFF;
         return data;
     }},
    {"GifWithoutImage", "bare.gif", [] { return Bytes{'G', 'I', 'F', '8', '9', 'a', 16, 0, 16, 0, 0, 0, 0, 0x3B}; }},
    {"HeicBrandOnly", "bare.heic",
     [] {
         return Bytes{0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c',
                      0, 0, 0, 0,  'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
     }},
    {"CameraRawNameOnText", "photo.cr2", [] { return Bytes{'n', 'o', 't', ' ', 'r', 'a', 'w'}; }},
};

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, FailsCleanlyWithAReason) {
    const BadInputCase& c = GetParam();
    TemporaryFolder folder;
    const std::string path = folder.file(c.fileName);
    WriteFile(path, c.contents());
    std::string error;
    auto source = ImageSource::create(path, &error);
    // create may accept a header; then decodeUpright and thumbnail must both fail and each must
    // leave a reason. The error is cleared before thumbnail, so the last check covers thumbnail's
    // reason when a source was made, and create's reason otherwise.
    if (source) {
        // The header may pass; then nothing can be decoded from it.
        error.clear();
        EXPECT_FALSE(source->decodeUpright({}, &error));
        EXPECT_FALSE(error.empty());
        error.clear();
        EXPECT_FALSE(source->thumbnail(200, &error));
    }
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PixelLimit, HugeHeadersAreRefusedBeforeDecoding) {
    TemporaryFolder folder;
    const std::string path = folder.file("huge.jpg");
    WriteFile(path, JpegAnnouncing(20000, 20000));
    std::string error;
    EXPECT_FALSE(ImageSource::create(path, &error));
    // The refusal happens in create itself, and its reason must contain this phrase.
    EXPECT_NE(error.find("beyond the limit"), std::string::npos) << error;
}

TEST(MissingFile, GivesNoSource) {
    std::string error;
    // A directory that does not exist, so opening the file fails before any format is detected.
    EXPECT_FALSE(ImageSource::create("/nonexistent/picture.jpg", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
