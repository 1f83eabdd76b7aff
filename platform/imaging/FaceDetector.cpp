#include "platform/imaging/FaceDetector.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <unistd.h>

#include "platform/imaging/Orientation.h"

namespace platform {

namespace {

// The search runs on a copy of about this many pixels on its long side: large
// enough for faces of a twentieth of the picture, small enough to stay fast
// and to keep the cascade's response independent of the camera's resolution.
constexpr int kSearchLongSide = 1000;

std::string defaultCascadePath() {
    if (const char* path = std::getenv("PELLOVANI_FACE_CASCADE"); path && *path) return path;
    for (const char* path : {"/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt2.xml",
                             "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
                             "/usr/share/opencv/haarcascades/haarcascade_frontalface_alt2.xml"}) {
        if (access(path, R_OK) == 0) return path;
    }
    return {};
}

}  // namespace

FaceRect FaceRect::united(const FaceRect& other) const {
    const double left = std::min(x, other.x), bottom = std::min(y, other.y);
    const double right = std::max(x + width, other.x + other.width);
    const double top = std::max(y + height, other.y + other.height);
    return {left, bottom, right - left, top - bottom};
}

struct FaceDetector::Impl {
    std::string path;
    std::mutex mutex;  // guards classifier: detectMultiScale keeps scratch state in it
    cv::CascadeClassifier classifier;
    bool valid = false;
};

FaceDetector::FaceDetector() : _impl(std::make_unique<Impl>()) {
    _impl->path = defaultCascadePath();
    try {
        _impl->valid = !_impl->path.empty() && _impl->classifier.load(_impl->path) && !_impl->classifier.empty();
    } catch (const cv::Exception&) {
        _impl->valid = false;
    }
}

FaceDetector::~FaceDetector() = default;

bool FaceDetector::isValid() const { return _impl->valid; }
const std::string& FaceDetector::cascadePath() const { return _impl->path; }

std::vector<FaceRect> FaceDetector::detectFaces(const Image& image) const {
    std::vector<FaceRect> faces;
    if (!_impl->valid || image.isEmpty()) return faces;
    const int orientation = image.orientation() >= 1 && image.orientation() <= 8 ? image.orientation() : 1;

    // Grey, reduced, then turned upright: the cascade knows only upright faces.
    cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<std::uint8_t*>(image.pixels()), image.stride());
    const double reduce = std::min(1.0, static_cast<double>(kSearchLongSide) / std::max(image.width(), image.height()));
    cv::Mat small;
    if (reduce < 1.0)
        cv::resize(rgba, small,
                   cv::Size(std::max(1, static_cast<int>(image.width() * reduce + 0.5)),
                            std::max(1, static_cast<int>(image.height() * reduce + 0.5))),
                   0, 0, cv::INTER_AREA);
    else
        small = rgba;
    cv::Mat grey;
    cv::cvtColor(small, grey, cv::COLOR_RGBA2GRAY);
    switch (orientation) {
    case 2:
        cv::flip(grey, grey, 1);
        break;
    case 3:
        cv::rotate(grey, grey, cv::ROTATE_180);
        break;
    case 4:
        cv::flip(grey, grey, 0);
        break;
    case 5:
        cv::transpose(grey, grey);
        break;
    case 6:
        cv::rotate(grey, grey, cv::ROTATE_90_CLOCKWISE);
        break;
    case 7:
        cv::transpose(grey, grey);
        cv::flip(grey, grey, -1);
        break;
    case 8:
        cv::rotate(grey, grey, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    default:
        break;
    }
    // No histogram equalisation: on a picture with large flat areas it
    // stretches the flat tones and washes out the faces.

    std::vector<cv::Rect> found;
    const int minimum = std::max(24, std::min(grey.cols, grey.rows) / 20);
    {
        std::lock_guard lock(_impl->mutex);
        _impl->classifier.detectMultiScale(grey, found, 1.1, 5, cv::CASCADE_SCALE_IMAGE, cv::Size(minimum, minimum));
    }

    // Back to the stored picture's coordinates, then to its extent with the
    // origin at the lower left.
    const double storedW = small.cols, storedH = small.rows;
    const double toExtentX = image.extentWidth() / storedW, toExtentY = image.extentHeight() / storedH;
    for (const cv::Rect& r : found) {
        double xs[2], ys[2];
        UprightToStored(orientation, storedW, storedH, r.x, r.y, &xs[0], &ys[0]);
        UprightToStored(orientation, storedW, storedH, r.x + r.width, r.y + r.height, &xs[1], &ys[1]);
        const double left = std::min(xs[0], xs[1]), right = std::max(xs[0], xs[1]);
        const double top = std::min(ys[0], ys[1]), bottom = std::max(ys[0], ys[1]);
        faces.push_back(
            {left * toExtentX, (storedH - bottom) * toExtentY, (right - left) * toExtentX, (bottom - top) * toExtentY});
    }
    return faces;
}

}  // namespace platform
