/*
 * Copies one cache record into a snapshot. Each text goes through ascii, which returns it
 * unchanged when every byte is below 128 and empty otherwise, so "uuid:é" becomes ""; flags,
 * address and port are copied as they are.
 */
#include "upnp/ssdp/SSDPDBDevice_ObjC.h"

namespace upnp {

namespace {
std::string ascii(const std::string& text) {
    for (unsigned char c : text)
        if (c > 127) return {};
    return text;
}
}  // namespace

SSDPDBDevice_ObjC::SSDPDBDevice_ObjC(const SSDPDBDevice& device)
    : mIsDevice(device.isdevice),
      mIsRoot(device.isroot),
      mIsService(device.isservice),
      mUUID(ascii(device.uuid)),
      mURN(ascii(device.urn)),
      mUSN(ascii(device.usn)),
      mType(ascii(device.type)),
      mVersion(ascii(device.version)),
      mHost(ascii(device.host)),
      mLocation(ascii(device.location)),
      mIP(device.ip),
      mPort(device.port) {}

}  // namespace upnp
