#pragma once
// A media server: its ContentDirectory, ConnectionManager and AVTransport
// services and their cached SOAP action objects.
#include <memory>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/SoapActionsAVTransport1.h"
#include "upnp/SoapActionsConnectionManager1.h"
#include "upnp/SoapActionsContentDirectory1.h"

namespace upnp {

class MediaServer1Device : public BasicUPnPDevice {
public:
    static constexpr const char* kAVTransportServiceType = "urn:schemas-upnp-org:service:AVTransport:1";
    static constexpr const char* kConnectionManagerServiceType = "urn:schemas-upnp-org:service:ConnectionManager:1";
    static constexpr const char* kContentDirectoryServiceType = "urn:schemas-upnp-org:service:ContentDirectory:1";

    using BasicUPnPDevice::BasicUPnPDevice;
    ~MediaServer1Device() override;

    // The service (set up on first use), or none when the device has no such service.
    std::shared_ptr<BasicUPnPService> avTransportService();
    std::shared_ptr<BasicUPnPService> connectionManagerService();
    std::shared_ptr<BasicUPnPService> contentDirectoryService();
    // The service's action object, kept once there is one.
    std::shared_ptr<SoapActionsAVTransport1> avTransport();
    std::shared_ptr<SoapActionsConnectionManager1> connectionManager();
    std::shared_ptr<SoapActionsContentDirectory1> contentDirectory();

private:
    std::shared_ptr<SoapActionsAVTransport1> mAvTransport;
    std::shared_ptr<SoapActionsConnectionManager1> mConnectionManager;
    std::shared_ptr<SoapActionsContentDirectory1> mContentDirectory;
};

}  // namespace upnp
