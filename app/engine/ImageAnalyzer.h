#pragma once
// Finds the faces in a picture, for the Ken Burns motion to aim at.
#include <optional>

#include "platform/animation/Geometry.h"
#include "platform/imaging/Image.h"

class ImageAnalyzer {
public:
    // The smallest rectangle covering every face found, in the image's extent
    // coordinates (origin at the lower left); none when no face is found or no
    // detector can be made. The image is searched upright: its own orientation
    // property is applied once, so a full image that has been turned already
    // (orientation 1) is not turned again.
    std::optional<platform::RectF> detectFaceRegion(const platform::Image& image) const;
};
