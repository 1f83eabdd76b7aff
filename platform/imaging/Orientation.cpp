#include "platform/imaging/Orientation.h"

#include <cstring>

namespace platform {

namespace {

// For an upright pixel (ux, uy) of an upright picture of size uw x uh, the
// stored pixel it comes from, following the EXIF definition of where the
// stored 0th row and 0th column lie in the upright picture.
inline void storedPixel(int orientation, int ux, int uy, int uw, int uh, int* sx, int* sy) {
    switch (orientation) {
    case 2:
        *sx = uw - 1 - ux;
        *sy = uy;
        break;  // 0th row top, 0th column right
    case 3:
        *sx = uw - 1 - ux;
        *sy = uh - 1 - uy;
        break;  // 0th row bottom, 0th column right
    case 4:
        *sx = ux;
        *sy = uh - 1 - uy;
        break;  // 0th row bottom, 0th column left
    case 5:
        *sx = uy;
        *sy = ux;
        break;  // 0th row left, 0th column top
    case 6:
        *sx = uy;
        *sy = uw - 1 - ux;
        break;  // 0th row right, 0th column top
    case 7:
        *sx = uh - 1 - uy;
        *sy = uw - 1 - ux;
        break;  // 0th row right, 0th column bottom
    case 8:
        *sx = uh - 1 - uy;
        *sy = ux;
        break;  // 0th row left, 0th column bottom
    default:
        *sx = ux;
        *sy = uy;
        break;
    }
}

}  // namespace

Image ApplyOrientation(const Image& image, int orientation) {
    if (orientation < 2 || orientation > 8 || image.isEmpty()) return image.withOrientation(1);
    const bool swaps = orientation >= 5;
    const int uw = swaps ? image.height() : image.width();
    const int uh = swaps ? image.width() : image.height();
    const std::size_t stride = static_cast<std::size_t>(uw) * 4;
    std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(uh));
    for (int uy = 0; uy < uh; ++uy) {
        std::uint8_t* dst = out.data() + static_cast<std::size_t>(uy) * stride;
        for (int ux = 0; ux < uw; ++ux) {
            int sx = 0, sy = 0;
            storedPixel(orientation, ux, uy, uw, uh, &sx, &sy);
            std::memcpy(dst + static_cast<std::size_t>(ux) * 4, image.row(sy) + static_cast<std::size_t>(sx) * 4, 4);
        }
    }
    Image result(uw, uh, stride, std::move(out));
    return swaps ? result.withExtent(image.extentHeight(), image.extentWidth())
                 : result.withExtent(image.extentWidth(), image.extentHeight());
}

void UprightToStored(int orientation, double storedWidth, double storedHeight, double x, double y, double* storedX,
                     double* storedY) {
    // The continuous form of storedPixel: a point, not a pixel index, so the
    // "- 1" of the pixel form becomes a reflection about the full size.
    const bool swaps = orientation >= 5 && orientation <= 8;
    const double uw = swaps ? storedHeight : storedWidth;
    const double uh = swaps ? storedWidth : storedHeight;
    switch (orientation) {
    case 2:
        *storedX = uw - x;
        *storedY = y;
        break;
    case 3:
        *storedX = uw - x;
        *storedY = uh - y;
        break;
    case 4:
        *storedX = x;
        *storedY = uh - y;
        break;
    case 5:
        *storedX = y;
        *storedY = x;
        break;
    case 6:
        *storedX = y;
        *storedY = uw - x;
        break;
    case 7:
        *storedX = uh - y;
        *storedY = uw - x;
        break;
    case 8:
        *storedX = uh - y;
        *storedY = x;
        break;
    default:
        *storedX = x;
        *storedY = y;
        break;
    }
}

}  // namespace platform
