#pragma once
// Fixtures for imaging tests, all made by the test itself: pictures with
// distinct corners, files in every supported container, and EXIF edits.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/imaging/Image.h"

namespace testimages {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    int r, g, b;
};

// The corner colours of CornerImage: every one of the eight orientations puts
// a different pair of them at the upright top corners.
inline constexpr Rgb kTopLeft{230, 20, 20};       // red
inline constexpr Rgb kTopRight{20, 200, 20};      // green
inline constexpr Rgb kBottomLeft{20, 20, 230};    // blue
inline constexpr Rgb kBottomRight{230, 230, 20};  // yellow
inline constexpr Rgb kMiddle{128, 128, 128};

// width x height, grey, with a block of block x block pixels in each corner.
platform::Image CornerImage(int width, int height, int block);
// A smooth colour gradient (compresses like a photograph, cheap to encode).
platform::Image GradientImage(int width, int height);
platform::Image SolidImage(int width, int height, Rgb colour);

// The colour at (x, y) and whether it is within tolerance of the expected one
// (lossy codecs move colours a little).
Rgb ColourAt(const platform::Image& image, int x, int y);
bool Near(Rgb actual, Rgb expected, int tolerance = 40);

Bytes EncodeJpeg(const platform::Image& image, int quality = 95);
// Encodes through OpenCV by extension ("png", "tiff", "webp", "bmp").
Bytes EncodeWithOpenCV(const platform::Image& image, const std::string& extension);
Bytes EncodeGif(const platform::Image& image);

// Small valid files whose header announces width x height; no pixel data
// backs the claim.
Bytes JpegAnnouncing(int width, int height);
Bytes PngAnnouncing(int width, int height);

// A minimal uncompressed DNG (RGGB mosaic, 16 bits) of the picture, with the
// given TIFF orientation tag.
Bytes EncodeDng(const platform::Image& image, int orientation);

void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);

// EXIF edits through exiv2; false when they fail.
bool SetExifOrientation(const std::string& path, int orientation);
bool SetExifThumbnail(const std::string& path, const Bytes& jpeg);

// A private folder under $TMPDIR, removed with its contents on destruction.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// Paths of the face photographs shipped by Debian packages.
std::string AstronautPath();
std::string GraceHopperPath();
std::string ChelseaPath();

}  // namespace testimages
