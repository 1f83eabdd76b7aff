#pragma once
// A path of straight and cubic segments, the route of a keyframe animation.
#include <vector>

#include "platform/animation/Geometry.h"

namespace platform {

class BezierPath {
public:
    enum class ElementType { MoveTo, LineTo, CurveTo };
    struct Element {
        ElementType type;
        PointF control1;  // CurveTo only
        PointF control2;  // CurveTo only
        PointF point;
    };

    void moveTo(PointF point);
    // Lines and curves start at the current point: (0, 0) when nothing was added yet.
    void lineTo(PointF point);
    void curveTo(PointF control1, PointF control2, PointF point);

    const std::vector<Element>& elements() const { return _elements; }
    bool isEmpty() const { return _elements.empty(); }
    PointF currentPoint() const;

private:
    std::vector<Element> _elements;
};

}  // namespace platform
