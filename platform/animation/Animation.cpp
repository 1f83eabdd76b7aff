/*
 * Implements closed-form evaluation of an animation at a parent time. activeTime maps that time to
 * local time under the fill mode, and progress eases the result. applyValue writes the
 * interpolated components into the layer's values, chosen by key path.
 */
#include "platform/animation/Animation.h"

namespace platform {

std::optional<double> Animation::activeTime(double parentTime) const {
    // The "start of the media timeline" marker is a tiny positive number so it
    // differs from "unset"; taken literally it would skip frame 0.
    double begin = _beginTime == kAnimationBeginTimeAtZero ? 0.0 : _beginTime;
    double t = parentTime - begin;
    double d = duration();
    bool holdsBefore = _fillMode == FillMode::Backwards || _fillMode == FillMode::Both;
    bool holdsAfter = !_removedOnCompletion && (_fillMode == FillMode::Forwards || _fillMode == FillMode::Both);
    // Example: begin 1, duration 2, fill Both, not removed on completion. Parent time 0.5 holds at
    // 0, 2 gives 1, and 3 (exactly the end) holds at 2. With Removed fill, the first and last give
    // none.
    if (t < 0) return holdsBefore ? std::optional<double>(0.0) : std::nullopt;
    if (t >= d) return holdsAfter ? std::optional<double>(d) : std::nullopt;
    return t;
}

double Animation::progress(double activeTime) const {
    // duration() is never zero because of the 0.25 s default, so the division is defined; 0.4 s
    // into a 1 s animation gives linear progress 0.4.
    double linear = activeTime / duration();
    return _timingFunction ? _timingFunction->evaluate(linear) : linear;
}

void PropertyAnimation::applyValue(const double* v, std::size_t count, LayerPresentation& values) const {
    auto point = [&](PointF& target) {
        // Point key paths need two components; with fewer, the value is left unchanged.
        if (count < 2) return;
        if (_additive)
            target = {target.x + v[0], target.y + v[1]};
        else
            target = {v[0], v[1]};
    };
    auto scale = [&](double sx, double sy) {
        AffineTransform t = AffineTransform::makeScale(sx, sy);
        // Additive scale is combined with the current transform through concat; otherwise it
        // replaces the transform.
        values.transform = _additive ? t.concat(values.transform) : t;
    };
    if (_keyPath == "position") {
        point(values.position);
    } else if (_keyPath == "anchorPoint") {
        point(values.anchorPoint);
    } else if (_keyPath == "opacity") {
        if (count >= 1) values.opacity = _additive ? values.opacity + v[0] : v[0];
    } else if (_keyPath == "transform") {
        // With one component the scale is uniform; any third component (sz) is ignored.
        if (_valueFunction == kValueFunctionScale && count >= 1) scale(v[0], count >= 2 ? v[1] : v[0]);
    } else if (_keyPath == "transform.scale") {
        if (count >= 1) scale(v[0], v[0]);
    }
}

}  // namespace platform
