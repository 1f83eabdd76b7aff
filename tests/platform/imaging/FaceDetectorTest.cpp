// Face rectangles are in the image's extent coordinates with the origin at the
// lower left, whatever the stored orientation and the decoded resolution.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "TestImages.h"
#include "platform/imaging/FaceDetector.h"
#include "platform/imaging/ImageSource.h"

using namespace testimages;

namespace {

struct Point {
    double x, y;
};

// Face centres measured by eye on the packaged photographs, origin lower left.
constexpr Point kAstronautFace{224, 397};    // 512 x 512
constexpr Point kGraceHopperFace{263, 383};  // 512 x 600

platform::ImagePtr load(const std::string& path, platform::DecodeSize size = {}) {
    auto source = platform::ImageSource::create(path);
    return source ? source->decodeUpright(size) : nullptr;
}

void expectOneFaceAt(const std::vector<platform::FaceRect>& faces, Point centre, double tolerance) {
    ASSERT_EQ(faces.size(), 1u);
    const auto& face = faces[0];
    EXPECT_NEAR(face.x + face.width / 2, centre.x, tolerance);
    EXPECT_NEAR(face.y + face.height / 2, centre.y, tolerance);
    EXPECT_GT(face.width, tolerance);
}

class FaceDetectorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(detector.isValid()) << "cascade: " << detector.cascadePath(); }
    platform::FaceDetector detector;
    TemporaryFolder folder;
};

TEST_F(FaceDetectorTest, FindsTheFaceInThePackagedPhotographs) {
    struct Case {
        std::string path;
        Point centre;
    };
    for (const Case& c : {Case{AstronautPath(), kAstronautFace}, Case{GraceHopperPath(), kGraceHopperFace}}) {
        SCOPED_TRACE(c.path);
        platform::ImagePtr image = load(c.path);
        ASSERT_TRUE(image);
        expectOneFaceAt(detector.detectFaces(*image), c.centre, 25);
    }
}

TEST_F(FaceDetectorTest, FindsNoFaceInTheCat) {
    platform::ImagePtr image = load(ChelseaPath());
    ASSERT_TRUE(image);
    EXPECT_TRUE(detector.detectFaces(*image).empty());
}

// The photograph is stored turned, with the tag that turns it back.
struct StoredTurnedCase {
    int orientation;
    int rotateCode;  // how the upright photograph is turned for storing
    // The face centre in the stored picture (lower-left origin), from the
    // upright centre (lower-left origin) of an upright picture uw x uh.
    Point (*storedCentre)(Point upright, double uw, double uh);
};

const StoredTurnedCase kTurned[] = {
    // Tag 6 turns clockwise, so the file holds the picture turned counter-clockwise.
    {6, cv::ROTATE_90_COUNTERCLOCKWISE,
     [](Point p, double, double uh) {
         return Point{uh - p.y, p.x};
     }},
    {8, cv::ROTATE_90_CLOCKWISE,
     [](Point p, double uw, double) {
         return Point{p.y, uw - p.x};
     }},
    {3, cv::ROTATE_180,
     [](Point p, double uw, double uh) {
         return Point{uw - p.x, uh - p.y};
     }},
};

TEST_F(FaceDetectorTest, FindsTheFaceWhenThePhotographIsStoredTurned) {
    cv::Mat upright = cv::imread(GraceHopperPath(), cv::IMREAD_COLOR);
    ASSERT_FALSE(upright.empty());
    for (const auto& c : kTurned) {
        SCOPED_TRACE(c.orientation);
        cv::Mat stored, rgba;
        cv::rotate(upright, stored, c.rotateCode);
        cv::cvtColor(stored, rgba, cv::COLOR_BGR2RGBA);
        const std::string path = folder.file("turned" + std::to_string(c.orientation) + ".jpg");
        WriteFile(path,
                  EncodeJpeg(platform::Image(rgba.cols, rgba.rows, rgba.step, Bytes(rgba.datastart, rgba.dataend))));
        ASSERT_TRUE(SetExifOrientation(path, c.orientation));

        // Decoded upright: the face is where it is in the upright photograph.
        platform::ImagePtr image = load(path);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), upright.cols);
        expectOneFaceAt(detector.detectFaces(*image), kGraceHopperFace, 25);

        // Decoded as stored: searched upright, reported in stored coordinates.
        auto source = platform::ImageSource::create(path);
        platform::ImagePtr storedImage = source->decode();
        ASSERT_TRUE(storedImage);
        EXPECT_EQ(storedImage->orientation(), c.orientation);
        expectOneFaceAt(detector.detectFaces(*storedImage),
                        c.storedCentre(kGraceHopperFace, upright.cols, upright.rows), 25);
    }
}

TEST_F(FaceDetectorTest, ReportsInTheExtentOfAReducedDecode) {
    // Four times larger than the photograph, decoded at about half of that.
    cv::Mat photo = cv::imread(AstronautPath(), cv::IMREAD_COLOR), large, rgba;
    ASSERT_FALSE(photo.empty());
    cv::resize(photo, large, cv::Size(), 4, 4, cv::INTER_CUBIC);
    cv::cvtColor(large, rgba, cv::COLOR_BGR2RGBA);
    const std::string path = folder.file("large.jpg");
    WriteFile(path, EncodeJpeg(platform::Image(rgba.cols, rgba.rows, rgba.step, Bytes(rgba.datastart, rgba.dataend))));

    platform::ImagePtr image = load(path, {1024, 1024});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1024);
    EXPECT_EQ(image->extentWidth(), 2048);
    expectOneFaceAt(detector.detectFaces(*image), {kAstronautFace.x * 4, kAstronautFace.y * 4}, 100);
}

}  // namespace
