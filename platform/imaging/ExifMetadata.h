#pragma once
// What the imaging layer reads through exiv2: the EXIF orientation, the
// embedded thumbnail and the pixel size the container announces.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ExifMetadata {
    std::optional<int> orientation;
    std::vector<std::uint8_t> thumbnail;  // JPEG data; empty when the file has none
    int pixelWidth = 0;                   // 0 when exiv2 does not know it
    int pixelHeight = 0;
};

// Never throws; unreadable metadata gives an empty record.
ExifMetadata ReadExifMetadata(const std::uint8_t* data, std::size_t size);

}  // namespace platform
