/*
 * Builds images over one shared, immutable pixel buffer. The constructor checks the buffer against
 * width, height and stride; the with-methods copy the handle, not the pixels, and change only the
 * extent or the orientation.
 */
#include "platform/imaging/Image.h"

#include <stdexcept>
#include <utility>

namespace platform {

Image::Image(int width, int height, std::size_t stride, std::vector<std::uint8_t> rgba)
    : _width(width), _height(height), _stride(stride), _extentWidth(width), _extentHeight(height) {
    // Example: width 100 needs a stride of at least 400, and height 50 with stride 400 needs at
    // least 20000 bytes.
    if (width < 0 || height < 0 || stride < static_cast<std::size_t>(width) * 4 ||
        rgba.size() < stride * static_cast<std::size_t>(height)) {
        throw std::invalid_argument("image buffer smaller than its size");
    }
    _pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
}

Image Image::withExtent(double width, double height) const {
    Image copy = *this;
    copy._extentWidth = width;
    copy._extentHeight = height;
    return copy;
}

Image Image::withOrientation(int orientation) const {
    Image copy = *this;
    copy._orientation = orientation;
    return copy;
}

}  // namespace platform
