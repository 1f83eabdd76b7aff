#pragma once
// The picture of a device icon, decoded from the bytes a device serves.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/imaging/Image.h"

namespace upnp {

class UIImage {
public:
    // Icons are small (UPnP Device Architecture 1.1, section 2.3 lists 16 to
    // 120 pixels); a header announcing more than this on a side is refused
    // before any pixel is decoded.
    static constexpr int kMaxIconSide = 1024;
    // Larger icon data is not decoded.
    static constexpr std::size_t kMaxIconBytes = 4u << 20;

    // None when the data is empty, too large or not a decodable picture.
    static std::shared_ptr<UIImage> imageWithData(std::string_view data);

    explicit UIImage(platform::ImagePtr image) : mImage(std::move(image)) {}
    const platform::ImagePtr& image() const { return mImage; }
    int width() const { return mImage ? mImage->width() : 0; }
    int height() const { return mImage ? mImage->height() : 0; }

private:
    platform::ImagePtr mImage;
};

}  // namespace upnp
