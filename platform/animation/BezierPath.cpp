/*
 * Records path elements in call order; each segment's start is implied by the previous element's
 * end point.
 */
#include "platform/animation/BezierPath.h"

namespace platform {

void BezierPath::moveTo(PointF point) { _elements.push_back({ElementType::MoveTo, {}, {}, point}); }

void BezierPath::lineTo(PointF point) { _elements.push_back({ElementType::LineTo, {}, {}, point}); }

void BezierPath::curveTo(PointF control1, PointF control2, PointF point) {
    _elements.push_back({ElementType::CurveTo, control1, control2, point});
}

// An empty path reports the origin.
PointF BezierPath::currentPoint() const { return _elements.empty() ? PointF{} : _elements.back().point; }

}  // namespace platform
