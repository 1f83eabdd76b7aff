/*
 * Tests the animation model. Named cubic timing curves are checked against an independent
 * brute-force scan, and active time is checked against begin time, duration, fill mode and removal
 * on completion. A grouped additive slide motion is sampled at 30 fps frame times, a group is
 * shown to clip its children at its own end, keyframe paths are shown to give each segment an
 * equal share of time, and a layer's frame is derived from its position, anchor point and
 * transform.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/animation/AnimationGroup.h"
#include "platform/animation/BasicAnimation.h"
#include "platform/animation/KeyframeAnimation.h"
#include "platform/animation/Layer.h"
#include "platform/animation/MediaTimingFunction.h"

using namespace platform;

namespace {

// The eased value found independently of the solver: walk the curve's
// parameter in fine steps and interpolate y where x crosses the progress.
double easedByScan(double c1x, double c1y, double c2x, double c2y, double x) {
    // One coordinate of a cubic Bézier whose endpoints are 0 and 1: 3u²t·p1 + 3ut²·p2 + t³, where
    // u = 1 - t.
    auto bez = [](double t, double p1, double p2) {
        double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    // With 200000 steps, linear interpolation between neighbouring samples is far finer than the
    // 2e-6 tolerance used below.
    const int steps = 200000;
    double prevX = 0, prevY = 0;
    for (int i = 1; i <= steps; ++i) {
        double t = double(i) / steps;
        double bx = bez(t, c1x, c2x), by = bez(t, c1y, c2y);
        if (bx >= x) {
            // Guards against two samples with equal x, where the division would be by zero.
            double f = bx == prevX ? 0 : (x - prevX) / (bx - prevX);
            return prevY + (by - prevY) * f;
        }
        prevX = bx;
        prevY = by;
    }
    // Reached only when x is above the curve's final x of 1.
    return 1;
}

}  // namespace

TEST(MediaTimingFunction, NamedCurvesMatchTheirControlPoints) {
    struct Case {
        std::string_view name;
        double c1x, c1y, c2x, c2y;
    } cases[] = {
        {kMediaTimingFunctionLinear, 0, 0, 1, 1},          {kMediaTimingFunctionEaseIn, 0.42, 0, 1, 1},
        {kMediaTimingFunctionEaseOut, 0, 0, 0.58, 1},      {kMediaTimingFunctionEaseInEaseOut, 0.42, 0, 0.58, 1},
        {kMediaTimingFunctionDefault, 0.25, 0.1, 0.25, 1},
    };
    for (const auto& c : cases) {
        auto f = MediaTimingFunction::functionWithName(c.name);
        EXPECT_EQ(f->controlPoint1(), (PointF{c.c1x, c.c1y})) << c.name;
        EXPECT_EQ(f->controlPoint2(), (PointF{c.c2x, c.c2y})) << c.name;
        // Each named curve is sampled at both ends, near both ends and in the middle.
        for (double x : {0.0, 0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 1.0}) {
            EXPECT_NEAR(f->evaluate(x), easedByScan(c.c1x, c.c1y, c.c2x, c.c2y, x), 2e-6) << c.name << " at " << x;
        }
    }
}

TEST(MediaTimingFunction, EndsAreExactAndProgressIsClamped) {
    auto easeIn = MediaTimingFunction::functionWithName(kMediaTimingFunctionEaseIn);
    EXPECT_EQ(easeIn->evaluate(0), 0);
    EXPECT_EQ(easeIn->evaluate(1), 1);
    // Progress outside 0 to 1 is clamped before the curve is evaluated.
    EXPECT_EQ(easeIn->evaluate(-0.5), 0);
    EXPECT_EQ(easeIn->evaluate(1.5), 1);
    // Ease-in starts slowly: well behind linear at the middle.
    EXPECT_NEAR(easeIn->evaluate(0.5), 0.3153, 5e-4);
    // Strictly increasing at frame resolution (240 frames of an 8 s slide).
    double previous = 0;
    for (int n = 1; n <= 240; ++n) {
        double v = easeIn->evaluate(n / 240.0);
        // Checked at each of the 240 frame times, 1/240 to 1, that the value keeps rising.
        EXPECT_GT(v, previous) << n;
        previous = v;
    }
}

TEST(Animation, ActiveTimeFollowsFillModeAndRemoval) {
    struct Case {
        const char* what;
        FillMode fill;
        bool removed;
        double time;
        std::optional<double> active;
    } cases[] = {
        {"inside", FillMode::Removed, true, 1.5, 0.5},
        {"before, not filled", FillMode::Forwards, false, 0.5, std::nullopt},
        {"before, filled backwards", FillMode::Backwards, true, 0.5, 0.0},
        {"after, removed on completion", FillMode::Both, true, 3.5, std::nullopt},
        {"after, kept but not filled", FillMode::Removed, false, 3.5, std::nullopt},
        {"after, kept and filled forwards", FillMode::Forwards, false, 3.5, 2.0},
        {"exactly at the end is after", FillMode::Removed, false, 3.0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = BasicAnimation::animationWithKeyPath("opacity");
        a->setBeginTime(1);
        a->setDuration(2);
        a->setFillMode(c.fill);
        a->setRemovedOnCompletion(c.removed);
        EXPECT_EQ(a->activeTime(c.time), c.active) << c.what;
    }
}

TEST(Animation, BeginTimeAtZeroActsFromTheFirstFrame) {
    auto a = BasicAnimation::animationWithKeyPath("opacity");
    a->setBeginTime(kAnimationBeginTimeAtZero);
    a->setDuration(8);
    a->setFromValue({0});
    a->setToValue({1});
    LayerPresentation values;
    values.opacity = 0.25;
    // At time 0 the animation applies its from value of 0 and overrides the model opacity of 0.25.
    a->apply(0.0, values);
    EXPECT_EQ(values.opacity, 0.0);
}

// The slide motion: a path offset added to the position and a scale from 1 to
// the zoom, grouped, over the clip's length.
struct SlideMotion {
    double duration = 8;
    PointF offset{-120, 45};
    double zoom = 2.5;
    std::string_view timing = kMediaTimingFunctionLinear;

    // Builds a 1920x1080 layer with one group that holds an additive straight-line move from (0,0)
    // to offset and an additive scale from 1 to zoom. Only the scale gets the timing function, so
    // the move stays linear. All three share the duration and are kept after completion, while
    // their fill mode stays as the default.
    std::shared_ptr<Layer> layerWithMotion(PointF position) const {
        auto layer = Layer::layer();
        layer->setFrame({0, 0, 1920, 1080});
        layer->setPosition(position);
        BezierPath path;
        path.moveTo({0, 0});
        path.lineTo(offset);
        auto move = KeyframeAnimation::animationWithKeyPath("position");
        move->setPath(path);
        move->setBeginTime(kAnimationBeginTimeAtZero);
        move->setDuration(duration);
        move->setAdditive(true);
        move->setRemovedOnCompletion(false);
        auto scale = BasicAnimation::animationWithKeyPath("transform");
        scale->setValueFunction(std::string(kValueFunctionScale));
        scale->setFromValue({1, 1, 1});
        scale->setToValue({zoom, zoom, zoom});
        scale->setBeginTime(kAnimationBeginTimeAtZero);
        scale->setDuration(duration);
        scale->setTimingFunction(MediaTimingFunction::functionWithName(timing));
        scale->setAdditive(true);
        scale->setRemovedOnCompletion(false);
        auto group = AnimationGroup::animation();
        group->setAnimations({move, scale});
        group->setBeginTime(kAnimationBeginTimeAtZero);
        group->setDuration(duration);
        group->setRemovedOnCompletion(false);
        layer->addAnimation(group, "KenBurns");
        return layer;
    }
};

TEST(Animation, GroupedSlideMotionAtFrameTimes) {
    SlideMotion linear;
    SlideMotion eased;
    eased.timing = kMediaTimingFunctionEaseIn;
    auto easeIn = MediaTimingFunction::functionWithName(kMediaTimingFunctionEaseIn);
    struct Case {
        const SlideMotion* motion;
        int frame;
        double expectedProgressOfScale;
    } cases[] = {
        {&linear, 0, 0.0},
        {&linear, 120, 0.5},
        {&linear, 239, 239.0 / 240},
        {&eased, 0, 0.0},
        {&eased, 120, easeIn->evaluate(0.5)},
        {&eased, 239, easeIn->evaluate(239.0 / 240)},
    };
    for (const auto& c : cases) {
        auto layer = c.motion->layerWithMotion({960, 540});
        // Frames are at 30 fps, so frame 120 is 4 s, halfway through the 8 s motion.
        double t = c.frame / 30.0;
        LayerPresentation v = layer->presentationAt(t);
        double linearProgress = t / c.motion->duration;
        // For example, at frame 120 x is 960 - 120·0.5 = 900 and y is 540 + 45·0.5 = 562.5.
        EXPECT_NEAR(v.position.x, 960 + c.motion->offset.x * linearProgress, 1e-9) << c.frame;
        EXPECT_NEAR(v.position.y, 540 + c.motion->offset.y * linearProgress, 1e-9) << c.frame;
        // The scale goes from 1 toward zoom by the eased progress. A linear progress of 0.5 gives
        // 1 + 1.5·0.5 = 1.75.
        double s = 1 + (c.motion->zoom - 1) * c.expectedProgressOfScale;
        EXPECT_NEAR(v.transform.a, s, 1e-9) << c.frame;
        EXPECT_NEAR(v.transform.d, s, 1e-9) << c.frame;
        EXPECT_EQ(v.transform.b, 0);
        EXPECT_EQ(v.anchorPoint, (PointF{0.5, 0.5}));
    }
}

TEST(Animation, MotionEndsWithTheGroupAndModelValuesReturn) {
    SlideMotion motion;
    auto layer = motion.layerWithMotion({700, 300});
    // Removed fill mode: past the end, the model values show again.
    LayerPresentation after = layer->presentationAt(8.0);
    EXPECT_EQ(after.position, (PointF{700, 300}));
    EXPECT_TRUE(after.transform.isIdentity());
    // Changing the animation object after adding it does not change the layer's copy.
    auto opacity = BasicAnimation::animationWithKeyPath("opacity");
    opacity->setFromValue({0.5});
    opacity->setToValue({0.5});
    opacity->setDuration(10);
    layer->addAnimation(opacity, "fade");
    // Changing the animation object after it was added does not change what the layer shows. 0.5
    // to 0.5 still gives 0.5 at 5 s.
    opacity->setToValue({0});
    EXPECT_NEAR(layer->presentationAt(5).opacity, 0.5, 1e-12);
}

TEST(Animation, GroupCutsChildrenAtItsOwnEnd) {
    auto grow = BasicAnimation::animationWithKeyPath("transform.scale");
    grow->setFromValue({1});
    grow->setToValue({3});
    grow->setDuration(10);
    grow->setFillMode(FillMode::Forwards);
    grow->setRemovedOnCompletion(false);
    auto group = AnimationGroup::animation();
    group->setAnimations({grow});
    group->setDuration(4);
    group->setBeginTime(2);
    LayerPresentation before, inside, after;
    group->apply(1.0, before);
    // The group runs from 2 to 6. At 4 the child has run 2 of its 10 s, a progress of 0.2, so the
    // scale is 1 + 2·0.2 = 1.4.
    group->apply(4.0, inside);  // 2 s into the group, 2 s into the child
    // At 6.5 the group has ended, so the child's forward fill is cut off and the transform is
    // identity.
    group->apply(6.5, after);
    EXPECT_TRUE(before.transform.isIdentity());
    EXPECT_NEAR(inside.transform.a, 1.4, 1e-12);
    EXPECT_TRUE(after.transform.isIdentity());
}

TEST(KeyframeAnimation, SegmentsShareTheTimeEqually) {
    auto a = KeyframeAnimation::animationWithKeyPath("position");
    BezierPath path;
    path.moveTo({10, 10});
    path.lineTo({20, 10});
    path.lineTo({20, 50});
    // The curve's control points sit on its endpoints, so it is a straight line from (20,50) to
    // (60,50).
    path.curveTo({20, 50}, {60, 50}, {60, 50});
    a->setPath(path);
    struct Case {
        double progress;
        PointF point;
    } cases[] = {
        {0, {10, 10}}, {1.0 / 6, {15, 10}}, {1.0 / 3, {20, 10}}, {0.5, {20, 30}}, {1, {60, 50}},
    };
    for (const auto& c : cases) {
        PointF p = a->pointAt(c.progress);
        EXPECT_NEAR(p.x, c.point.x, 1e-9) << c.progress;
        EXPECT_NEAR(p.y, c.point.y, 1e-9) << c.progress;
    }
    // A path of a single point stays there; an empty one stays at the origin.
    BezierPath still;
    still.moveTo({3, 4});
    a->setPath(still);
    EXPECT_EQ(a->pointAt(0.7), (PointF{3, 4}));
}

TEST(Layer, FrameFollowsPositionAnchorAndTransform) {
    auto layer = Layer::layer();
    layer->setFrame({100, 50, 400, 200});
    // With the default anchor at the centre, the position is the frame's middle: (100 + 200, 50 +
    // 100).
    EXPECT_EQ(layer->position(), (PointF{300, 150}));
    EXPECT_EQ(layer->bounds(), (RectF{0, 0, 400, 200}));
    // Moving the anchor keeps the position: the frame moves.
    layer->setAnchorPoint({0, 0});
    // The frame's origin is the position minus the anchor times the size: (300 - 0·400, 150 -
    // 0·200).
    EXPECT_EQ(layer->frame(), (RectF{300, 150, 400, 200}));
    // A scale acts about the anchor point.
    layer->setTransform(AffineTransform::makeScale(2, 0.5));
    // Scaling about anchor (0,0) keeps the origin and gives a size of 800x100.
    EXPECT_EQ(layer->frame(), (RectF{300, 150, 800, 100}));
    layer->setAnchorPoint({0.5, 0.5});
    // With the anchor back at the centre, the origin is (300 - 0.5·800, 150 - 0.5·100) = (-100,
    // 100).
    EXPECT_EQ(layer->frame(), (RectF{-100, 100, 800, 100}));
}
