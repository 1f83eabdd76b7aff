/*
 * Keeps the ramps sorted by start time, so valueAt scans from the front, stops at the first ramp
 * not yet begun and uses the last one that has begun.
 */
#include "platform/media/RampTimeline.h"

#include <algorithm>

namespace platform {

void RampTimeline::addRamp(double startValue, double endValue, MediaTimeRange range) {
    if (!range.isValid()) return;
    Ramp ramp{startValue, endValue, range};
    // Stable: of two ramps starting together, the one added later wins.
    auto at = std::upper_bound(_ramps.begin(), _ramps.end(), ramp,
                               [](const Ramp& a, const Ramp& b) { return a.range.start < b.range.start; });
    _ramps.insert(at, ramp);
}

double RampTimeline::valueAt(double seconds) const {
    // The latest ramp that has started rules.
    const Ramp* current = nullptr;
    for (const Ramp& ramp : _ramps) {
        if (ramp.range.start.seconds() <= seconds)
            current = &ramp;
        else
            break;
    }
    if (!current) return _default;
    double start = current->range.start.seconds();
    double length = current->range.duration.seconds();
    // A zero length would divide by zero, so a step and any time past the ramp's end give its end
    // value; a ramp from 0 to 1 over 2 to 4 s gives 0.5 at 3 s.
    if (length <= 0 || seconds >= start + length) return current->endValue;
    double f = (seconds - start) / length;
    return current->startValue + (current->endValue - current->startValue) * f;
}

}  // namespace platform
