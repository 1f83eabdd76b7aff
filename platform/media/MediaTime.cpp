/*
 * Implements media time arithmetic on 128-bit intermediates, so a 64-bit count times a 32-bit
 * scale cannot overflow before its range is checked. Sums and differences first bring both
 * operands onto one scale, comparisons cross-multiply exactly, and any result that does not fit in
 * 64 bits becomes an invalid time.
 */
#include "platform/media/MediaTime.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace platform {
namespace {

using Wide = __int128;

constexpr std::int64_t kMaxValue = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinValue = std::numeric_limits<std::int64_t>::min();

// value * num / den rounded half away from zero; false when out of range.
bool rescale(Wide value, Wide num, Wide den, std::int64_t& out) {
    Wide product = value * num;
    Wide q = product / den;
    Wide r = product % den;
    // Division truncates toward zero, so q moves one step away from zero when the remainder is at
    // least half the divisor: 5*1/2 gives q=2, r=1, then 3; -5*1/2 gives -2, r=-1, then -3.
    if (2 * (r < 0 ? -r : r) >= den) q += (product < 0) ? -1 : 1;
    if (q > kMaxValue || q < kMinValue) return false;
    out = static_cast<std::int64_t>(q);
    return true;
}

std::int32_t commonScale(std::int32_t a, std::int32_t b) {
    if (a == b) return a;
    std::int64_t l = std::lcm<std::int64_t>(a, b);
    // For example, 600 and 44100 give 88200. When the lcm passes 2^31-1, the larger scale is used
    // instead, and the other operand is rounded onto it, so the result may be inexact.
    if (l <= std::numeric_limits<std::int32_t>::max()) return static_cast<std::int32_t>(l);
    return a > b ? a : b;
}

MediaTime combine(MediaTime a, MediaTime b, int sign) {
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    std::int32_t scale = commonScale(a.timescale, b.timescale);
    std::int64_t av, bv;
    if (!rescale(a.value, scale, a.timescale, av) || !rescale(b.value, scale, b.timescale, bv)) {
        return MediaTime::invalid();
    }
    // The sum is formed in 128 bits, so two in-range 64-bit counts can be added and checked before
    // narrowing.
    Wide sum = static_cast<Wide>(av) + sign * static_cast<Wide>(bv);
    if (sum > kMaxValue || sum < kMinValue) return MediaTime::invalid();
    return {static_cast<std::int64_t>(sum), scale};
}

}  // namespace

MediaTime MediaTime::make(std::int64_t value, std::int32_t timescale) {
    if (timescale <= 0) return invalid();
    return {value, timescale};
}

MediaTime MediaTime::makeWithSeconds(double seconds, std::int32_t preferredTimescale) {
    if (preferredTimescale <= 0 || !std::isfinite(seconds)) return invalid();
    double count = std::round(seconds * preferredTimescale);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (count >= 9223372036854775808.0 || count < -9223372036854775808.0) return invalid();
    return {static_cast<std::int64_t>(count), preferredTimescale};
}

double MediaTime::seconds() const {
    if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(value) / timescale;
}

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const {
    if (!isValid() || newTimescale <= 0) return invalid();
    std::int64_t v;
    if (!rescale(value, newTimescale, timescale, v)) return invalid();
    return {v, newTimescale};
}

MediaTime operator+(MediaTime a, MediaTime b) { return combine(a, b, 1); }
MediaTime operator-(MediaTime a, MediaTime b) { return combine(a, b, -1); }

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
    if (!a.isValid() || !b.isValid()) {
        if (a.isValid()) return std::strong_ordering::less;
        if (b.isValid()) return std::strong_ordering::greater;
        return std::strong_ordering::equal;
    }
    // Cross-multiplying compares the times without rounding: 1/30 and 1470/44100 give 44100 on
    // both sides, so they are equal.
    Wide left = static_cast<Wide>(a.value) * b.timescale;
    Wide right = static_cast<Wide>(b.value) * a.timescale;
    return left <=> right;
}

bool operator==(const MediaTime& a, const MediaTime& b) { return (a <=> b) == 0; }

// On a tie a is returned, with a's scale, even when b has the same value over another scale.
MediaTime MediaTimeMinimum(MediaTime a, MediaTime b) { return b < a ? b : a; }
MediaTime MediaTimeMaximum(MediaTime a, MediaTime b) { return b > a ? b : a; }

bool MediaTimeRange::containsTime(MediaTime time) const {
    // The end is exclusive, and a range with a negative duration contains nothing.
    return isValid() && time.isValid() && time >= start && time < end();
}

}  // namespace platform
