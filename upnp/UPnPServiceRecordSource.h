#pragma once
// What a device asks of the device database: the SSDP service records that
// share its UUID. UPnPDB answers it from the SSDP snapshot; tests give their
// own records.
#include <memory>
#include <string>
#include <vector>

#include "upnp/ssdp/SSDPDBDevice_ObjC.h"

namespace upnp {

class UPnPServiceRecordSource {
public:
    virtual ~UPnPServiceRecordSource() = default;
    // Every service record (isservice) whose uuid equals the given text, in
    // snapshot order.
    virtual std::vector<std::shared_ptr<const SSDPDBDevice_ObjC>> getSSDPServicesForUUID(const std::string& uuid) = 0;
};

}  // namespace upnp
