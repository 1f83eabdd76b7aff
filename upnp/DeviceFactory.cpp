/*
 * Chooses the device class for an SSDP record by comparing its URN against a fixed table of exact
 * strings. The first match wins, and any other URN gets a plain BasicUPnPDevice. Every device is
 * built with the same snapshot of the links.
 */
#include "upnp/DeviceFactory.h"

#include <functional>
#include <utility>

#include "upnp/BinaryLight1Device.h"
#include "upnp/DigitalSecurityCamera1Device.h"
#include "upnp/DimmableLight1Device.h"
#include "upnp/InternetGateway2Device.h"
#include "upnp/LAN1Device.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/MediaServer1Device.h"
#include "upnp/TelephonyClient1Device.h"
#include "upnp/TelephonyServer1Device.h"
#include "upnp/WAN2Device.h"
#include "upnp/WANConnection1Device.h"
#include "upnp/WANConnection2Device.h"

namespace upnp {

namespace {

using Maker = std::shared_ptr<BasicUPnPDevice> (*)(const SSDPDBDevice_ObjC&, const UPnPLinks&);

// Each listed class must have a constructor taking the record and the links. One instantiation of
// this template per class gives the table a plain function pointer.
template <class Device>
std::shared_ptr<BasicUPnPDevice> Make(const SSDPDBDevice_ObjC& ssdp, const UPnPLinks& links) {
    return std::make_shared<Device>(ssdp, links);
}

// Device type URNs (UPnP Forum device templates), compared as exact text.
const std::pair<const char*, Maker> kDeviceClasses[] = {
    {"urn:schemas-upnp-org:device:MediaRenderer:1", Make<MediaRenderer1Device>},
    {"urn:schemas-upnp-org:device:MediaServer:1", Make<MediaServer1Device>},
    {"urn:schemas-upnp-org:device:BinaryLight:1", Make<BinaryLight1Device>},
    {"urn:schemas-upnp-org:device:DimmableLight:1", Make<DimmableLight1Device>},
    {"urn:schemas-upnp-org:device:WANConnectionDevice:1", Make<WANConnection1Device>},
    {"urn:schemas-upnp-org:device:WANConnectionDevice:2", Make<WANConnection2Device>},
    {"urn:schemas-upnp-org:device:DigitalSecurityCamera:1", Make<DigitalSecurityCamera1Device>},
    {"urn:schemas-upnp-org:device:InternetGatewayDevice:2", Make<InternetGateway2Device>},
    {"urn:schemas-upnp-org:device:WANDevice:2", Make<WAN2Device>},
    {"urn:schemas-upnp-org:device:LANDevice:1", Make<LAN1Device>},
    {"urn:schemas-upnp-org:device:TelephonyClient:1", Make<TelephonyClient1Device>},
    {"urn:schemas-upnp-org:device:TelephonyServer:1", Make<TelephonyServer1Device>},
};

}  // namespace

void DeviceFactory::setLinks(UPnPLinks links) {
    std::lock_guard<std::mutex> guard(mMutex);
    mLinks = std::move(links);
}

UPnPLinks DeviceFactory::links() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mLinks;
}

std::shared_ptr<BasicUPnPDevice> DeviceFactory::allocDeviceForSSDPDevice(const SSDPDBDevice_ObjC& ssdp) const {
    // The links are copied once, outside the loop. The device then gets one consistent set even if
    // setLinks() runs meanwhile, and no lock is held while it is constructed.
    const auto currentLinks = links();
    for (const auto& [urn, make] : kDeviceClasses)
        if (ssdp.urn() == urn) return make(ssdp, currentLinks);
    return std::make_shared<BasicUPnPDevice>(ssdp, currentLinks);
}

}  // namespace upnp
