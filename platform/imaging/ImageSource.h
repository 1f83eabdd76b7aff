#pragma once
// An image file opened for reading: the properties of its first image, its
// thumbnail and its decoded pixels. The container is recognised by its content
// (the file name only tells camera raw files from plain TIFF files).
//
// JPEG is decoded with libjpeg-turbo (DCT scaling for thumbnails and reduced
// decodes), PNG/TIFF/WebP/BMP with OpenCV (orientation ignored by the decoder,
// since we apply it ourselves), GIF with giflib (first frame), HEIC/HEIF with
// libheif, camera raw with LibRaw; metadata (orientation, the embedded
// thumbnail) comes from exiv2.
//
// Untrusted input: a file whose header announces more than maxPixelCount pixels
// is refused before any pixel is decoded; truncated or corrupt data fails with
// an error text, never a crash or a half-decoded image.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/Image.h"

namespace platform {

enum class ImageFormat { JPEG, PNG, TIFF, WebP, GIF, BMP, HEIF, CameraRaw };

struct ImageProperties {
    ImageFormat format = ImageFormat::JPEG;
    // The size of the stored pixels (before the orientation is applied).
    int pixelWidth = 0;
    int pixelHeight = 0;
    // The EXIF orientation value as stored, when the file holds one. Containers
    // whose decoder turns the picture itself (HEIF transformations, camera raw
    // flips) report none.
    std::optional<int> orientation;
    bool hasEmbeddedThumbnail = false;
};

// The orientation to apply: the stored value when it is 1..8, else 1.
int EffectiveOrientation(const std::optional<int>& stored);

// The size wanted from a reduced decode: the result's long side is at least
// min(longSide, stored long side) and its short side at least
// min(shortSide, stored short side) after fitting, never larger than needed
// (the picture is scaled by min(1, longSide / L, shortSide / S)). Zero fields
// ask for the full size.
struct DecodeSize {
    int longSide = 0;
    int shortSide = 0;
};

class ImageSource {
public:
    // Pictures beyond this many pixels are refused (a 200-megapixel RGBA
    // buffer is 800 MB).
    static constexpr std::int64_t maxPixelCount = 200'000'000;
    // Files beyond this size are not read.
    static constexpr std::int64_t maxFileSize = std::int64_t{1} << 30;

    // None when the file cannot be read or is not an image of a known kind;
    // the reason goes to *error when given.
    static std::shared_ptr<const ImageSource> create(const std::string& path, std::string* error = nullptr);
    // The same from bytes in memory (nameHint may carry the file name).
    static std::shared_ptr<const ImageSource> createWithData(std::vector<std::uint8_t> data,
                                                             const std::string& nameHint = {},
                                                             std::string* error = nullptr);

    const ImageProperties& properties() const { return _properties; }
    // The effective orientation (1..8) of the first image.
    int orientation() const { return EffectiveOrientation(_properties.orientation); }

    // A thumbnail at most maxPixelSize on its long edge, turned upright (it
    // reports orientation 1): the thumbnail stored in the file when there is one,
    // else one made from the image. Never enlarged. None on failure.
    ImagePtr thumbnail(int maxPixelSize, std::string* error = nullptr) const;

    // The first image as stored (not turned: it reports the stored orientation),
    // reduced as the size asks; its extent is the stored pixel size.
    ImagePtr decode(DecodeSize size = {}, std::string* error = nullptr) const;
    // decode() with the orientation applied once: it reports orientation 1 and
    // its extent is the upright picture's size.
    ImagePtr decodeUpright(DecodeSize size = {}, std::string* error = nullptr) const;

    ~ImageSource();

private:
    struct Impl;
    ImageSource(std::unique_ptr<Impl> impl, ImageProperties properties);
    // fast: the quicker, slightly less exact transforms, for thumbnails.
    ImagePtr decodeReduced(DecodeSize size, bool fast, std::string* error) const;
    std::unique_ptr<Impl> _impl;
    ImageProperties _properties;
};

}  // namespace platform
