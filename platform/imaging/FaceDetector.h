#pragma once
// Frontal face detection with an OpenCV Haar cascade (opencv-data).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/Image.h"

namespace platform {

// A rectangle in the image's extent coordinates, origin at the lower left.
struct FaceRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    // The smallest rectangle containing both.
    FaceRect united(const FaceRect& other) const;
    bool operator==(const FaceRect&) const = default;
};

class FaceDetector {
public:
    // Loads the cascade: $PELLOVANI_FACE_CASCADE when set, else the frontal
    // face cascade of opencv-data. isValid() is false when none could be loaded.
    FaceDetector();
    ~FaceDetector();
    FaceDetector(const FaceDetector&) = delete;
    FaceDetector& operator=(const FaceDetector&) = delete;

    bool isValid() const;
    const std::string& cascadePath() const;

    // The faces in the image, in the order found. The image is searched upright
    // (its orientation property is applied to a copy first), on a copy reduced
    // to about 1000 pixels on the long side; the rectangles are given in the
    // image's own extent coordinates (stored orientation, original pixel size),
    // origin at the lower left.
    std::vector<FaceRect> detectFaces(const Image& image) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace platform
