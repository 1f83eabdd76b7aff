#include "platform/animation/MediaTimingFunction.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// One coordinate of the cubic Bezier from 0 to 1 with inner control values p1, p2.
double bezier(double t, double p1, double p2) {
    double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}

double bezierSlope(double t, double p1, double p2) {
    double u = 1 - t;
    return 3 * u * u * p1 + 6 * u * t * (p2 - p1) + 3 * t * t * (1 - p2);
}

}  // namespace

std::shared_ptr<MediaTimingFunction> MediaTimingFunction::functionWithName(std::string_view name) {
    if (name == kMediaTimingFunctionEaseIn) return functionWithControlPoints(0.42, 0, 1, 1);
    if (name == kMediaTimingFunctionEaseOut) return functionWithControlPoints(0, 0, 0.58, 1);
    if (name == kMediaTimingFunctionEaseInEaseOut) return functionWithControlPoints(0.42, 0, 0.58, 1);
    if (name == kMediaTimingFunctionDefault) return functionWithControlPoints(0.25, 0.1, 0.25, 1);
    return functionWithControlPoints(0, 0, 1, 1);
}

std::shared_ptr<MediaTimingFunction> MediaTimingFunction::functionWithControlPoints(double c1x, double c1y, double c2x,
                                                                                    double c2y) {
    return std::make_shared<MediaTimingFunction>(PointF{c1x, c1y}, PointF{c2x, c2y});
}

MediaTimingFunction::MediaTimingFunction(PointF c1, PointF c2)
    : _c1{std::clamp(c1.x, 0.0, 1.0), c1.y}, _c2{std::clamp(c2.x, 0.0, 1.0), c2.y} {}

double MediaTimingFunction::evaluate(double progress) const {
    double x = std::clamp(progress, 0.0, 1.0);
    if (x == 0 || x == 1) return x;
    // With x control values in [0, 1] the curve's x is monotonic in t, so the
    // parameter for x is unique: Newton steps from t = x, kept inside a
    // shrinking bracket, converge to full double precision.
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 100; ++i) {
        double error = bezier(t, _c1.x, _c2.x) - x;
        if (std::fabs(error) < 1e-15) break;
        if (error > 0)
            hi = t;
        else
            lo = t;
        double slope = bezierSlope(t, _c1.x, _c2.x);
        double next = slope > 1e-12 ? t - error / slope : (lo + hi) / 2;
        if (!(next > lo && next < hi)) next = (lo + hi) / 2;
        if (next == t) break;
        t = next;
    }
    return bezier(t, _c1.y, _c2.y);
}

}  // namespace platform
