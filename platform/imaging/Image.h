#pragma once
// A decoded picture: 8-bit RGBA pixels, rows top to bottom, in an immutable
// buffer shared by every copy (copies are cheap and safe across threads).
//
// An image decoded at reduced resolution keeps the pixel size of the original
// picture as its extent, so geometry computed from the extent (fitting into a
// video frame, face rectangles) does not depend on how far it was reduced.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class Image {
public:
    // An empty image (no pixels, extent 0 x 0).
    Image() = default;
    // Takes the pixels (stride >= width * 4, at least stride * height bytes).
    // The extent is the pixel size.
    Image(int width, int height, std::size_t stride, std::vector<std::uint8_t> rgba);

    int width() const { return _width; }
    int height() const { return _height; }
    std::size_t stride() const { return _stride; }
    const std::uint8_t* pixels() const { return _pixels ? _pixels->data() : nullptr; }
    const std::uint8_t* row(int y) const { return pixels() + static_cast<std::size_t>(y) * _stride; }
    bool isEmpty() const { return _width <= 0 || _height <= 0; }

    // The logical size in pixels of the picture this image shows (the original
    // picture's size for a reduced decode).
    double extentWidth() const { return _extentWidth; }
    double extentHeight() const { return _extentHeight; }
    // Extent units per pixel of this image (1 unless decoded reduced).
    double extentScaleX() const { return _width > 0 ? _extentWidth / _width : 1.0; }
    double extentScaleY() const { return _height > 0 ? _extentHeight / _height : 1.0; }

    // The EXIF orientation (1..8) that still has to be applied to show the
    // picture upright; 1 for every decoded image that has been turned already.
    int orientation() const { return _orientation; }

    // The same pixels with another extent or orientation property.
    Image withExtent(double width, double height) const;
    Image withOrientation(int orientation) const;

private:
    int _width = 0;
    int _height = 0;
    std::size_t _stride = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> _pixels;
    double _extentWidth = 0;
    double _extentHeight = 0;
    int _orientation = 1;
};

using ImagePtr = std::shared_ptr<const Image>;

}  // namespace platform
