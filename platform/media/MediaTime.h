#pragma once
// Media time: a 64-bit count over a 32-bit time scale (counts per second),
// exact for frame and sample times. Arithmetic on times of different scales
// uses their least common multiple when it fits in 32 bits, else the larger
// scale (rounded half away from zero). A result that overflows, or any
// operation on an invalid time, gives an invalid time.
#include <compare>
#include <cstdint>

namespace platform {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;  // > 0 for a valid time

    static MediaTime make(std::int64_t value, std::int32_t timescale);
    // Rounds seconds x scale to the nearest whole count (halves away from zero);
    // invalid for a non-finite number or a count out of range.
    static MediaTime makeWithSeconds(double seconds, std::int32_t preferredTimescale);
    static MediaTime zero() { return {0, 1}; }
    static MediaTime invalid() { return {0, 0}; }

    bool isValid() const { return timescale > 0; }
    double seconds() const;
    // The same time over another scale, rounded to the nearest count.
    MediaTime convertScale(std::int32_t newTimescale) const;
};

MediaTime operator+(MediaTime a, MediaTime b);
MediaTime operator-(MediaTime a, MediaTime b);
MediaTime MediaTimeMinimum(MediaTime a, MediaTime b);
MediaTime MediaTimeMaximum(MediaTime a, MediaTime b);
// Exact comparison of the rational values; an invalid time orders after every valid one
// and equal to another invalid one.
std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
bool operator==(const MediaTime& a, const MediaTime& b);

struct MediaTimeRange {
    MediaTime start;
    MediaTime duration;

    static MediaTimeRange make(MediaTime start, MediaTime duration) { return {start, duration}; }
    MediaTime end() const { return start + duration; }
    bool isValid() const { return start.isValid() && duration.isValid() && duration.value >= 0; }
    bool isEmpty() const { return duration.value == 0; }
    // start <= time < end
    bool containsTime(MediaTime time) const;
};

}  // namespace platform
