#pragma once
// A media renderer: its AVTransport, RenderingControl and ConnectionManager
// services with their cached SOAP action objects, and a playlist of
// media-server items that it plays one after another: each STOPPED event of
// its AVTransport moves to the next item and plays it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "upnp/BasicUPnPDevice.h"
#include "upnp/BasicUPnPServiceObserver.h"
#include "upnp/MediaPlaylist.h"
#include "upnp/MediaServer1ItemObject.h"
#include "upnp/SoapActionsAVTransport1.h"
#include "upnp/SoapActionsConnectionManager1.h"
#include "upnp/SoapActionsRenderingControl1.h"

namespace upnp {

class MediaRenderer1Device : public BasicUPnPDevice, public BasicUPnPServiceObserver {
public:
    static constexpr const char* kAVTransportServiceType = "urn:schemas-upnp-org:service:AVTransport:1";
    static constexpr const char* kRenderingControlServiceType = "urn:schemas-upnp-org:service:RenderingControl:1";
    static constexpr const char* kConnectionManagerServiceType = "urn:schemas-upnp-org:service:ConnectionManager:1";

    MediaRenderer1Device(const SSDPDBDevice_ObjC& ssdp, UPnPLinks links);
    // No network work: only leaves the observers of an AVTransport service
    // that was set up already.
    ~MediaRenderer1Device() override;

    // Fetches the renderer's protocol lists (GetProtocolInfo) unless cached
    // and asked to use the cache. Always true: the lists are not compared.
    bool supportProtocol(const std::string& protocolInfo, bool withCache);

    std::shared_ptr<BasicUPnPService> avTransportService();
    std::shared_ptr<BasicUPnPService> renderingControlService();
    std::shared_ptr<BasicUPnPService> connectionManagerService();
    std::shared_ptr<SoapActionsAVTransport1> avTransport();
    std::shared_ptr<SoapActionsRenderingControl1> renderingControl();
    std::shared_ptr<SoapActionsConnectionManager1> connectionManager();

    // Plays the playlist's current item: its metadata from the media server,
    // then SetPlayMode, SetAVTransportURI and Play on instance 0. 0 when the
    // requests were sent, -1 (and nothing sent) without a current item.
    std::int32_t play();
    // play() after moving the playlist's cursor to the item.
    std::int32_t playWithMedia(const std::shared_ptr<MediaServer1ItemObject>& item);

    // BasicUPnPServiceObserver: a STOPPED of the AVTransport plays the next item.
    void basicUPnPService(BasicUPnPService* service, const UPnPEventDictionary& events) override;

    const std::shared_ptr<MediaPlaylist>& playList() const { return mPlayList; }
    std::optional<std::string> protocolInfoSource() const;
    std::optional<std::string> protocolInfoSink() const;

private:
    std::shared_ptr<SoapActionsAVTransport1> mAvTransport;
    std::shared_ptr<SoapActionsRenderingControl1> mRenderingControl;
    std::shared_ptr<SoapActionsConnectionManager1> mConnectionManager;

    // Guards the two protocol lists.
    mutable std::mutex mProtocolMutex;
    std::optional<std::string> mProtocolInfoSource, mProtocolInfoSink;

    const std::shared_ptr<MediaPlaylist> mPlayList;
};

}  // namespace upnp
