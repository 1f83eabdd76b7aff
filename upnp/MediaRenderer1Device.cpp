/*
 * Drives a media renderer through its AVTransport, RenderingControl and ConnectionManager action
 * objects. play() sends the playlist's current item: it fetches the item's DIDL-Lite from the
 * playlist's media server, then sends SetPlayMode, SetAVTransportURI and Play, and registers the
 * device for AVTransport events. basicUPnPService closes the loop: a STOPPED TransportState
 * advances the playlist and calls play() again. The protocol lists from GetProtocolInfo are cached
 * under their own mutex.
 */
#include "upnp/MediaRenderer1Device.h"

#include "upnp/MediaServer1Device.h"
#include "upnp/UPnPExtentions.h"

namespace upnp {

// Each device owns one playlist for its whole life, since the member is const.
MediaRenderer1Device::MediaRenderer1Device(const SSDPDBDevice_ObjC& ssdp, UPnPLinks links)
    : BasicUPnPDevice(ssdp, std::move(links)), mPlayList(std::make_shared<MediaPlaylist>()) {}

MediaRenderer1Device::~MediaRenderer1Device() {
    // Only a service that exists already: asking for it through the accessor
    // would fetch its descriptions and subscribe from a destructor.
    if (const auto service = existingServiceForType(kAVTransportServiceType)) service->removeObserver(this);
}

bool MediaRenderer1Device::supportProtocol(const std::string&, bool withCache) {
    {
        std::lock_guard<std::mutex> guard(mProtocolMutex);
        // The cache counts as filled only when both lists are present.
        if (withCache && mProtocolInfoSource && mProtocolInfoSink) return true;
    }
    std::string source, sink;
    // The lock is not held during the network call. A failed GetProtocolInfo leaves any earlier
    // lists in place.
    if (const auto manager = connectionManager()) {
        if (manager->GetProtocolInfoWithOutSource(source, sink) == 0) {
            std::lock_guard<std::mutex> guard(mProtocolMutex);
            mProtocolInfoSource = std::move(source);
            mProtocolInfoSink = std::move(sink);
        }
    }
    return true;
}

std::shared_ptr<BasicUPnPService> MediaRenderer1Device::avTransportService() {
    return getServiceForType(kAVTransportServiceType);
}

std::shared_ptr<BasicUPnPService> MediaRenderer1Device::renderingControlService() {
    return getServiceForType(kRenderingControlServiceType);
}

std::shared_ptr<BasicUPnPService> MediaRenderer1Device::connectionManagerService() {
    return getServiceForType(kConnectionManagerServiceType);
}

std::shared_ptr<SoapActionsAVTransport1> MediaRenderer1Device::avTransport() {
    return cachedAction(mAvTransport, kAVTransportServiceType);
}

std::shared_ptr<SoapActionsRenderingControl1> MediaRenderer1Device::renderingControl() {
    return cachedAction(mRenderingControl, kRenderingControlServiceType);
}

std::shared_ptr<SoapActionsConnectionManager1> MediaRenderer1Device::connectionManager() {
    return cachedAction(mConnectionManager, kConnectionManagerServiceType);
}

std::int32_t MediaRenderer1Device::play() {
    const auto item = mPlayList->GetCurrentTrackItem();
    // Nothing to play: nothing is sent, and the playlist's state stays as it is.
    if (!item) return -1;
    // Stopped before the requests go out, so nextTrack() refuses to advance on any STOPPED event
    // handled before the play() at the end.
    mPlayList->stop();

    if (const auto service = avTransportService(); service && !service->isObserver(this)) {
        // weak_from_this yields nothing unless the device is owned by a shared_ptr; in that case
        // the device is not registered and gets no events.
        if (auto self = std::dynamic_pointer_cast<MediaRenderer1Device>(weak_from_this().lock()))
            service->addObserver(std::weak_ptr<BasicUPnPServiceObserver>(self));
    }

    // The item's own DIDL-Lite, sent as the URI's metadata (AVTransport:1 section 2.4.1).
    std::string metadata, numberReturned, totalMatches, updateID;
    // Requested count "1" with BrowseMetadata describes the item itself. Without a server or
    // ContentDirectory the metadata is sent empty.
    if (const auto server = mPlayList->mediaServer())
        if (const auto directory = server->contentDirectory())
            directory->BrowseWithObjectID(item->objectID().value_or(std::string()), "BrowseMetadata", "*", "0", "1",
                                          "+dc:title", metadata, numberReturned, totalMatches, updateID);

    supportProtocol(item->protocolInfo().value_or(std::string()), true);

    // Without an AVTransport action object nothing is sent, yet the playlist still becomes playing
    // and 0 is returned.
    if (const auto transport = avTransport()) {
        transport->SetPlayModeWithInstanceID("0", "NORMAL");
        transport->SetAVTransportURIWithInstanceID(SoapArgument("0"), SoapArgument(item->uri().value_or(std::string())),
                                                   SoapArgument(metadata));
        // Instance "0" at speed "1".
        transport->PlayWithInstanceID("0", "1");
    }
    mPlayList->play();
    return 0;
}

std::int32_t MediaRenderer1Device::playWithMedia(const std::shared_ptr<MediaServer1ItemObject>& item) {
    if (item) mPlayList->setTrackByID(item->objectID().value_or(std::string()));
    return play();
}

void MediaRenderer1Device::basicUPnPService(BasicUPnPService* service, const UPnPEventDictionary& events) {
    // existingServiceForType avoids setting up the service from an event callback. Events from any
    // other service are ignored.
    const auto transport = existingServiceForType(kAVTransportServiceType);
    if (!transport || transport.get() != service) return;
    const auto state = events.find("TransportState");
    if (state == events.end() || state->second != "STOPPED") return;
    // At the last item nextTrack() gives -1, so playback ends and the playlist stays in the
    // playing state.
    if (mPlayList->nextTrack() >= 0) play();
}

std::optional<std::string> MediaRenderer1Device::protocolInfoSource() const {
    std::lock_guard<std::mutex> guard(mProtocolMutex);
    return mProtocolInfoSource;
}

std::optional<std::string> MediaRenderer1Device::protocolInfoSink() const {
    std::lock_guard<std::mutex> guard(mProtocolMutex);
    return mProtocolInfoSink;
}

}  // namespace upnp
