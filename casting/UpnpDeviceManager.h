#pragma once
// The bridge between the casting manager and the UPnP control point: keeps
// the list of media renderers from the device database, holds the current
// renderer, sends it the AVTransport play and stop sequences with the
// movie's DIDL-Lite metadata, and turns its evented TransportState into a
// playback state code for the delegate.
//
// Locks: mMutex guards the fields below it and is never held while the
// network, the database or the delegate is called; an event may arrive, and
// the delegate may start the next play sequence, on any thread. Calls on the
// renderer's one AVTransport action object are serialised by that object, so
// a stop on the main thread and a play on the event thread never interleave
// within one SOAP exchange.
//
// The casting path's own actions (the play sequence, the status questions,
// Stop) go through an action object of this bridge's own for the renderer's
// control URL, which gives up after kCastingActionTimeout: a TV that went
// away without a word is noticed in seconds, and a late answer is dropped
// with its connection. The renderer's shared action object keeps the SOAP
// layer's own time-out for everyone else.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casting/DeviceManagerDelegate.h"
#include "casting/TvRenderer.h"
#include "upnp/BasicUPnPServiceObserver.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/UPnPDB.h"
#include "upnp/UPnPDBObserver.h"

namespace upnp {
class UPnPManager;
class SoapActionsAVTransport1;
}  // namespace upnp

namespace casting {

class UpnpDeviceManager : public upnp::UPnPDBObserver,
                          public upnp::BasicUPnPServiceObserver,
                          public std::enable_shared_from_this<UpnpDeviceManager> {
public:
    using Devices = upnp::UPnPDB::Devices;
    using Renderers = std::vector<std::shared_ptr<upnp::MediaRenderer1Device>>;
    enum class MediaKind { Movie, Image };

    static constexpr const char* kRendererURN = "urn:schemas-upnp-org:device:MediaRenderer:1";
    // How long one action of the casting path waits for its answer.
    static constexpr std::chrono::milliseconds kCastingActionTimeout{3000};

    // How the renderer took an action: a SOAP fault (or any other error
    // status) is an answer, so the renderer is there. The queue's own word
    // for it, so that the two never need translating.
    using Reply = TvRenderer::Reply;
    struct TransportStatus {
        Reply reply = Reply::Unanswered;
        std::int32_t state = kPlaybackStateUnknown;
        // CurrentTransportStatus is ERROR_OCCURRED (when answered).
        bool errorOccurred = false;
    };
    struct PositionInfo {
        Reply reply = Reply::Unanswered;
        std::string trackURI;  // as the renderer gives them; empty when it gives none
        std::string relTime;
    };

    // Starts on the given control point (the process's one when null):
    // watches its database, sets the SSDP user agent and sends one search.
    // The manager must outlive the bridge.
    static std::shared_ptr<UpnpDeviceManager> init(upnp::UPnPManager* manager = nullptr);
    // A bridge that reads its devices from `devices` and has no database or
    // SSDP of its own (the caller sends it UPnPDBUpdated).
    static std::shared_ptr<UpnpDeviceManager> initWithDevices(std::function<Devices()> devices);

    // One more SSDP search.
    void refreshDevices();
    bool isDeviceConnected() const;
    // These return 0 when the renderer took the medium (SetAVTransportURI
    // and Play answered 200), -408 when it did not answer, the negated
    // status of its refusal, or -1 without a renderer or AVTransport.
    std::int64_t showJpegImageWithUrl(const std::optional<std::string>& url);
    std::int64_t showMP4VideoWithUrl(const std::optional<std::string>& url);
    // The play sequence on the current renderer, on the caller's thread. A
    // renderer that does not answer one action is not sent the rest.
    std::int64_t playMediaWithUrl(const std::optional<std::string>& url, const std::string& andMetadata);
    // The current renderer's TransportState as a state code (GetTransportInfo,
    // blocking); unanswered when no renderer is current.
    TransportStatus transportStatus();
    // Where the current renderer is in its track (GetPositionInfo, blocking).
    PositionInfo positionInfo();
    // Stop on the current renderer, which stays current (blocking).
    Reply stopPlayback();
    // Stop on the current renderer, then no current renderer.
    void stopCasting();

    // The address of this computer from which the current renderer is
    // reached: the source the routing table picks towards the host of its
    // description, that is, where it announced itself. What it fetches from
    // us must name this address (loopback only for a renderer on this
    // computer). None without a current renderer or a route to it.
    std::optional<std::string> localAddressTowardsRenderer() const;

    std::shared_ptr<upnp::MediaRenderer1Device> currentRenderer() const;
    void setCurrentRenderer(const std::shared_ptr<upnp::MediaRenderer1Device>& renderer);

    // upnp::UPnPDBObserver
    void UPnPDBWillUpdate(upnp::UPnPDB* sender) override;
    void UPnPDBUpdated(upnp::UPnPDB* sender) override;
    // upnp::BasicUPnPServiceObserver
    void basicUPnPService(upnp::BasicUPnPService* service, const upnp::UPnPEventDictionary& receivedEvents) override;

    // Held weakly: the casting manager owns the bridge.
    std::shared_ptr<DeviceManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<DeviceManagerDelegate> delegate);
    Renderers availableRenderers() const;
    void setAvailableRenderers(Renderers renderers);

    // The playback state code of an AVTransport TransportState (exact,
    // case-sensitive); -1 for any text not defined by AVTransport:1.
    static std::int32_t stateForTransportState(std::string_view transportState);
    // The one-line DIDL-Lite sent with a medium, not yet XML-escaped.
    static std::string metadataForMedia(const std::optional<std::string>& url, MediaKind kind);

private:
    UpnpDeviceManager(std::function<Devices()> devices, upnp::UPnPManager* manager);

    // Reads the database's current list (held by reference in spirit: never
    // a copy kept between updates).
    const std::function<Devices()> mUpnpDevices;
    upnp::UPnPManager* const mManager;

    // Held by UPnPDBUpdated from reading the database to keeping its list
    // of renderers; ranks outside mMutex.
    std::mutex mListMutex;
    // Guards every field below.
    mutable std::mutex mMutex;
    std::shared_ptr<upnp::MediaRenderer1Device> mCurrentRenderer;
    // The AVTransport service this bridge observes: the current renderer's,
    // once a play sequence has run on it.
    std::weak_ptr<upnp::BasicUPnPService> mObservedService;
    std::weak_ptr<DeviceManagerDelegate> mDelegate;
    Renderers mAvailableRenderers;
    // The casting path's own action object and the shared one it was made
    // for (a renderer described anew has a new one).
    std::shared_ptr<upnp::SoapActionsAVTransport1> mCastingTransport;
    std::weak_ptr<upnp::SoapActionsAVTransport1> mCastingTransportFor;

    std::shared_ptr<upnp::SoapActionsAVTransport1> castingTransport(
        const std::shared_ptr<upnp::MediaRenderer1Device>& renderer);
    static Reply replyFor(std::int64_t result);
};

}  // namespace casting
