#pragma once
// Draws a layer tree into a video frame at a media time, on the CPU.
//
// The root layer's superlayer space is the frame: x in pixels from the left
// edge, y in pixels from the BOTTOM edge. A point (x, y) lands on column x and
// on row (height - y) of the picture, whose rows run top to bottom; pixel
// centres are at half-integer positions in both systems.
//
// Frames are 8-bit Y'CbCr 4:2:0, BT.709, limited range, the layout the H.264
// encoder takes, so layers are drawn straight into the encoder's planes. Each
// layer's contents are converted once, when the renderer is made, into a chain
// of area-downscaled copies (each half the size of the one before); a frame
// samples the two copies around the drawn scale (one within 2x above it, one
// within 2x below), bilinearly at the exact sub-pixel position, and blends
// them by where the scale lies between (no rounding to whole pixels, so slow
// motion is steady; no shimmer when a large photo is drawn small; no jump in
// sharpness while zooming). Picture edges are anti-aliased by their exact
// coverage of each pixel.
//
// Transforms are drawn when they keep the axes (scale, mirror, move: all the
// slide motion needs); a layer whose transform rotates or shears is skipped,
// along with its picture, though its sublayers are still drawn.
//
// A renderer is immutable once made: render() may run on several threads at
// once, for different frames.
#include <cstdint>
#include <memory>

#include "platform/animation/Layer.h"

namespace platform {

struct YuvFrame {
    int width = 0;   // even
    int height = 0;  // even
    std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
};

struct ConstYuvFrame {
    int width = 0;
    int height = 0;
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
};

class LayerRenderer {
public:
    // Takes a snapshot of the tree under root. videoLayer, when given, is the
    // layer that shows the video frame passed to render() (filling its bounds).
    LayerRenderer(const LayerPtr& root, const LayerPtr& videoLayer = nullptr);
    ~LayerRenderer();
    LayerRenderer(const LayerRenderer&) = delete;
    LayerRenderer& operator=(const LayerRenderer&) = delete;

    // Draws the tree over the target at the time. The target is first cleared
    // to black; the video frame (any size) is drawn into the video layer.
    void render(double time, const YuvFrame& target, const ConstYuvFrame* video = nullptr) const;

private:
    struct Tree;
    std::unique_ptr<Tree> _tree;
};

}  // namespace platform
