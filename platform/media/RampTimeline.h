#pragma once
// A value that changes over time by linear ramps: the opacity of a video layer
// or the volume of an audio track. Before the first ramp the value is the
// default (1.0); inside a ramp it moves linearly from its start to its end
// value; after a ramp it holds that ramp's end value until the next ramp
// starts. Where ramps overlap, the one that started later wins from its
// start. A ramp of zero length is a step to its end value.
#include <vector>

#include "platform/media/MediaTime.h"

namespace platform {

class RampTimeline {
public:
    struct Ramp {
        double startValue;
        double endValue;
        MediaTimeRange range;
    };

    explicit RampTimeline(double defaultValue = 1.0) : _default(defaultValue) {}
    // Ignored for an invalid range.
    void addRamp(double startValue, double endValue, MediaTimeRange range);
    // A step to the value at the time.
    void setValue(double value, MediaTime time) { addRamp(value, value, {time, MediaTime::zero()}); }
    double valueAt(double seconds) const;
    const std::vector<Ramp>& ramps() const { return _ramps; }  // ordered by start

private:
    double _default;
    std::vector<Ramp> _ramps;
};

}  // namespace platform
