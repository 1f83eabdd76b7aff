/*
 * The parser reads the document through its base class. The handlers iconFound, rootDevice and
 * embeddedDevice receive element events. The accessor pairs hold the texts of the entry being read
 * until a handler decides they belong to the device. Two stacks save the UDN and friendly name
 * around each embedded entry.
 */
#pragma once
// Reads a device description (UPnP Device Architecture 1.1, section 2.3) into
// the device whose UDN it lists: the root entry's texts, or those of an
// embedded entry at any depth, and the root's icon nearest 48 pixels high.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upnp/BasicParser.h"

namespace upnp {

class BasicUPnPDevice;

// Holds only a reference to the device, so one parser fills one device, and parse() is what reads
// and downloads.
class BasicDeviceParser : public BasicParser {
public:
    // The device must outlive the parser.
    explicit BasicDeviceParser(BasicUPnPDevice& device);
    // Defined out of line, next to the constructor.
    ~BasicDeviceParser() override;

    // 0 on success, -1 when the description cannot be fetched or read.
    std::int32_t parse();

    // Each handler takes the event name. "ElementStart" prepares or saves state, and any other
    // name is treated as the element's end.
    void iconFound(const std::string& event);
    void rootDevice(const std::string& event);
    void embeddedDevice(const std::string& event);

    // These setters are the text callbacks the constructor registers. Each holds the last text
    // seen for its element, or nullopt.
    const std::optional<std::string>& iconURL() const { return mIconURL; }
    void setIconURL(std::optional<std::string> text) { mIconURL = std::move(text); }
    const std::optional<std::string>& iconWidth() const { return mIconWidth; }
    void setIconWidth(std::optional<std::string> text) { mIconWidth = std::move(text); }
    const std::optional<std::string>& iconHeight() const { return mIconHeight; }
    void setIconHeight(std::optional<std::string> text) { mIconHeight = std::move(text); }
    const std::optional<std::string>& iconMime() const { return mIconMime; }
    void setIconMime(std::optional<std::string> text) { mIconMime = std::move(text); }
    const std::optional<std::string>& iconDepth() const { return mIconDepth; }
    void setIconDepth(std::optional<std::string> text) { mIconDepth = std::move(text); }
    const std::optional<std::string>& udn() const { return mUdn; }
    void setUdn(std::optional<std::string> text) { mUdn = std::move(text); }
    const std::optional<std::string>& friendlyName() const { return mFriendlyName; }
    void setFriendlyName(std::optional<std::string> text) { mFriendlyName = std::move(text); }
    const std::optional<std::string>& manufacturer() const { return mManufacturer; }
    void setManufacturer(std::optional<std::string> text) { mManufacturer = std::move(text); }
    const std::optional<std::string>& manufacturerURLString() const { return mManufacturerURLString; }
    void setManufacturerURLString(std::optional<std::string> text) { mManufacturerURLString = std::move(text); }
    const std::optional<std::string>& modelDescription() const { return mModelDescription; }
    void setModelDescription(std::optional<std::string> text) { mModelDescription = std::move(text); }
    const std::optional<std::string>& modelName() const { return mModelName; }
    void setModelName(std::optional<std::string> text) { mModelName = std::move(text); }
    const std::optional<std::string>& modelNumber() const { return mModelNumber; }
    void setModelNumber(std::optional<std::string> text) { mModelNumber = std::move(text); }
    const std::optional<std::string>& modelURLString() const { return mModelURLString; }
    void setModelURLString(std::optional<std::string> text) { mModelURLString = std::move(text); }
    const std::optional<std::string>& serialNumber() const { return mSerialNumber; }
    void setSerialNumber(std::optional<std::string> text) { mSerialNumber = std::move(text); }

private:
    // Written only by the handlers and by parse(). It must outlive the parser, as the
    // constructor's comment says.
    BasicUPnPDevice& device;
    // One entry is pushed per open embedded device and popped at its end, so their depth follows
    // the nesting of deviceList entries.
    std::vector<std::optional<std::string>> friendlyNameStack, udnStack;
    // Fields of the icon being read. iconFound compares them with the device's current icon when
    // the icon element ends.
    std::optional<std::string> mIconURL, mIconWidth, mIconHeight, mIconMime, mIconDepth;
    // Texts of the device entry being read. mUdn decides whether any of them reach the device.
    std::optional<std::string> mUdn, mFriendlyName, mManufacturer, mManufacturerURLString, mModelDescription,
        mModelName, mModelNumber, mModelURLString, mSerialNumber;
};

}  // namespace upnp
