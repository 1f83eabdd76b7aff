#pragma once
// EXIF orientation (TIFF tag 274, values 1..8): how the stored rows and columns
// map onto the upright picture.
#include "platform/imaging/Image.h"

namespace platform {

// Turns and mirrors the pixels as the value says; the result reports
// orientation 1 and, for 5..8, the extent's width and height swapped. Values
// outside 1..8 count as 1 (the image is returned as it is).
Image ApplyOrientation(const Image& image, int orientation);

// Where the point (x, y) of the upright picture (top-left origin, continuous
// coordinates over width x height of the upright picture) lies in the stored
// picture of the given stored width and height.
void UprightToStored(int orientation, double storedWidth, double storedHeight, double x, double y, double* storedX,
                     double* storedY);

}  // namespace platform
