#pragma once
// Timing functions: a cubic Bezier from (0, 0) to (1, 1) with two control
// points, mapping an animation's linear progress to its eased progress.
// Evaluated in closed form in double precision (the curve's x is inverted by
// Newton steps guarded by bisection), so every frame time gets the exact value.
#include <memory>
#include <string_view>

#include "platform/animation/Geometry.h"

namespace platform {

// Names accepted by MediaTimingFunction::functionWithName.
inline constexpr std::string_view kMediaTimingFunctionLinear = "linear";
inline constexpr std::string_view kMediaTimingFunctionEaseIn = "easeIn";
inline constexpr std::string_view kMediaTimingFunctionEaseOut = "easeOut";
inline constexpr std::string_view kMediaTimingFunctionEaseInEaseOut = "easeInEaseOut";
inline constexpr std::string_view kMediaTimingFunctionDefault = "default";

class MediaTimingFunction {
public:
    // The standard curves: linear (0,0)(1,1); ease-in (0.42,0)(1,1); ease-out
    // (0,0)(0.58,1); ease-in-ease-out (0.42,0)(0.58,1); default (0.25,0.1)(0.25,1).
    // An unknown name gives linear.
    static std::shared_ptr<MediaTimingFunction> functionWithName(std::string_view name);
    // Control points with x outside [0, 1] are clamped into it (x must stay monotonic).
    static std::shared_ptr<MediaTimingFunction> functionWithControlPoints(double c1x, double c1y, double c2x,
                                                                          double c2y);

    MediaTimingFunction(PointF c1, PointF c2);
    PointF controlPoint1() const { return _c1; }
    PointF controlPoint2() const { return _c2; }

    // The eased progress for a linear progress; progress is clamped to [0, 1].
    double evaluate(double progress) const;

private:
    PointF _c1;
    PointF _c2;
};

using MediaTimingFunctionPtr = std::shared_ptr<const MediaTimingFunction>;

}  // namespace platform
