#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/animation/BasicAnimation.h"
#include "platform/animation/Layer.h"
#include "platform/animation/LayerRenderer.h"

using namespace platform;

namespace {

struct Rgb {
    double r, g, b;
};

Image makeImage(int width, int height, const std::function<std::array<std::uint8_t, 4>(int, int)>& pixel) {
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto p = pixel(x, y);
            std::copy(p.begin(), p.end(), rgba.begin() + (std::size_t(y) * width + x) * 4);
        }
    }
    return Image(width, height, std::size_t(width) * 4, std::move(rgba));
}

// A 4:2:0 frame owning its planes.
struct Frame {
    int width, height;
    std::vector<std::uint8_t> y, u, v;
    Frame(int w, int h) : width(w), height(h), y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size()) {}
    YuvFrame view() {
        YuvFrame f;
        f.width = width;
        f.height = height;
        f.planes[0] = y.data();
        f.planes[1] = u.data();
        f.planes[2] = v.data();
        f.strides[0] = width;
        f.strides[1] = f.strides[2] = width / 2;
        return f;
    }
    double luma(int col, int row) const { return y[std::size_t(row) * width + col]; }
    // BT.709 limited range back to 0-255 RGB.
    Rgb rgb(int col, int row) const {
        double yy = (y[std::size_t(row) * width + col] - 16) / 219.0;
        double cb = (u[std::size_t(row / 2) * (width / 2) + col / 2] - 128) / 224.0;
        double cr = (v[std::size_t(row / 2) * (width / 2) + col / 2] - 128) / 224.0;
        double r = yy + 1.5748 * cr, b = yy + 1.8556 * cb;
        double g = (yy - 0.2126 * r - 0.0722 * b) / 0.7152;
        return {r * 255, g * 255, b * 255};
    }
};

LayerPtr rootOfSize(int w, int h) {
    auto root = Layer::layer();
    root->setFrame({0, 0, double(w), double(h)});
    return root;
}

}  // namespace

// Layer y runs up from the bottom edge; image rows run down. A layer in the
// lower-left quarter lands in the bottom-left of the picture, with the
// image's own top row at its top.
TEST(LayerRenderer, LowerLeftOriginMapsToBottomRowsAndImagesStayUpright) {
    auto root = rootOfSize(64, 32);
    auto layer = Layer::layer();
    layer->setFrame({0, 0, 32, 16});
    // Top half red, bottom half blue.
    layer->setContents(makeImage(32, 16, [](int, int y) {
        return y < 8 ? std::array<std::uint8_t, 4>{255, 0, 0, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 255};
    }));
    root->addSublayer(layer);
    Frame frame(64, 32);
    LayerRenderer(root).render(0, frame.view());
    Rgb topOfLayer = frame.rgb(8, 18), bottomOfLayer = frame.rgb(8, 29), above = frame.rgb(8, 4),
        right = frame.rgb(48, 24);
    EXPECT_GT(topOfLayer.r, 240);
    EXPECT_LT(topOfLayer.b, 15);
    EXPECT_GT(bottomOfLayer.b, 240);
    EXPECT_LT(bottomOfLayer.r, 15);
    EXPECT_NEAR(frame.luma(8, 4), 16, 1) << "rows above the layer stay black";
    EXPECT_NEAR(above.r + above.g + above.b, 0, 3);
    EXPECT_NEAR(right.r + right.g + right.b, 0, 3);
}

TEST(LayerRenderer, ResizeAspectFitsAndCentresTheContents) {
    auto root = rootOfSize(64, 32);
    auto layer = Layer::layer();
    layer->setFrame({0, 0, 64, 32});
    layer->setContentsGravity(kGravityResizeAspect);
    // A square white picture: fitted to 32 x 32, centred, black bars left and right.
    layer->setContents(makeImage(100, 100, [](int, int) { return std::array<std::uint8_t, 4>{255, 255, 255, 255}; }));
    root->addSublayer(layer);
    Frame frame(64, 32);
    LayerRenderer(root).render(0, frame.view());
    for (int row : {0, 16, 31}) {
        EXPECT_NEAR(frame.luma(14, row), 16, 1);
        EXPECT_NEAR(frame.luma(17, row), 235, 1);
        EXPECT_NEAR(frame.luma(46, row), 235, 1);
        EXPECT_NEAR(frame.luma(49, row), 16, 1);
    }
}

TEST(LayerRenderer, OpacityAndAlphaBlendOverTheVideoFrame) {
    // Video: mid grey (Y 126); over it a white picture (Y 235).
    Frame input(16, 16);
    std::fill(input.y.begin(), input.y.end(), 126);
    std::fill(input.u.begin(), input.u.end(), 128);
    std::fill(input.v.begin(), input.v.end(), 128);
    ConstYuvFrame in;
    in.width = in.height = 16;
    in.planes[0] = input.y.data();
    in.planes[1] = input.u.data();
    in.planes[2] = input.v.data();
    in.strides[0] = 16;
    in.strides[1] = in.strides[2] = 8;
    struct Case {
        double opacity;
        std::uint8_t alpha;
        double coverage;  // of the white over the grey
    } cases[] = {{0.25, 255, 0.25}, {1.0, 128, 128 / 255.0}, {0.5, 128, 0.5 * 128 / 255.0}, {1.0, 0, 0.0}};
    for (const auto& c : cases) {
        auto root = rootOfSize(16, 16);
        auto video = Layer::layer();
        video->setFrame({0, 0, 16, 16});
        root->addSublayer(video);
        auto over = Layer::layer();
        over->setFrame({0, 0, 16, 16});
        over->setOpacity(c.opacity);
        std::uint8_t a = c.alpha;
        over->setContents(makeImage(4, 4, [a](int, int) { return std::array<std::uint8_t, 4>{255, 255, 255, a}; }));
        video->addSublayer(over);
        Frame frame(16, 16);
        LayerRenderer(root, video).render(0, frame.view(), &in);
        EXPECT_NEAR(frame.luma(8, 8), c.coverage * 235 + (1 - c.coverage) * 126, 1) << c.opacity << " " << int(a);
        EXPECT_NEAR(frame.u[4 * 8 + 4], 128, 1);
    }
}

