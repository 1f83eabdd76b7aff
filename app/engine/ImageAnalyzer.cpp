#include "app/engine/ImageAnalyzer.h"

#include <mutex>

#include "platform/core/Log.h"
#include "platform/imaging/FaceDetector.h"

std::optional<platform::RectF> ImageAnalyzer::detectFaceRegion(const platform::Image& image) const {
    // A new detector per picture: nothing is shared between slides, so nothing
    // needs a lock, and loading the cascade is small next to a clip's export.
    platform::FaceDetector detector;
    if (!detector.isValid()) {
        static std::once_flag warned;
        std::call_once(warned,
                       [] { platform::Log("WARNING: no face detector could be loaded; slides move at random"); });
        return std::nullopt;
    }
    const std::vector<platform::FaceRect> faces = detector.detectFaces(image);
    if (faces.empty()) return std::nullopt;
    platform::FaceRect region = faces.front();
    for (std::size_t i = 1; i < faces.size(); ++i) region = region.united(faces[i]);
    return platform::RectF(region.x, region.y, region.width, region.height);
}
