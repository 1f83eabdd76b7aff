#pragma once
// Plane geometry of the layer tree, in 64-bit floats. Layer coordinates have
// their origin at the LOWER LEFT and y growing upwards (the convention of the
// image extents and face rectangles the engine works with); the renderer maps
// them to image rows, which run top to bottom (see LayerRenderer.h).
#include <algorithm>

namespace platform {

struct PointF {
    double x = 0;
    double y = 0;
    friend bool operator==(const PointF&, const PointF&) = default;
};

struct SizeF {
    double width = 0;
    double height = 0;
    friend bool operator==(const SizeF&, const SizeF&) = default;
};

struct RectF {
    PointF origin;
    SizeF size;
    RectF() = default;
    RectF(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    friend bool operator==(const RectF&, const RectF&) = default;
};

// A 2-D affine transform: x' = a x + c y + tx, y' = b x + d y + ty.
// Layers are flat and drawn without perspective, so the z parts of a 3-D
// scale (the scale value function's third component) have no effect on the
// picture and are not kept.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform makeScale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform makeTranslation(double x, double y) { return {1, 0, 0, 1, x, y}; }

    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    PointF apply(PointF p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // this applied first, then other.
    AffineTransform concat(const AffineTransform& o) const {
        return {a * o.a + b * o.c, a * o.b + b * o.d,          c * o.a + d * o.c,
                c * o.b + d * o.d, tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
    }
    double determinant() const { return a * d - b * c; }
    // The inverse; identity() when the transform is singular (nothing can be drawn through it).
    AffineTransform inverted() const {
        double det = determinant();
        if (det == 0) return identity();
        return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace platform
