// The pan and zoom of one slide: where it aims, how far it moves, and what the
// rendered frames show.
#include <gtest/gtest.h>

#include <cmath>

#include <exiv2/exiv2.hpp>

#include "app/engine/ImageAnalyzer.h"
#include "app/engine/KenBurnsTestSupport.h"
#include "platform/animation/AnimationGroup.h"
#include "platform/animation/BasicAnimation.h"
#include "platform/animation/KeyframeAnimation.h"
#include "platform/animation/LayerRenderer.h"
#include "platform/imaging/ImageSource.h"

using namespace kbtest;
using platform::PointF;
using platform::RectF;

namespace {

// Read by astronautCanvas. When the file is absent, that helper records a failed expectation and
// leaves its canvas plain grey.
const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// The pixels do not matter, because each test that uses this replaces the face detector. Only the
// extent sets the fit: 4000 x 3000 in a 1920 x 1080 frame gives s = min(0.48, 0.36) = 0.36 and a
// left offset of (1920 - 1440) / 2 = 240.
platform::Image blankImage(double extentWidth, double extentHeight) {
    // 4 x 3 pixels at 4 bytes each gives a 16-byte stride and 48 bytes, all mid grey.
    return platform::Image(4, 3, 16, std::vector<std::uint8_t>(48, 128)).withExtent(extentWidth, extentHeight);
}

// What motionOf reads off a slide layer. On any structural mismatch it keeps its zero defaults.
struct Motion {
    PointF position, anchor, pathEnd;
    float zoom = 0;
    PointF c1, c2;  // the scale's timing curve
    double duration = 0;
};

// Expects the "KenBurns" group to hold the position path at index 0 and the scale at index 1. When
// a cast fails it returns early, so later expectations fail instead of dereferencing null.
Motion motionOf(const platform::Layer& layer) {
    Motion m;
    m.position = layer.position();
    m.anchor = layer.anchorPoint();
    auto group = std::dynamic_pointer_cast<const platform::AnimationGroup>(layer.animationForKey("KenBurns"));
    EXPECT_TRUE(group);
    if (!group) return m;
    EXPECT_EQ(group->animations().size(), 2u);
    EXPECT_FALSE(group->isRemovedOnCompletion());
    m.duration = group->duration();
    auto position = std::dynamic_pointer_cast<const platform::KeyframeAnimation>(group->animations().at(0));
    auto scale = std::dynamic_pointer_cast<const platform::BasicAnimation>(group->animations().at(1));
    EXPECT_TRUE(position && scale);
    if (!position || !scale) return m;
    EXPECT_EQ(position->keyPath(), "position");
    EXPECT_TRUE(position->isAdditive());
    EXPECT_FALSE(position->isRemovedOnCompletion());
    EXPECT_EQ(position->duration(), m.duration);
    // The path is additive, so its last point is the offset added to the layer position by the end
    // of the slide.
    m.pathEnd = position->path().currentPoint();
    EXPECT_EQ(scale->keyPath(), "transform");
    EXPECT_EQ(scale->valueFunction(), platform::kValueFunctionScale);
    EXPECT_TRUE(scale->isAdditive());
    EXPECT_EQ(scale->fromValue(), (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(scale->toValue().size(), 3u);
    // Kept as float so cases can compare exactly with float literals. Only x and z are checked to
    // match.
    m.zoom = static_cast<float>(scale->toValue().at(0));
    EXPECT_EQ(scale->toValue().at(0), scale->toValue().at(2));
    EXPECT_EQ(scale->duration(), m.duration);
    // With no timing function, c1 and c2 both stay (0, 0).
    if (scale->timingFunction()) {
        m.c1 = scale->timingFunction()->controlPoint1();
        m.c2 = scale->timingFunction()->controlPoint2();
    }
    return m;
}

// The eased progress of the standard ease-in curve, solved independently of the renderer.
double easeIn(double t) {
    // One coordinate of a cubic Bezier whose ends are fixed at 0 and 1, with inner control values
    // p1 and p2.
    auto bez = [](double u, double p1, double p2) {
        return 3 * u * (1 - u) * (1 - u) * p1 + 3 * u * u * (1 - u) * p2 + u * u * u;
    };
    double lo = 0, hi = 1;
    for (int i = 0; i < 100; ++i) {
        double mid = (lo + hi) / 2;
        (bez(mid, 0.42, 1.0) < t ? lo : hi) = mid;
    }
    return bez((lo + hi) / 2, 0.0, 1.0);
}

class KenBurnsMotion : public ::testing::Test {
protected:
    // The engine reads the settings when it is made: after the test's own are in place.
    void SetUp() override {
        useSettings(true, true);
        engine = KenBurns::create();
    }
    std::shared_ptr<KenBurns> engine;
};

}  // namespace

TEST_F(KenBurnsMotion, FacesAreCentredAndEnlargedUpToOnePicturePixelPerFramePixel) {
    struct Case {
        const char* name;
        double width, height;
        RectF face;
        PointF position;
        float zoom;
        const char* line;
    };
    // Small photo: s = min(2.4, 1.8) = 1.8, and the face centre (150, 150) maps to (150·1.8 + 240,
    // 270) = (510, 270). Two faces: the centre is (1900.5, 1750). The width factor 1920 / 1080 ≈
    // 1.78 is below both the height factor 2 and the cap 1 / 0.36.
    const Case cases[] = {
        // s = 0.36, offset (240, 0): the face centre is the frame centre; the face
        // factor 7.5 is capped at one picture pixel per frame pixel.
        {"large photo",
         4000,
         3000,
         RectF(1800, 1300, 400, 400),
         {960, 540},
         1.0f / static_cast<float>(0.36),
         "Detected face(s) at (1800.0, 1300.0, 400.0, 400.0)"},
        // s = 1.8 is above 1, so the cap 1 / s is below 1: the slide zooms out.
        {"small photo",
         800,
         600,
         RectF(100, 100, 100, 100),
         {510, 270},
         1.0f / static_cast<float>(1.8),
         "Detected face(s) at (100.0, 100.0, 100.0, 100.0)"},
        // Two faces far apart: their union (as the detector gives it) fills the frame's width.
        {"two faces",
         4000,
         3000,
         RectF(400.5, 1000, 3000, 1500),
         {240 + 1900.5 * 0.36, 1750 * 0.36},
         static_cast<float>(1920 / (3000 * 0.36)),
         "Detected face(s) at (400.5, 1000.0, 3000.0, 1500.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The detector ignores the image and returns this case's rectangle.
        engine->faceRegionDetector = [&](const platform::Image&) { return std::optional<RectF>(c.face); };
        testing::internal::CaptureStdout();
        auto layer = engine->makeImageLayer(std::make_shared<platform::Image>(blankImage(c.width, c.height)), 8.0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string(c.line) + "\n");
        const Motion m = motionOf(*layer);
        EXPECT_DOUBLE_EQ(m.position.x, c.position.x);
        EXPECT_DOUBLE_EQ(m.position.y, c.position.y);
        // The anchor is the position as a fraction of the frame, so moving both keeps the frame in
        // place.
        EXPECT_DOUBLE_EQ(m.anchor.x, c.position.x / 1920);
        EXPECT_DOUBLE_EQ(m.anchor.y, c.position.y / 1080);
        EXPECT_EQ(layer->frame(), RectF(0, 0, 1920, 1080)) << "the frame stays where it was";
        // The path carries the face point to the frame centre. For the small photo that is 960 -
        // 510 = 450 to the right.
        EXPECT_NEAR(m.pathEnd.x, 960 - c.position.x, 1e-9);
        EXPECT_NEAR(m.pathEnd.y, 540 - c.position.y, 1e-9);
        EXPECT_EQ(m.zoom, c.zoom);
        EXPECT_EQ(m.c1, (PointF{0.42, 0})) << "ease-in";
        EXPECT_EQ(m.c2, (PointF{1, 1}));
        EXPECT_EQ(m.duration, 8.0);
    }
}

TEST_F(KenBurnsMotion, RandomMotionUsesTheDrawsExactlyWithSignedOffsets) {
    struct Case {
        std::vector<std::uint32_t> draws;  // x magnitude, x sign, y magnitude, y sign, zoom
        PointF end;
        float zoom;
    };
    // Sign draw 1 gives a positive offset and 0 a negative one. The zoom is u · 2^-31 · 2 + 1.1,
    // so 0 gives 1.1 and 2^30 gives 2.1.
    const Case cases[] = {
        {{10, 1, 20, 0, 0}, {10, -20}, 1.1f},
        {{323, 0, 323, 1, 2147483647u}, {-323, 323}, 3.1f},  // 2^31 - 1 rounds to 2^31 in single precision
        {{0, 0, 0, 0, 1u << 30}, {0, 0}, 2.1f},
        {{7, 0, 5, 0, 123456789}, {-7, -5}, static_cast<float>(123456789) * 0x1p-31f * 2.0f + 1.1f},
    };
    // With zoomOnFaces set, the detector runs once per slide but finds nothing, so the random
    // motion is used either way.
    for (bool zoomOnFaces : {false, true}) {
        engine->settings.zoomOnFaces = zoomOnFaces;
        int detectorCalls = 0;
        engine->faceRegionDetector = [&](const platform::Image&) {
            ++detectorCalls;
            return std::optional<RectF>();
        };
        for (const Case& c : cases) {
            ScriptedDraws draws;
            draws.values->assign(c.draws.begin(), c.draws.end());
            engine->randomUniform = draws.source();
            testing::internal::CaptureStdout();
            auto layer = engine->makeImageLayer(std::make_shared<platform::Image>(blankImage(4000, 3000)), 6.0);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing is printed without faces";
            const Motion m = motionOf(*layer);
            // The engine asks for draws below 324, 2, 324, 2 and 2^31, so offsets run from -323 to
            // 323.
            EXPECT_EQ(*draws.bounds, (std::vector<std::uint32_t>{324, 2, 324, 2, 2147483648u}));
            EXPECT_EQ(m.pathEnd, c.end);
            EXPECT_EQ(m.zoom, c.zoom);
            EXPECT_EQ(m.position, (PointF{960, 540})) << "position untouched";
            EXPECT_EQ(m.anchor, (PointF{0.5, 0.5})) << "anchor untouched";
            EXPECT_EQ(m.c1, (PointF{0, 0})) << "linear";
            EXPECT_EQ(m.c2, (PointF{1, 1}));
        }
        EXPECT_EQ(detectorCalls, zoomOnFaces ? 4 : 0);
    }
}

namespace {

// A 4000 x 3000 photo, dark, with three coloured dots; positions in the
// picture's extent (origin lower left).
struct Dot {
    // Dot centres are in y-up picture coordinates, colours in OpenCV's BGR order.
    const char* name;
    PointF centre;
    cv::Scalar bgr;
};
const Dot kDots[] = {
    {"red", {1200, 2100}, {0, 0, 255}}, {"green", {2800, 900}, {0, 255, 0}}, {"blue", {2000, 1500}, {255, 0, 0}}};

platform::ImagePtr dotsPicture() {
    // A background of 20 per channel gives the centroid weights no positive value.
    cv::Mat bgr(3000, 4000, CV_8UC3, cv::Scalar(20, 20, 20));
    for (const Dot& d : kDots)
        cv::circle(bgr, cv::Point(static_cast<int>(d.centre.x), static_cast<int>(3000 - d.centre.y)), 60, d.bgr,
                   cv::FILLED, cv::LINE_AA);
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    // The stride is rgba.step, that is 4000 · 4 bytes.
    return std::make_shared<platform::Image>(rgba.cols, rgba.rows, rgba.step,
                                             std::vector<std::uint8_t>(rgba.data, rgba.data + rgba.total() * 4));
}

// YUV 4:2:0 buffers. Each chroma plane is a quarter of the luma plane, so width and height should
// be even.
struct Frame {
    int width, height;
    std::vector<std::uint8_t> y, u, v;
    Frame(int w, int h) : width(w), height(h), y(w * h), u(w * h / 4), v(w * h / 4) {}
    platform::YuvFrame target() {
        platform::YuvFrame f;
        f.width = width;
        f.height = height;
        f.planes[0] = y.data();
        f.planes[1] = u.data();
        f.planes[2] = v.data();
        f.strides[0] = width;
        f.strides[1] = f.strides[2] = width / 2;
        return f;
    }
    // BT.709 limited range back to RGB.
    void rgb(int x, int yy, double out[3]) const {
        const double Y = 1.164 * (y[yy * width + x] - 16);
        // One chroma sample serves each 2 x 2 block of luma.
        const double U = u[(yy / 2) * (width / 2) + x / 2] - 128.0, V = v[(yy / 2) * (width / 2) + x / 2] - 128.0;
        out[0] = Y + 1.793 * V;
        out[1] = Y - 0.213 * U - 0.533 * V;
        out[2] = Y + 2.112 * U;
    }
    // The centroid of the dot's colour, in layer coordinates (y up), or none.
    std::optional<PointF> centroid(int channel) const {
        double sx = 0, sy = 0, sw = 0;
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i) {
                double c[3];
                rgb(i, j, c);
                const double others = std::max(c[(channel + 1) % 3], c[(channel + 2) % 3]);
                const double w = c[channel] - others - 60;
                if (w <= 0) continue;
                sx += w * (i + 0.5);
                sy += w * (j + 0.5);
                sw += w;
            }
        if (sw == 0) return std::nullopt;
        return PointF{sx / sw, height - sy / sw};
    }
};

// Renders the slide's layer tree as the clip export does: the image layer in
// the video layer in the parent.
struct SlideTree {
    // The image layer is made in the constructor, after the parent and video layers have been
    // framed.
    platform::LayerPtr parent = platform::Layer::layer(), video = platform::Layer::layer(), image;
    std::unique_ptr<platform::LayerRenderer> renderer;
    // makeImageLayer may print a detection line, so callers capture stdout around this.
    SlideTree(KenBurns& engine, const platform::ImagePtr& picture, double duration) {
        parent->setFrame(RectF(0, 0, engine.videoFrameSize.width, engine.videoFrameSize.height));
        video->setFrame(parent->frame());
        parent->addSublayer(video);
        image = engine.makeImageLayer(picture, duration);
        video->addSublayer(image);
        renderer = std::make_unique<platform::LayerRenderer>(parent, video);
    }
    Frame render(double time, int width, int height) const {
        Frame frame(width, height);
        platform::YuvFrame target = frame.target();
        renderer->render(time, target);
        return frame;
    }
};

}  // namespace

TEST_F(KenBurnsMotion, RenderedFramesFollowTheFitScaleAndOffset) {
    const auto picture = dotsPicture();
    // s = min(1920 / 4000, 1080 / 3000) = 0.36, and ox = (1920 - 4000 · 0.36) / 2 = 240.
    const double s = 0.36, ox = 240, oy = 0, d = 8.0;
    struct Case {
        const char* name;
        std::optional<RectF> face;  // else random: +100, -60, zoom 2.1
        bool easeIn;
        PointF anchor;  // layer point the zoom is about
        PointF pathEnd;
        double zoom;
    };
    // A face on the red dot: its centre in the layer is (1200 s + 240, 2100 s).
    const PointF redInLayer{1200 * s + ox, 2100 * s + oy};
    const Case cases[] = {
        {"random, linear", std::nullopt, false, {960, 540}, {100, -60}, 2.1},
        {"face, ease-in",
         RectF(1140, 2040, 120, 120),
         true,
         redInLayer,
         {960 - redInLayer.x, 540 - redInLayer.y},
         std::min(1.0f / static_cast<float>(s), static_cast<float>(1080 / (120 * s)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDraws draws;
        // +100, -60 and zoom 2.1 for the random case. The face case uses the same draws but takes
        // its motion from the face.
        draws.values->assign({100, 1, 60, 0, 1u << 30});
        engine->randomUniform = draws.source();
        engine->faceRegionDetector = [&](const platform::Image&) { return c.face; };
        testing::internal::CaptureStdout();
        SlideTree tree(*engine, picture, d);
        testing::internal::GetCapturedStdout();
        // At 30 frames per second these are t = 0, 4 and about 7.97 s.
        for (int n : {0, 120, 239}) {
            const double t = n / 30.0;
            // Only the scale is eased. The path's progress stays linear in both cases.
            const double linear = t / d, eased = c.easeIn ? easeIn(linear) : linear;
            const double k = 1 + (c.zoom - 1) * eased;
            const Frame frame = tree.render(t, 1920, 1080);
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(testing::Message() << kDots[i].name << " at frame " << n);
                const PointF p{kDots[i].centre.x * s + ox, kDots[i].centre.y * s + oy};
                // The dot's fitted point is scaled by k about the anchor, then shifted by the
                // fraction of the path covered so far.
                const PointF expected{c.anchor.x + k * (p.x - c.anchor.x) + c.pathEnd.x * linear,
                                      c.anchor.y + k * (p.y - c.anchor.y) + c.pathEnd.y * linear};
                const auto found = frame.centroid(i == 0 ? 0 : i == 1 ? 1 : 2);
                // A dot near or past an edge is clipped, which would pull its centroid inward.
                if (expected.x < 30 || expected.x > 1890 || expected.y < 30 || expected.y > 1050)
                    continue;  // left the frame
                ASSERT_TRUE(found);
                EXPECT_NEAR(found->x, expected.x, 1.0);
                EXPECT_NEAR(found->y, expected.y, 1.0);
            }
        }
    }
}

TEST_F(KenBurnsMotion, SlowPanMovesSteadilyWithoutWholePixelSteps) {
    // 30 px in 8 s is an eighth of a pixel per frame: rounding to whole pixels
    // would show as steps of one pixel every eighth frame.
    engine->videoFrameSize = {960, 540};
    ScriptedDraws draws;
    // +30 px in x, no y offset, zoom 1.1.
    draws.values->assign({30, 1, 0, 0, 0});
    engine->randomUniform = draws.source();
    engine->faceRegionDetector = [](const platform::Image&) { return std::optional<RectF>(); };
    SlideTree tree(*engine, dotsPicture(), 8.0);
    std::vector<double> xs;
    // Blue dot columns over the first two seconds.
    for (int n = 0; n < 60; ++n) xs.push_back(tree.render(n / 30.0, 960, 540).centroid(2)->x);
    double sumSecond = 0, maxSecond = 0;
    for (std::size_t n = 1; n + 1 < xs.size(); ++n) {
        EXPECT_GT(xs[n + 1], xs[n]) << "frame " << n;
        // A steady pan gives a second difference near 0. A whole-pixel step would show as a spike
        // near 1 px.
        const double second = std::abs(xs[n + 1] - 2 * xs[n] + xs[n - 1]);
        sumSecond += second;
        maxSecond = std::max(maxSecond, second);
    }
    EXPECT_LT(sumSecond / (xs.size() - 2), 0.02) << "mean absolute second difference, px/frame^2";
    EXPECT_LT(maxSecond, 0.1);
}

namespace {

// The astronaut photo, three times enlarged, pasted on a large grey canvas at (left, top).
cv::Mat astronautCanvas(int left, int top) {
    // The enlarged photo is 1536 px square, so both placements used here fit inside the 3600 x
    // 2400 canvas.
    cv::Mat canvas(2400, 3600, CV_8UC3, cv::Scalar(110, 110, 110));
    cv::Mat astronaut = cv::imread(kAstronaut, cv::IMREAD_COLOR);
    EXPECT_FALSE(astronaut.empty()) << "needs python3-skimage";
    if (!astronaut.empty()) {
        cv::Mat big;
        cv::resize(astronaut, big, cv::Size(), 3.0, 3.0, cv::INTER_CUBIC);
        big.copyTo(canvas(cv::Rect(left, top, big.cols, big.rows)));
    }
    return canvas;
}

// In the 512 x 512 astronaut photo the face lies within columns 150..300 and
// rows 40..230 (three times that on the canvas).
bool onAstronautFace(PointF centre, int left, int top, double canvasHeight) {
    // Converts the y-up picture point to a row counted from the canvas top, relative to the pasted
    // photo. The bounds are three times the face's columns and rows.
    const double column = centre.x - left, row = canvasHeight - centre.y - top;
    return column > 450 && column < 900 && row > 120 && row < 690;
}

}  // namespace

TEST_F(KenBurnsMotion, RealDetectorAimsAtTheAstronautsFace) {
    const int left = 1800, top = 300;
    ScratchDirectory dir;
    writeImage(dir.file("astronaut.jpg"), astronautCanvas(left, top));
    auto file = std::make_shared<ImageFile>(dir.file("astronaut.jpg"));
    file->loadFullImage();
    ASSERT_TRUE(file->fullImage());

    testing::internal::CaptureStdout();
    auto layer = engine->makeImageLayer(file->fullImage(), 8.0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The rectangle depends on the detector, so only the prefix is checked.
    ASSERT_EQ(out.rfind("Detected face(s) at (", 0), 0u) << out;

    // The layer point that the motion brings to the frame centre is the faces'
    // centre; mapped back into the picture it lies on the face.
    const Motion m = motionOf(*layer);
    // s = min(0.533, 0.45) = 0.45, and ox = (1920 - 1620) / 2 = 150, with no vertical offset.
    const double s = std::min(1920 / 3600.0, 1080 / 2400.0), ox = (1920 - 3600 * s) / 2;
    // Inverts the fit. The layer position is the face centre, because anchor and position were
    // moved there together.
    const PointF faceInPicture{(m.position.x - ox) / s, m.position.y / s};
    EXPECT_TRUE(onAstronautFace(faceInPicture, left, top, 2400)) << faceInPicture.x << ", " << faceInPicture.y;
    // Just before the end, the additive path has taken the face point to the frame centre.
    const platform::LayerPresentation end = layer->presentationAt(8.0 - 1e-9);
    EXPECT_NEAR(end.position.x, 960, 1e-6);
    EXPECT_NEAR(end.position.y, 540, 1e-6);
    EXPECT_GT(m.zoom, 1.0f);
}

TEST_F(KenBurnsMotion, FaceIsFoundInAPhotoStoredTurned) {
    // The camera was held on its side: the stored pixels are turned a quarter
    // to the left and EXIF orientation 6 says to turn them back.
    const int left = 400, top = 600;
    ScratchDirectory dir;
    cv::Mat stored;
    // The stored pixels are 2400 wide, so a 3600-wide extent shows the orientation was applied.
    cv::rotate(astronautCanvas(left, top), stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    const std::string path = dir.file("turned.jpg");
    writeImage(path, stored);
    {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        image->exifData()["Exif.Image.Orientation"] = static_cast<std::uint16_t>(6);
        image->writeMetadata();
    }
    auto file = std::make_shared<ImageFile>(path);
    file->loadFullImage();
    ASSERT_TRUE(file->fullImage());
    EXPECT_EQ(file->fullImage()->extentWidth(), 3600) << "upright";

    const auto region = ImageAnalyzer().detectFaceRegion(*file->fullImage());
    ASSERT_TRUE(region) << "the face of a turned photo is found";
    // The region's centre, in y-up coordinates of the upright picture.
    EXPECT_TRUE(onAstronautFace({region->origin.x + region->size.width / 2, region->origin.y + region->size.height / 2},
                                left, top, 2400));
}
