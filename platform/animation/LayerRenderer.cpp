#include "platform/animation/LayerRenderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/ThreadName.h"

namespace platform {
namespace {

// BT.709 luma weights; limited range (Y' 16-235, Cb/Cr 16-240 around 128).
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr float kBlackY = 16, kBlackC = 128;

// Bytes that are written before they are read: growing a buffer of them
// leaves the memory as it is instead of clearing it first (a cleared 24-
// megapixel level costs a single thread the time to fault in and zero 100 MB).
struct Byte {
    std::uint8_t value;
    Byte() {}  // NOLINT: deliberately leaves the value unset
};
static_assert(sizeof(Byte) == 1);

// One level of the prefiltered chain: premultiplied Y'CbCrA as three planes
// (Y', Cb Cr pairs, alpha), each with a one-pixel border repeating the edge
// texels, so bilinear taps never read outside the buffer and the picture's
// colour reaches its very edge. (Edges are anti-aliased by the exact pixel
// coverage of the picture's rectangle instead, which stays one pixel wide at
// every zoom.) Planes, because drawing is bound by how much of a level it
// reads: a luma row reads one byte a texel.
struct Level {
    int width = 0;  // without the border
    int height = 0;
    // The three planes in one block: a level is given back to the system as
    // a whole when freed, as one buffer of a picture's size should be.
    std::vector<Byte> storage;
    std::size_t offsets[3] = {0, 0, 0};
    static constexpr int bytesPerTexel(int plane) { return plane == 1 ? 2 : 1; }
    int planeStride(int plane) const { return (width + 2) * bytesPerTexel(plane); }
    const std::uint8_t* planeTexel(int plane, int x, int y) const {
        return &storage[offsets[plane] + (std::size_t(y) * (width + 2) + std::size_t(x)) * bytesPerTexel(plane)].value;
    }
    std::uint8_t* planeRow(int plane, int y) {
        return &storage[offsets[plane] + std::size_t(y) * planeStride(plane)].value;
    }
    void allocate(int w, int h) {
        width = w;
        height = h;
        std::size_t size = 0;
        for (int p = 0; p < 3; ++p) {
            offsets[p] = size;
            size += std::size_t(planeStride(p)) * (h + 2);
        }
        storage.resize(size);
    }
};

void repeatEdges(Level& level) {
    const int w = level.width, h = level.height;
    for (int p = 0; p < 3; ++p) {
        const int size = Level::bytesPerTexel(p);
        const std::size_t stride = std::size_t(level.planeStride(p));
        for (int y = 1; y <= h; ++y) {
            std::uint8_t* row = level.planeRow(p, y);
            std::memcpy(row, row + size, std::size_t(size));
            std::memcpy(row + std::size_t(w + 1) * size, row + std::size_t(w) * size, std::size_t(size));
        }
        std::memcpy(level.planeRow(p, 0), level.planeRow(p, 1), stride);
        std::memcpy(level.planeRow(p, h + 1), level.planeRow(p, h), stride);
    }
}

struct Picture {
    double width = 0;  // of level 0, in pixels
    double height = 0;
    double aspectWidth = 0;  // the extent, whose proportions the gravity keeps
    double aspectHeight = 0;
    bool opaque = false;  // every alpha is 255: the composite needs only the coverage
    std::vector<Level> levels;
};

// Runs body(first, last) over [0, count) split across the machine's cores;
// making the levels of a 24-megapixel photo is the one heavy step per slide.
void parallelRows(int count, const std::function<void(int, int)>& body) {
    int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    if (count < 256 || threads == 1) {
        body(0, count);
        return;
    }
    // What a part throws is thrown here once every thread is joined: a
    // thread left joinable, or an exception leaving one, ends the process.
    std::mutex failureMutex;  // guards failure
    std::exception_ptr failure;
    auto part = [&](int first, int last) {
        try {
            body(first, last);
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(std::size_t(threads));
    const int chunk = (count + threads - 1) / threads;
    int first = 0;
    try {
        for (; first < count; first += chunk) {
            pool.emplace_back([&part, first, last = std::min(count, first + chunk)] {
                platform::SetCurrentThreadName("picture-levels");
                part(first, last);
            });
        }
    } catch (...) {
        // No thread could be made for the rest: this one does it.
        for (; first < count; first += chunk) part(first, std::min(count, first + chunk));
    }
    for (auto& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// Level 0; opaque tells whether every alpha is 255.
Level convertToLevel(const Image& image, bool& opaque) {
    Level level;
    level.allocate(image.width(), image.height());
    // Y' = 16 + 219 L, Cb = 128 + 224 (B - L) / 1.8556, Cr = 128 + 224 (R - L) / 1.5748 on
    // 0..1 values; with 0..255 inputs the factors below take the /255.
    constexpr float yr = float(219 * kKr / 255), yg = float(219 * kKg / 255), yb = float(219 * kKb / 255);
    constexpr float cbScale = float(224 / (2 * (1 - kKb)) / 255), crScale = float(224 / (2 * (1 - kKr)) / 255);
    constexpr float lr = float(kKr), lg = float(kKg), lb = float(kKb);
    std::atomic<bool> translucent{false};
    parallelRows(level.height, [&](int first, int last) {
        std::uint8_t alphas = 255;
        for (int y = first; y < last; ++y) {
            const std::uint8_t* src = image.row(y);
            std::uint8_t* luma = level.planeRow(0, y + 1) + 1;
            std::uint8_t* chroma = level.planeRow(1, y + 1) + 2;
            std::uint8_t* alpha = level.planeRow(2, y + 1) + 1;
            for (int x = 0; x < level.width; ++x, src += 4) {
                float r = src[0], g = src[1], b = src[2], a = src[3] * (1.0f / 255);
                float l = lr * r + lg * g + lb * b;
                float yv = 16 + yr * r + yg * g + yb * b;
                float cb = 128 + cbScale * (b - l);
                float cr = 128 + crScale * (r - l);
                luma[x] = std::uint8_t(yv * a + 0.5f);
                chroma[2 * x] = std::uint8_t(cb * a + 0.5f);
                chroma[2 * x + 1] = std::uint8_t(cr * a + 0.5f);
                alpha[x] = src[3];
                alphas &= src[3];
            }
        }
        if (alphas != 255) translucent = true;
    });
    opaque = !translucent;
    repeatEdges(level);
    return level;
}

// Area (box) average of 2 x 2 texels, channel by channel; an odd last column
// or row is averaged with the transparent border's weight left out.
Level halve(const Level& from) {
    Level level;
    level.allocate(std::max(1, (from.width + 1) / 2), std::max(1, (from.height + 1) / 2));
    parallelRows(level.height, [&](int first, int last) {
        for (int p = 0; p < 3; ++p) {
            const int size = Level::bytesPerTexel(p);
            for (int y = first; y < last; ++y) {
                int sy0 = 2 * y, sy1 = std::min(2 * y + 1, from.height - 1);
                int ny = sy1 == sy0 ? 1 : 2;
                std::uint8_t* dst = level.planeRow(p, y + 1) + size;
                for (int x = 0; x < level.width; ++x, dst += size) {
                    int sx0 = 2 * x, sx1 = std::min(2 * x + 1, from.width - 1);
                    int nx = sx1 == sx0 ? 1 : 2;
                    const std::uint8_t* q[4] = {
                        from.planeTexel(p, sx0 + 1, sy0 + 1), from.planeTexel(p, sx1 + 1, sy0 + 1),
                        from.planeTexel(p, sx0 + 1, sy1 + 1), from.planeTexel(p, sx1 + 1, sy1 + 1)};
                    int n = nx * ny;
                    for (int c = 0; c < size; ++c) {
                        int sum = q[0][c];
                        if (nx == 2) sum += q[1][c];
                        if (ny == 2) sum += q[2][c];
                        if (nx == 2 && ny == 2) sum += q[3][c];
                        dst[c] = std::uint8_t((sum + n / 2) / n);
                    }
                }
            }
        }
    });
    repeatEdges(level);
    return level;
}

std::shared_ptr<const Picture> prefilter(const Image& image) {
    if (image.isEmpty() || !image.pixels()) return nullptr;
    auto picture = std::make_shared<Picture>();
    picture->width = image.width();
    picture->height = image.height();
    picture->aspectWidth = image.extentWidth() > 0 ? image.extentWidth() : image.width();
    picture->aspectHeight = image.extentHeight() > 0 ? image.extentHeight() : image.height();
    picture->levels.push_back(convertToLevel(image, picture->opaque));
    while (picture->levels.back().width > 1 || picture->levels.back().height > 1) {
        picture->levels.push_back(halve(picture->levels.back()));
    }
    return picture;
}

// The place of the contents inside the bounds for a gravity.
RectF contentsRect(const RectF& bounds, double contentWidth, double contentHeight, const std::string& gravity) {
    if (contentWidth <= 0 || contentHeight <= 0) return bounds;
    if (gravity == kGravityResizeAspect || gravity == kGravityResizeAspectFill) {
        double sx = bounds.size.width / contentWidth, sy = bounds.size.height / contentHeight;
        double s = gravity == kGravityResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
        double w = contentWidth * s, h = contentHeight * s;
        return {bounds.origin.x + (bounds.size.width - w) / 2, bounds.origin.y + (bounds.size.height - h) / 2, w, h};
    }
    return bounds;
}

// Per-column or per-row sampling positions of one level: index of the left
// (upper) texel in the bordered buffer and the weight, in 256ths, of the
// right (lower) one. 1/256 of a texel is far below what the eye or the
// encoder can tell, and integer taps keep the inner loops short.
struct Taps {
    std::vector<int> index;
    std::vector<std::uint16_t> weight;
    int lowest = 0;   // smallest index used
    int highest = 0;  // largest index used (its right neighbour is read too)
};

void makeTaps(Taps& taps, int count, double first, double step, double levelScale, int levelSize) {
    taps.index.resize(count);
    taps.weight.resize(count);
    taps.lowest = levelSize + 1;
    taps.highest = 0;
    for (int i = 0; i < count; ++i) {
        // Level texel coordinate (centres at .5) plus one for the border.
        double u = (first + step * i) * levelScale - 0.5 + 1.0;
        double f = std::floor(u);
        int x0 = int(f);
        int w = int((u - f) * 256 + 0.5);
        if (x0 < 0) {
            x0 = 0;
            w = 0;
        } else if (x0 > levelSize) {
            x0 = levelSize;
            w = 256;
        }
        taps.index[i] = x0;
        taps.weight[i] = std::uint16_t(w);
        taps.lowest = std::min(taps.lowest, x0);
        taps.highest = std::max(taps.highest, x0);
    }
}

struct Node {
    LayerPresentation model;
    std::vector<std::pair<std::string, AnimationPtr>> animations;
    std::shared_ptr<const Picture> picture;
    std::string gravity;
    bool isVideo = false;
    std::vector<Node> children;
};

Node snapshot(const LayerPtr& layer, const LayerPtr& videoLayer, int depth) {
    Node node;
    node.model = {layer->bounds(), layer->position(), layer->anchorPoint(), layer->transform(), layer->opacity()};
    node.animations = layer->animations();
    node.picture = prefilter(layer->contents());
    node.gravity = layer->contentsGravity();
    node.isVideo = layer == videoLayer;
    // A layer tree is shallow; the limit only guards against a cycle.
    if (depth < 64) {
        for (const auto& child : layer->sublayers()) node.children.push_back(snapshot(child, videoLayer, depth + 1));
    }
    return node;
}

// Draws premultiplied samples of a picture (axis-aligned: the mapping from
// output pixels to picture texels is a scale and a shift per axis).
class PictureDrawer {
public:
    // left..right, top..bottom: the picture's rectangle in output pixels.
    PictureDrawer(const Picture& picture, const YuvFrame& target, float opacity, double left, double top, double right,
                  double bottom)
        : _picture(picture),
          _target(target),
          _opacity(opacity),
          _left(left),
          _top(top),
          _right(right),
          _bottom(bottom) {}

    // u = ux * column + uc, v = vy * row + vc map output luma pixel coordinates
    // (centres at .5) to level-0 texel coordinates (rows of the picture top down).
    void draw(double ux, double uc, double vy, double vc, int x0, int x1, int y0, int y1) {
        // Level of detail: how many level-0 texels one output pixel spans.
        double span = std::sqrt(std::fabs(ux * vy));
        plane(0, span, ux, uc, vy, vc, x0, x1, y0, y1);
        // Chroma sample (i, j) sits at luma (2i + 0.5, 2j + 1): left-sited,
        // vertically centred, the 4:2:0 default of H.264 and MPEG-2.
        int cx0 = x0 / 2, cx1 = (x1 + 1) / 2, cy0 = y0 / 2, cy1 = (y1 + 1) / 2;
        plane(1, span * 2, ux * 2, uc - ux * 0.5, vy * 2, vc, cx0, cx1, cy0, cy1);
    }

private:
    // The share of pixel [p * size, (p + 1) * size) inside [from, to).
    static float cover(int p, double size, double from, double to) {
        double a = std::max(p * size, from), b = std::min((p + 1) * size, to);
        return float(std::clamp((b - a) / size, 0.0, 1.0));
    }

    void plane(int which, double span, double ux, double uc, double vy, double vc, int x0, int x1, int y0, int y1) {
        if (x1 <= x0 || y1 <= y0) return;
        const double pixel = which == 0 ? 1.0 : 2.0;
        _columnCover.resize(x1 - x0);
        for (int i = x0; i < x1; ++i) _columnCover[i - x0] = cover(i, pixel, _left, _right);
        // Trilinear: the two levels around the drawn scale, blended by the
        // fraction, so detail fades smoothly while zooming (no popping).
        const int maxLevel = int(_picture.levels.size()) - 1;
        double lod = span > 1 ? std::log2(span) : 0;
        int l0 = std::min(maxLevel, int(std::floor(lod)));
        float blend = l0 >= maxLevel ? 0.0f : float(lod - l0);
        _blend = int(blend * 256 + 0.5f);
        int levelsUsed = _blend > 0 && _blend < 256 ? 2 : 1;
        if (_blend >= 256) ++l0;
        int width = x1 - x0, height = y1 - y0;
        for (int k = 0; k < levelsUsed; ++k) {
            const Level& level = _picture.levels[l0 + k];
            double scaleX = level.width / _picture.width;
            double scaleY = level.height / _picture.height;
            makeTaps(_columns[k], width, ux * (x0 + 0.5) + uc, ux, scaleX, level.width);
            makeTaps(_rows[k], height, vy * (y0 + 0.5) + vc, vy, scaleY, level.height);
            _levels[k] = &level;
        }
        for (int j = 0; j < height; ++j) {
            int y = y0 + j;
            const float rowCover = cover(y, pixel, _top, _bottom) * _opacity;
            if (rowCover <= 0) continue;
            if (levelsUsed == 1)
                drawRow<1>(which, y, j, x0, width, rowCover);
            else
                drawRow<2>(which, y, j, x0, width, rowCover);
        }
    }

    // Vertical half of the bilinear filter: the two texel rows around the
    // sample row, blended, over the columns the output row needs (in 65536ths).
    // Only the channels the plane draws are filtered, packed: [First, First +
    // Count) and, unless the picture is opaque, alpha; a luma row reads a
    // quarter of what all four channels would cost.
    template <int First, int Count, bool Alpha>
    void filterRow(int k, int j) {
        constexpr int n = Count + (Alpha ? 1 : 0);
        static_assert((First == 0 && Count == 1) || (First == 1 && Count == 2));
        constexpr int plane = First;
        const Level& level = *_levels[k];
        const Taps& columns = _columns[k];
        const int y = _rows[k].index[j];
        const std::uint8_t* row0 = level.planeTexel(plane, columns.lowest, y);
        const std::uint8_t* row1 = row0 + level.planeStride(plane);
        const std::uint32_t wy = _rows[k].weight[j];
        const int texels = columns.highest + 2 - columns.lowest;
        _filtered[k].resize(std::size_t(texels) * n);
        std::uint16_t* out = _filtered[k].data();
        if constexpr (!Alpha) {
            for (int c = 0; c < texels * Count; ++c) out[c] = std::uint16_t(row0[c] * (256 - wy) + row1[c] * wy);
        } else {
            const std::uint8_t* alpha0 = level.planeTexel(2, columns.lowest, y);
            const std::uint8_t* alpha1 = alpha0 + level.planeStride(2);
            for (int t = 0; t < texels; ++t, row0 += Count, row1 += Count, out += n) {
                for (int c = 0; c < Count; ++c) out[c] = std::uint16_t(row0[c] * (256 - wy) + row1[c] * wy);
                out[Count] = std::uint16_t(alpha0[t] * (256 - wy) + alpha1[t] * wy);
            }
        }
    }

    // Horizontal half of the filter and the blend of the two levels for the
    // channels filterRow kept (alpha last). Values are premultiplied, in
    // 256ths of a code value.
    template <int Levels, int Count, bool Alpha>
    inline void sampleAt(int i, int* out) const {
        constexpr int n = Count + (Alpha ? 1 : 0);
        int v[Levels][n];
        for (int k = 0; k < Levels; ++k) {
            const std::uint16_t* t = _filtered[k].data() + (_columns[k].index[i] - _columns[k].lowest) * n;
            const std::uint32_t w = _columns[k].weight[i];
            for (int c = 0; c < n; ++c) v[k][c] = int((t[c] * (256 - w) + t[c + n] * w) >> 8);
        }
        for (int c = 0; c < n; ++c) {
            if constexpr (Levels == 1)
                out[c] = v[0][c];
            else
                out[c] = (v[0][c] * (256 - _blend) + v[1][c] * _blend) >> 8;
        }
    }

    static std::uint8_t over(int value, int alpha, float o, std::uint8_t below) {
        // value and alpha are in 256ths: 65280 is fully opaque.
        if (o >= 1.0f && alpha >= 65280 - 128) return std::uint8_t(std::min(255, (value + 128) >> 8));
        float v = o * value * (1.0f / 256) + (1 - o * alpha * (1.0f / 65280)) * below;
        return std::uint8_t(std::clamp(v + 0.5f, 0.0f, 255.0f));
    }

    template <int Levels>
    void drawRow(int which, int y, int j, int x0, int width, float rowCover) {
        if (_picture.opaque)
            drawRow<Levels, false>(which, y, j, x0, width, rowCover);
        else
            drawRow<Levels, true>(which, y, j, x0, width, rowCover);
    }

    template <int Levels, bool Alpha>
    void drawRow(int which, int y, int j, int x0, int width, float rowCover) {
        const float* columnCover = _columnCover.data();
        if (which == 0) {
            for (int k = 0; k < Levels; ++k) filterRow<0, 1, Alpha>(k, j);
            std::uint8_t* dst = _target.planes[0] + std::size_t(y) * _target.strides[0] + x0;
            for (int i = 0; i < width; ++i) {
                int s[2];
                sampleAt<Levels, 1, Alpha>(i, s);
                dst[i] = over(s[0], Alpha ? s[1] : 65280, rowCover * columnCover[i], dst[i]);
            }
        } else {
            for (int k = 0; k < Levels; ++k) filterRow<1, 2, Alpha>(k, j);
            std::uint8_t* du = _target.planes[1] + std::size_t(y) * _target.strides[1] + x0;
            std::uint8_t* dv = _target.planes[2] + std::size_t(y) * _target.strides[2] + x0;
            for (int i = 0; i < width; ++i) {
                int s[3];
                sampleAt<Levels, 2, Alpha>(i, s);
                float o = rowCover * columnCover[i];
                int alpha = Alpha ? s[2] : 65280;
                du[i] = over(s[0], alpha, o, du[i]);
                dv[i] = over(s[1], alpha, o, dv[i]);
            }
        }
    }

    const Picture& _picture;
    const YuvFrame& _target;
    float _opacity;
    double _left, _top, _right, _bottom;
    std::vector<float> _columnCover;
    Taps _columns[2];
    Taps _rows[2];
    const Level* _levels[2] = {nullptr, nullptr};
    int _blend = 0;  // weight of the smaller level, in 256ths
    std::vector<std::uint16_t> _filtered[2];
};

// Bilinear sample of one 8-bit plane at (x, y) in plane pixels (centres at .5),
// clamped at the edges.
float samplePlane(const std::uint8_t* plane, int stride, int width, int height, double x, double y) {
    double u = std::clamp(x - 0.5, 0.0, double(width - 1));
    double v = std::clamp(y - 0.5, 0.0, double(height - 1));
    int x0 = int(u), y0 = int(v);
    int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    float fx = float(u - x0), fy = float(v - y0);
    const std::uint8_t* r0 = plane + std::size_t(y0) * stride;
    const std::uint8_t* r1 = plane + std::size_t(y1) * stride;
    float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    return top + (bottom - top) * fy;
}

// Draws a video frame into the output rectangle [x0, x1) x [y0, y1) given in
// fractional output pixels (top-down rows).
void drawVideo(const ConstYuvFrame& video, const YuvFrame& target, double left, double top, double right, double bottom,
               float opacity) {
    bool whole = std::fabs(left) < 1e-9 && std::fabs(top) < 1e-9 && std::fabs(right - target.width) < 1e-9 &&
                 std::fabs(bottom - target.height) < 1e-9 && video.width == target.width &&
                 video.height == target.height;
    for (int p = 0; p < 3; ++p) {
        int shift = p == 0 ? 0 : 1;
        int tw = target.width >> shift, th = target.height >> shift;
        int vw = video.width >> shift, vh = video.height >> shift;
        double l = left / (1 << shift), t = top / (1 << shift), r = right / (1 << shift), b = bottom / (1 << shift);
        int x0 = std::max(0, int(std::floor(l))), x1 = std::min(tw, int(std::ceil(r)));
        int y0 = std::max(0, int(std::floor(t))), y1 = std::min(th, int(std::ceil(b)));
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* dst = target.planes[p] + std::size_t(y) * target.strides[p];
            const std::uint8_t* src = video.planes[p] + std::size_t(y) * video.strides[p];
            if (whole && opacity >= 1.0f) {
                std::memcpy(dst, src, std::size_t(tw));
                continue;
            }
            for (int x = x0; x < x1; ++x) {
                // Coverage of the pixel by the rectangle, for smooth edges.
                float cover = float(std::clamp(std::min(x + 1.0, r) - std::max(double(x), l), 0.0, 1.0) *
                                    std::clamp(std::min(y + 1.0, b) - std::max(double(y), t), 0.0, 1.0));
                float value = whole ? src[x]
                                    : samplePlane(video.planes[p], video.strides[p], vw, vh,
                                                  (x + 0.5 - l) / (r - l) * vw, (y + 0.5 - t) / (b - t) * vh);
                float a = cover * opacity;
                dst[x] = std::uint8_t(std::clamp(a * value + (1 - a) * dst[x] + 0.5f, 0.0f, 255.0f));
            }
        }
    }
}

}  // namespace

struct LayerRenderer::Tree {
    Node root;
};

LayerRenderer::LayerRenderer(const LayerPtr& root, const LayerPtr& videoLayer) : _tree(std::make_unique<Tree>()) {
    if (root) _tree->root = snapshot(root, videoLayer, 0);
}

LayerRenderer::~LayerRenderer() = default;

namespace {

void drawNode(const Node& node, const AffineTransform& toParent, float parentOpacity, double time,
              const YuvFrame& target, const ConstYuvFrame* video) {
    LayerPresentation values = node.model;
    for (const auto& entry : node.animations) entry.second->apply(time, values);
    float opacity = parentOpacity * float(std::clamp(values.opacity, 0.0, 1.0));
    if (opacity <= 0) return;
    const RectF& bounds = values.bounds;
    // Bounds coordinates -> superlayer coordinates -> ... -> output pixels.
    AffineTransform local =
        AffineTransform::makeTranslation(-bounds.origin.x - values.anchorPoint.x * bounds.size.width,
                                         -bounds.origin.y - values.anchorPoint.y * bounds.size.height)
            .concat(values.transform)
            .concat(AffineTransform::makeTranslation(values.position.x, values.position.y));
    AffineTransform toPixels = local.concat(toParent);

    bool axisAligned = toPixels.b == 0 && toPixels.c == 0 && toPixels.a != 0 && toPixels.d != 0;
    if (node.isVideo && video && axisAligned) {
        PointF p0 = toPixels.apply(bounds.origin);
        PointF p1 = toPixels.apply({bounds.maxX(), bounds.maxY()});
        drawVideo(*video, target, std::min(p0.x, p1.x), std::min(p0.y, p1.y), std::max(p0.x, p1.x),
                  std::max(p0.y, p1.y), opacity);
    } else if (node.picture && axisAligned) {
        const Picture& picture = *node.picture;
        RectF rect = contentsRect(bounds, picture.aspectWidth, picture.aspectHeight, node.gravity);
        if (rect.size.width > 0 && rect.size.height > 0) {
            // Texel (u, v), v down from the picture's top row, sits at layer
            // point (rect.x + u * rect.w / width, rect.maxY - v * rect.h / height).
            double sx = rect.size.width / picture.width, sy = rect.size.height / picture.height;
            // Output column = a * layerX + tx; output row = d * layerY + ty.
            double colPerU = toPixels.a * sx, col0 = toPixels.a * rect.minX() + toPixels.tx;
            double rowPerV = -toPixels.d * sy, row0 = toPixels.d * rect.maxY() + toPixels.ty;
            double left = std::min(col0, col0 + colPerU * picture.width);
            double right = std::max(col0, col0 + colPerU * picture.width);
            double top = std::min(row0, row0 + rowPerV * picture.height);
            double bottom = std::max(row0, row0 + rowPerV * picture.height);
            // One pixel more on each side takes in the anti-aliased edge.
            int x0 = std::max(0, int(std::floor(left)) - 1), x1 = std::min(target.width, int(std::ceil(right)) + 1);
            int y0 = std::max(0, int(std::floor(top)) - 1), y1 = std::min(target.height, int(std::ceil(bottom)) + 1);
            x0 &= ~1;
            y0 &= ~1;
            x1 = std::min(target.width, (x1 + 1) & ~1);
            y1 = std::min(target.height, (y1 + 1) & ~1);
            if (x0 < x1 && y0 < y1) {
                PictureDrawer drawer(picture, target, opacity, left, top, right, bottom);
                drawer.draw(1 / colPerU, -col0 / colPerU, 1 / rowPerV, -row0 / rowPerV, x0, x1, y0, y1);
            }
        }
    }
    for (const Node& child : node.children) drawNode(child, toPixels, opacity, time, target, video);
}

}  // namespace

void LayerRenderer::render(double time, const YuvFrame& target, const ConstYuvFrame* video) const {
    for (int p = 0; p < 3; ++p) {
        int w = p == 0 ? target.width : target.width / 2;
        int h = p == 0 ? target.height : target.height / 2;
        std::uint8_t value = p == 0 ? std::uint8_t(kBlackY) : std::uint8_t(kBlackC);
        for (int y = 0; y < h; ++y) std::memset(target.planes[p] + std::size_t(y) * target.strides[p], value, w);
    }
    // The root's superlayer is the frame: y up from the bottom edge, so row = height - y.
    AffineTransform toPixels{1, 0, 0, -1, 0, double(target.height)};
    drawNode(_tree->root, toPixels, 1.0f, time, target, video);
}

}  // namespace platform
