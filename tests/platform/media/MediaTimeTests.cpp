/*
 * Checks MediaTime's rational arithmetic, rounding and ordering, and RampTimeline's piecewise
 * values, each mostly as a table of inputs and expected results. The MediaTime checks build on one
 * another: construction from seconds, then sums and differences across timescales, then
 * comparison, scale conversion and ranges. The RampTimeline test adds ramps out of time order and
 * samples the result at chosen instants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/media/MediaTime.h"
#include "platform/media/RampTimeline.h"

using namespace platform;

namespace {
// Shorthand for MediaTime::make(value, timescale), so that table rows stay short.
MediaTime T(std::int64_t v, std::int32_t s) { return MediaTime::make(v, s); }
}  // namespace

TEST(MediaTime, MakeWithSecondsRoundsToNearestCount) {
    // Halves round away from zero: 7.5 gives 8, -0.5 gives -1, 150.5 gives 151. 22 s at 44100 is
    // 22 * 44100 = 970200.
    struct Case {
        double seconds;
        std::int32_t scale;
        std::int64_t value;
    } cases[] = {
        {8.0, 1, 8},    {7.5, 1, 8},     {2.4, 1, 2},  {-0.5, 1, -1},     {1.0, 30, 30},
        {0.1, 600, 60}, {150.5, 1, 151}, {0.49, 1, 0}, {1 / 30.0, 30, 1}, {22.0, 44100, 970200},
    };
    for (const auto& c : cases) {
        MediaTime t = MediaTime::makeWithSeconds(c.seconds, c.scale);
        EXPECT_EQ(t.value, c.value) << c.seconds << " at " << c.scale;
        EXPECT_EQ(t.timescale, c.scale);
    }
    // NaN, a count too large for 64 bits at scale 1, and a zero timescale all give an invalid
    // time.
    EXPECT_FALSE(MediaTime::makeWithSeconds(std::nan(""), 1).isValid());
    EXPECT_FALSE(MediaTime::makeWithSeconds(1e300, 1).isValid());
    EXPECT_FALSE(MediaTime::makeWithSeconds(1, 0).isValid());
}

// Sums land on a common timescale. For 1/30 + 1/44100 the scale is 44100, a multiple of 30, so the
// value is 1470 + 1 = 1471. For 1/6 + 1/4 it is twelfths, 2 + 3 = 5.
TEST(MediaTime, ArithmeticIsExactAcrossScales) {
    struct Case {
        const char* what;
        MediaTime result;
        std::int64_t value;
        std::int32_t scale;
    } cases[] = {
        {"same scale", T(8, 1) - T(1, 1), 7, 1},       {"frame plus sample", T(1, 30) + T(1, 44100), 1471, 44100},
        {"common multiple", T(1, 6) + T(1, 4), 5, 12}, {"negative result", T(1, 30) - T(1, 1), -29, 30},
        {"clip end", T(7, 1) + T(8, 1), 15, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.value, c.value) << c.what;
        EXPECT_EQ(c.result.timescale, c.scale) << c.what;
    }
    // Scales whose common multiple does not fit 32 bits: the larger scale, rounded.
    MediaTime mixed = T(1, 1000003) + T(1, 999983);
    EXPECT_EQ(mixed.timescale, 1000003);
    // 1/999983 moved to scale 1000003 is about 1.00002, which rounds to 1; adding 1 gives 2.
    EXPECT_EQ(mixed.value, 2);
    // Overflow and invalid operands give an invalid time.
    EXPECT_FALSE((T(std::numeric_limits<std::int64_t>::max(), 1) + T(1, 1)).isValid());
    EXPECT_FALSE((MediaTime::invalid() + T(1, 1)).isValid());
    EXPECT_FALSE((T(1, 1) - MediaTime::invalid()).isValid());
}

TEST(MediaTime, ComparesRationalValues) {
    EXPECT_EQ(T(1, 30), T(2, 60));
    EXPECT_LT(T(29, 30), T(1, 1));
    EXPECT_GT(T(44101, 44100), T(1, 1));
    EXPECT_LT(T(-1, 2), MediaTime::zero());
    // Large values do not overflow the cross multiplication.
    EXPECT_LT(T(std::numeric_limits<std::int64_t>::max() - 1, 1000000),
              T(std::numeric_limits<std::int64_t>::max(), 1000000));
    // An invalid time orders after a valid one.
    EXPECT_LT(T(5, 1), MediaTime::invalid());
    EXPECT_EQ(MediaTimeMinimum(T(3, 2), T(1, 1)), T(1, 1));
    EXPECT_EQ(MediaTimeMaximum(T(3, 2), T(1, 1)), T(3, 2));
    EXPECT_DOUBLE_EQ(T(660, 30).seconds(), 22.0);
    // 1/3 at scale 30 is exactly 10; 2/3 at scale 2 is 1.33, which rounds to 1.
    EXPECT_EQ(T(1, 3).convertScale(30).value, 10);
    EXPECT_EQ(T(2, 3).convertScale(2).value, 1);
    // The range is a start of 7 s and a duration of 1 s, so its end, 8 s, lies outside it, while
    // 239/30 (about 7.97 s) lies inside.
    MediaTimeRange range{T(7, 1), T(1, 1)};
    EXPECT_TRUE(range.containsTime(T(7, 1)));
    EXPECT_TRUE(range.containsTime(T(239, 30)));
    EXPECT_FALSE(range.containsTime(T(8, 1)));
    EXPECT_EQ(range.end(), T(8, 1));
}

TEST(RampTimeline, HoldsRampsAndStepsInTimeOrder) {
    // Two 5 s fades of a song at 10 s lasting 20 s, and a short segment whose fades overlap.
    RampTimeline volume;
    // Ramps are given as from, to and a start-and-duration range. At 12.5 s the 0-to-1 fade over
    // 10 to 15 s is halfway, giving 0.5. Between ramps the value holds at the last ramp's end.
    volume.addRamp(1, 0, {T(25, 1), T(5, 1)});
    volume.addRamp(0, 1, {T(10, 1), T(5, 1)});
    volume.addRamp(0, 1, {T(40, 1), T(1, 1)});
    volume.addRamp(1, 0, {T(81, 2), T(1, 1)});
    volume.setValue(0.25, T(50, 1));
    struct Case {
        double at;
        double value;
    } cases[] = {
        {0, 1.0},  // before the first ramp: the default
        {10, 0.0}, {12.5, 0.5}, {15, 1.0},     {20, 1.0},   {27.5, 0.5},
        {30, 0.0}, {35, 0.0},   {40.25, 0.25}, {40.5, 1.0},  // the later fade takes over when it starts
        {41, 0.5}, {41.5, 0.0}, {49.9, 0.0},   {50, 0.25},  {60, 0.25},
    };
    // The 1e-12 tolerance requires straight-line interpolation within each ramp.
    for (const auto& c : cases) EXPECT_NEAR(volume.valueAt(c.at), c.value, 1e-12) << c.at;
}
