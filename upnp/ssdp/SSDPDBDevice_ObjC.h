#pragma once
// An immutable snapshot of one SSDP cache record, as the rest of the control
// point sees it. Texts that are not ASCII come out empty.
#include <cstdint>
#include <string>

#include "upnp/ssdp/SSDPDB.h"

namespace upnp {

class SSDPDBDevice_ObjC {
public:
    // A snapshot is made only from a record.
    SSDPDBDevice_ObjC() = delete;
    explicit SSDPDBDevice_ObjC(const SSDPDBDevice& device);

    bool isdevice() const { return mIsDevice; }
    bool isroot() const { return mIsRoot; }
    bool isservice() const { return mIsService; }
    const std::string& uuid() const { return mUUID; }
    const std::string& urn() const { return mURN; }
    const std::string& usn() const { return mUSN; }
    const std::string& type() const { return mType; }
    const std::string& version() const { return mVersion; }
    const std::string& host() const { return mHost; }
    const std::string& location() const { return mLocation; }
    std::uint32_t ip() const { return mIP; }  // network byte order
    std::uint16_t port() const { return mPort; }

private:
    bool mIsDevice, mIsRoot, mIsService;
    std::string mUUID, mURN, mUSN, mType, mVersion, mHost, mLocation;
    std::uint32_t mIP;
    std::uint16_t mPort;
};

}  // namespace upnp
