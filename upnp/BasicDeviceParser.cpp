/*
 * Fills a BasicUPnPDevice from its description document. The constructor registers, for each
 * element path, an event callback or a text callback on the base parser. Text callbacks fill this
 * parser's own fields. The event handlers copy those fields into the device, and only when the UDN
 * they collected equals the device's uuid. parse() fetches and reads the document from the
 * device's XML location, resolves the base, manufacturer and model URLs, and, when reading
 * succeeded, downloads the icon that iconFound chose.
 */
#include "upnp/BasicDeviceParser.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/net/URLLoader.h"
#include "upnp/BasicUPnPDevice.h"
#include "upnp/UIImage.h"
#include "upnp/UPnPExtentions.h"

namespace upnp {

namespace {

// The picture formats an icon may have; anything else (SVG among them) is
// passed over when the icon is chosen.
constexpr std::array<std::string_view, 11> kIconTypes = {"jpeg", "jpg",  "tiff", "tif", "gif", "png",
                                                         "bmp",  "BMPf", "ico",  "cur", "xbm"};

// Icons are wanted 48 pixels high (a list row); the distance is taken in 64
// bits so that no height a device claims can overflow it.
constexpr std::int64_t kWantedIconHeight = 48;

// Example: heights 32 and 64 are both 16 away from 48, so neither replaces the other, because
// iconFound replaces the chosen icon only on a strictly smaller distance.
std::int64_t DistanceFromWanted(std::int32_t height) {
    return std::llabs(kWantedIconHeight - static_cast<std::int64_t>(height));
}

// An absent element reads as 0, which iconFound treats as having no size yet.
std::int32_t NumberOf(const std::optional<std::string>& text) { return text ? IntegerValue(*text) : 0; }

// Icons come from the device's own HTTP server; this is plenty for any icon.
constexpr std::size_t kMaxIconDownloadBytes = UIImage::kMaxIconBytes;
// Together with the byte cap, this bounds one icon download even when the device's server stalls
// or sends too much.
constexpr std::chrono::seconds kIconTimeout{15};

}  // namespace

// Each addAsset call below names an element path and then two callbacks. The first gets element
// events ("ElementStart" or an end event), the second gets the element's text, and the unused one
// is nullptr.
BasicDeviceParser::BasicDeviceParser(BasicUPnPDevice& device) : BasicParser(false), device(device) {
    using Setter = void (BasicDeviceParser::*)(std::optional<std::string>);
    // Turns a member setter into a text callback, so each path below only names its setter.
    auto text = [this](Setter setter) { return [this, setter](const std::string& value) { (this->*setter)(value); }; };
    auto path = [](std::initializer_list<const char*> names) {
        return std::vector<std::string>(names.begin(), names.end());
    };
    addAsset(
        path({"root", "device"}), [this](const std::string& event) { rootDevice(event); }, nullptr);
    addAsset(path({"root", "device", "UDN"}), nullptr, text(&BasicDeviceParser::setUdn));
    addAsset(path({"root", "device", "friendlyName"}), nullptr, text(&BasicDeviceParser::setFriendlyName));
    addAsset(path({"root", "device", "modelDescription"}), nullptr, text(&BasicDeviceParser::setModelDescription));
    addAsset(path({"root", "device", "modelName"}), nullptr, text(&BasicDeviceParser::setModelName));
    addAsset(path({"root", "device", "modelNumber"}), nullptr, text(&BasicDeviceParser::setModelNumber));
    addAsset(path({"root", "device", "modelURL"}), nullptr, text(&BasicDeviceParser::setModelURLString));
    addAsset(path({"root", "device", "serialNumber"}), nullptr, text(&BasicDeviceParser::setSerialNumber));
    addAsset(path({"root", "device", "manufacturer"}), nullptr, text(&BasicDeviceParser::setManufacturer));
    addAsset(path({"root", "device", "manufacturerURL"}), nullptr, text(&BasicDeviceParser::setManufacturerURLString));
    addAsset(
        path({"root", "device", "iconList", "icon"}), [this](const std::string& event) { iconFound(event); }, nullptr);
    addAsset(path({"root", "device", "iconList", "icon", "mimetype"}), nullptr, text(&BasicDeviceParser::setIconMime));
    addAsset(path({"root", "device", "iconList", "icon", "width"}), nullptr, text(&BasicDeviceParser::setIconWidth));
    addAsset(path({"root", "device", "iconList", "icon", "height"}), nullptr, text(&BasicDeviceParser::setIconHeight));
    addAsset(path({"root", "device", "iconList", "icon", "depth"}), nullptr, text(&BasicDeviceParser::setIconDepth));
    addAsset(path({"root", "device", "iconList", "icon", "url"}), nullptr, text(&BasicDeviceParser::setIconURL));
    // URLBase goes straight to the device, not to a field of the parser, so parse() can read it
    // back as baseURLString().
    addAsset(path({"root", "URLBase"}), nullptr,
             [this](const std::string& value) { this->device.setBaseURLString(value); });
    // Embedded entries write the same mUdn and mFriendlyName fields as the root entry.
    // embeddedDevice saves them when the entry starts and restores them when it ends, so a root
    // UDN read before its deviceList is still there when root/device ends.
    addAsset(
        path({"*", "device", "deviceList", "device"}), [this](const std::string& event) { embeddedDevice(event); },
        nullptr);
    addAsset(path({"*", "device", "deviceList", "device", "UDN"}), nullptr, text(&BasicDeviceParser::setUdn));
    addAsset(path({"*", "device", "deviceList", "device", "friendlyName"}), nullptr,
             text(&BasicDeviceParser::setFriendlyName));
    addAsset(path({"*", "device", "deviceList", "device", "manufacturer"}), nullptr,
             text(&BasicDeviceParser::setManufacturer));
    addAsset(path({"*", "device", "deviceList", "device", "manufacturerURL"}), nullptr,
             text(&BasicDeviceParser::setManufacturerURLString));
}

BasicDeviceParser::~BasicDeviceParser() = default;

// The device's URLs are resolved before the result is checked, so a failed read still leaves the
// device with whatever was set before the failure.
std::int32_t BasicDeviceParser::parse() {
    const std::int32_t result = parseFromURL(device.xmlLocation());

    const auto baseText = device.baseURLString().value_or(device.xmlLocation());
    if (auto base = platform::URLLoader::resolve(baseText, "")) device.setBaseURL(std::move(base));
    // An empty string counts as absent, so it is neither resolved nor set.
    auto urlOf = [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text || text->empty()) return std::nullopt;
        return platform::URLLoader::resolve(*text, "");
    };
    if (auto url = urlOf(device.manufacturerURLString())) device.setManufacturerURL(std::move(url));
    if (auto url = urlOf(device.modelURLString())) device.setModelURL(std::move(url));
    if (result != 0) return result;