// A picture whose only feature is a vertical edge, panned by a fraction of a
// pixel per frame: the edge must move by the same amount every frame (whole
// pixel rounding would show steps of 0 and 1 instead).
TEST(LayerRenderer, SlowPanMovesSteadilyAtSubPixelSteps) {
    const int w = 128, h = 32;
    auto root = rootOfSize(w, h);
    auto layer = Layer::layer();
    layer->setFrame({0, 0, double(w), double(h)});
    // Large picture shown at a quarter of its size, so the prefiltered levels are used too.
    layer->setContents(makeImage(4 * w, 4 * h, [&](int x, int) {
        std::uint8_t v = x < 2 * w ? 0 : 255;
        return std::array<std::uint8_t, 4>{v, v, v, 255};
    }));
    auto pan = BasicAnimation::animationWithKeyPath("position");
    pan->setAdditive(true);
    pan->setFromValue({0, 0});
    pan->setToValue({6, 0});
    pan->setDuration(2);
    layer->addAnimation(pan, "pan");
    root->addSublayer(layer);
    LayerRenderer renderer(root);
    std::vector<double> edge;
    for (int n = 0; n < 60; ++n) {
        Frame frame(w, h);
        renderer.render(n / 30.0, frame.view());
        // Edge position: where the brightness of row 16 crosses mid-grey,
        // measured as the total brightness (an integral, exact for any edge shape).
        double sum = 0;
        for (int x = 0; x < w; ++x) sum += (frame.luma(x, 16) - 16) / 219.0;
        edge.push_back(w - sum);
    }
    for (std::size_t i = 1; i < edge.size(); ++i) {
        EXPECT_NEAR(edge[i] - edge[i - 1], 0.1, 0.02) << "frame " << i;
    }
    double worst = 0;
    for (std::size_t i = 2; i < edge.size(); ++i)
        worst = std::max(worst, std::fabs(edge[i] - 2 * edge[i - 1] + edge[i - 2]));
    EXPECT_LT(worst, 0.02);
}

// One-pixel stripes drawn at a small fraction of their size must average to
// an even grey, frame after frame while zooming (sampling the full picture
// directly would alias into moving bands: shimmer).
TEST(LayerRenderer, LargePictureShownSmallDoesNotShimmer) {
    const int w = 64, h = 64;
    auto root = rootOfSize(w, h);
    auto layer = Layer::layer();
    layer->setFrame({0, 0, double(w), double(h)});
    layer->setContents(makeImage(1024, 1024, [](int x, int) {
        std::uint8_t v = (x % 2) ? 255 : 0;
        return std::array<std::uint8_t, 4>{v, v, v, 255};
    }));
    auto zoom = BasicAnimation::animationWithKeyPath("transform.scale");
    zoom->setFromValue({1});
    zoom->setToValue({1.5});
    zoom->setDuration(1);
    layer->addAnimation(zoom, "zoom");
    root->addSublayer(layer);
    LayerRenderer renderer(root);
    for (int n = 0; n < 30; n += 3) {
        Frame frame(w, h);
        renderer.render(n / 30.0, frame.view());
        double lo = 255, hi = 0;
        for (int y = 8; y < h - 8; ++y) {
            for (int x = 8; x < w - 8; ++x) {
                lo = std::min(lo, frame.luma(x, y));
                hi = std::max(hi, frame.luma(x, y));
            }
        }
        EXPECT_LT(hi - lo, 8) << "frame " << n;
        EXPECT_NEAR((hi + lo) / 2, 16 + 219 / 2.0, 6) << "frame " << n;
    }
}

namespace {

// The tasks (threads) running under a user, counted from /proc.
constexpr uid_t kNobody = 65534;

int tasksOfUser(uid_t user) {
    int count = 0;
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code inner;
        for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", inner)) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("Uid:", 0) != 0) continue;
                if (std::strtoul(line.c_str() + 4, nullptr, 10) == user) ++count;
                break;
            }
        }
    }
    return count;
}

}  // namespace

// A large picture's levels are made by several threads. Where only some of
// them can be made (the user's tasks are limited), the rows left are done on
// the calling thread and the picture comes out whole, instead of the threads
// already made ending the process as the failure unwinds past them.
TEST(LayerRenderer, PictureIsPreparedWholeWhenThreadsRunOut) {
    if (::geteuid() != 0 || std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "needs root (to run as a user whose tasks can be limited) and four cores";
    const auto prepareAsLimitedUser = [] {
        // This process and two threads more, and then no task for the user.
        const rlim_t tasks = rlim_t(tasksOfUser(kNobody)) + 3;
        const rlimit limit{tasks, tasks};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) std::_Exit(2);
        auto root = rootOfSize(64, 32);
        auto layer = Layer::layer();
        layer->setFrame({0, 0, 64, 32});
        layer->setContents(makeImage(2048, 1024, [](int, int) { return std::array<std::uint8_t, 4>{0, 255, 0, 255}; }));
        root->addSublayer(layer);
        Frame frame(64, 32);
        LayerRenderer(root).render(0, frame.view());
        const Rgb centre = frame.rgb(32, 16);
        std::_Exit(centre.g > 240 && centre.r < 15 && centre.b < 15 ? 0 : 1);
    };
    EXPECT_EXIT(prepareAsLimitedUser(), ::testing::ExitedWithCode(0), "");
}
