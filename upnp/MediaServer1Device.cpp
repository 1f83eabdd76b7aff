/*
 * Gives access to a media server's three services and their action objects. Each action object is
 * stored in its member the first time cachedAction finds one.
 */
#include "upnp/MediaServer1Device.h"

#include "platform/core/Log.h"

namespace upnp {

MediaServer1Device::~MediaServer1Device() {
    // Logs how many owners the ContentDirectory action object still has as the device goes away.
    // Playlists and callers may hold it too.
    if (mContentDirectory)
        platform::LogF("[mContentDirectory retainCount]=%lu",
                       static_cast<unsigned long>(mContentDirectory.use_count()));
}

std::shared_ptr<BasicUPnPService> MediaServer1Device::avTransportService() {
    return getServiceForType(kAVTransportServiceType);
}

std::shared_ptr<BasicUPnPService> MediaServer1Device::connectionManagerService() {
    return getServiceForType(kConnectionManagerServiceType);
}

std::shared_ptr<BasicUPnPService> MediaServer1Device::contentDirectoryService() {
    return getServiceForType(kContentDirectoryServiceType);
}

std::shared_ptr<SoapActionsAVTransport1> MediaServer1Device::avTransport() {
    return cachedAction(mAvTransport, kAVTransportServiceType);
}

std::shared_ptr<SoapActionsConnectionManager1> MediaServer1Device::connectionManager() {
    return cachedAction(mConnectionManager, kConnectionManagerServiceType);
}

std::shared_ptr<SoapActionsContentDirectory1> MediaServer1Device::contentDirectory() {
    return cachedAction(mContentDirectory, kContentDirectoryServiceType);
}

}  // namespace upnp