    // The icon URL in a description is usually relative, so it is only fetched when a base URL
    // exists to resolve it against.
    const auto iconURL = device.smallIconURL();
    const auto base = device.baseURL();
    if (iconURL && base) {
        if (const auto url = platform::URLLoader::resolve(*base, *iconURL)) {
            platform::URLRequest request;
            request.url = *url;
            request.timeout = kIconTimeout;
            request.maxBodyBytes = kMaxIconDownloadBytes;
            platform::URLResponse response;
            platform::URLError error;
            std::shared_ptr<UIImage> image;
            // A failed request or a status outside 200–299 leaves image null. setSmallIcon is
            // called either way, so the device always gets the result of this attempt.
            if (platform::URLLoader::sendSynchronousRequest(request, &response, &error) && response.statusCode >= 200 &&
                response.statusCode <= 299)
                image = UIImage::imageWithData(response.body);
            device.setSmallIcon(std::move(image));
        }
    }
    // 0 even when the icon could not be fetched: the icon is optional.
    return 0;
}

// Acts on the end of root/device, when all its child texts have been read. The copy only happens
// if the UDN read equals the device's uuid, so a description listing another UDN changes nothing.
void BasicDeviceParser::rootDevice(const std::string& event) {
    if (event != "ElementStop") return;
    if (!mUdn || *mUdn != device.uuid()) return;
    device.setUdn(mUdn);
    device.setFriendlyName(mFriendlyName);
    device.setManufacturer(mManufacturer);
    device.setManufacturerURLString(mManufacturerURLString);
    device.setModelDescription(mModelDescription);
    device.setModelName(mModelName);
    device.setModelNumber(mModelNumber);
    device.setModelURLString(mModelURLString);
    device.setSerialNumber(mSerialNumber);
}

// Every event other than "ElementStart" is handled as the end of the embedded entry. At that point
// the entry's texts go to the device if its UDN matches. Then the values saved at its start are
// restored, so nested entries unwind in order.
void BasicDeviceParser::embeddedDevice(const std::string& event) {
    if (event == "ElementStart") {
        udnStack.push_back(mUdn);
        friendlyNameStack.push_back(mFriendlyName);
        return;
    }
    if (mUdn && *mUdn == device.uuid()) {
        device.setFriendlyName(mFriendlyName);
        device.setUdn(mUdn);
        device.setManufacturer(mManufacturer);
        device.setManufacturerURLString(mManufacturerURLString);
    }
    if (!udnStack.empty()) {
        mUdn = std::move(udnStack.back());
        udnStack.pop_back();
    }
    if (!friendlyNameStack.empty()) {
        mFriendlyName = std::move(friendlyNameStack.back());
        friendlyNameStack.pop_back();
    }
}

void BasicDeviceParser::iconFound(const std::string& event) {
    // Clearing at each icon start keeps one icon's URL, size or MIME type from carrying into the
    // next icon.
    if (event == "ElementStart") {
        mIconURL.reset();
        mIconWidth.reset();
        mIconHeight.reset();
        mIconMime.reset();
        return;
    }
    if (!mIconMime) return;
    bool known = false;
    // Matched by substring, so "image/png" is accepted through "png", while "image/svg+xml"
    // matches no entry and the icon is skipped.
    for (auto type : kIconTypes)
        if (mIconMime->find(type) != std::string::npos) {
            known = true;
            break;
        }
    if (!known) return;
    // A zero width or height on the device means no icon has been chosen yet, so the first icon of
    // a known type is taken as it is.
    if (device.smallIconWidth() == 0 || device.smallIconHeight() == 0) {
        device.setSmallIconWidth(NumberOf(mIconWidth));
        device.setSmallIconHeight(NumberOf(mIconHeight));
        device.setSmallIconURL(mIconURL);
        return;
    }
    // Example: the chosen icon is 120 high (distance 72) and this one is 48 high (distance 0), so
    // this one replaces it.
    if (DistanceFromWanted(NumberOf(mIconHeight)) < DistanceFromWanted(device.smallIconHeight())) {
        device.setSmallIconWidth(NumberOf(mIconWidth));
        device.setSmallIconHeight(NumberOf(mIconHeight));
        device.setSmallIconDepth(NumberOf(mIconDepth));
        device.setSmallIconURL(mIconURL);
    }
}

}  // namespace upnp
