/*
 * Moves a two-component property along a path. pointAt turns the path into segments, each with its
 * start point, picks one by eased progress and evaluates it as a line or a cubic; apply hands that
 * point to applyValue.
 */
#include "platform/animation/KeyframeAnimation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {

std::shared_ptr<KeyframeAnimation> KeyframeAnimation::animationWithKeyPath(std::string keyPath) {
    auto animation = std::make_shared<KeyframeAnimation>();
    animation->setKeyPath(std::move(keyPath));
    return animation;
}

std::shared_ptr<Animation> KeyframeAnimation::clone() const { return std::make_shared<KeyframeAnimation>(*this); }

PointF KeyframeAnimation::pointAt(double progress) const {
    struct Segment {
        PointF from;
        const BezierPath::Element* element;
    };
    std::vector<Segment> segments;
    PointF current{};
    for (const auto& element : _path.elements()) {
        // A MoveTo only moves the pen and starts no segment; every segment starts where the
        // previous element ended, or at (0, 0) for the first.
        if (element.type != BezierPath::ElementType::MoveTo) segments.push_back({current, &element});
        current = element.point;
    }
    // A path with no lines or curves yields its last point, or the origin when the path is empty.
    if (segments.empty()) return current;
    // Each segment takes an equal share of the time.
    double scaled = std::clamp(progress, 0.0, 1.0) * double(segments.size());
    // The min keeps progress 1 on the last segment's end. Example: with three segments, progress
    // 0.5 gives scaled 1.5, index 1 and t 0.5.
    std::size_t index = std::min(segments.size() - 1, static_cast<std::size_t>(std::floor(scaled)));
    double t = scaled - double(index);
    const Segment& s = segments[index];
    const PointF p0 = s.from;
    const PointF p3 = s.element->point;
    if (s.element->type == BezierPath::ElementType::LineTo) {
        return {p0.x + (p3.x - p0.x) * t, p0.y + (p3.y - p0.y) * t};
    }
    const PointF p1 = s.element->control1;
    const PointF p2 = s.element->control2;
    double u = 1 - t;
    // Cubic Bernstein weights; they sum to 1, so t = 0 gives p0 and t = 1 gives p3.
    double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    return {b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x, b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y};
}

void KeyframeAnimation::apply(double parentTime, LayerPresentation& values) const {
    auto active = activeTime(parentTime);
    if (!active) return;
    PointF p = pointAt(progress(*active));
    double v[2] = {p.x, p.y};
    applyValue(v, 2, values);
}

}  // namespace platform
