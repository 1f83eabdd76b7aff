/*
 * Turns icon bytes into a UIImage, refusing bad input at the cheapest check first: the data size,
 * then the dimensions the header declares, then the decode itself.
 */
#include "upnp/UIImage.h"

#include <vector>

#include "platform/imaging/ImageSource.h"

namespace upnp {

std::shared_ptr<UIImage> UIImage::imageWithData(std::string_view data) {
    if (data.empty() || data.size() > kMaxIconBytes) return nullptr;
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    const auto source = platform::ImageSource::createWithData(std::move(bytes));
    if (!source) return nullptr;
    const auto& properties = source->properties();
    // Checked before decode, so data declaring 5000 by 16 pixels is refused with no pixels
    // decoded.
    if (properties.pixelWidth <= 0 || properties.pixelHeight <= 0 || properties.pixelWidth > kMaxIconSide ||
        properties.pixelHeight > kMaxIconSide)
        return nullptr;
    auto image = source->decode();
    if (!image || image->isEmpty()) return nullptr;
    return std::make_shared<UIImage>(std::move(image));
}

}  // namespace upnp
