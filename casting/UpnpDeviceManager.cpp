/*
 * Bridges the UPnP control point to the casting manager. It watches the control point's device
 * database, keeps the MediaRenderer1 root devices as the available renderers, tracks one current
 * renderer and sends AVTransport actions to it. UPnPDBUpdated rebuilds the list, follows a current
 * renderer that reappears under the same UUID, and tells the delegate. AVTransport events from the
 * observed service arrive in basicUPnPService and become playback state codes for the delegate.
 * Actions go through a private SOAP transport with its own timeout; a result of 0 is an answer,
 * -408 no answer, and anything else a refusal.
 */
#include "casting/UpnpDeviceManager.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/Text.h"
#include "platform/net/URLLoader.h"
#include "upnp/SoapActionsAVTransport1.h"
#include "upnp/UPnPManager.h"

namespace casting {

namespace {

// NSURL-style last path component of an absolute URL: the path's last
// segment, ignoring one trailing "/" ("/" itself for the root path); empty for
// what is no URL.
std::string lastPathComponent(const std::string& url) {
    const auto parts = platform::URLLoader::pathAndQuery(url);
    if (!parts) return {};
    std::string_view path(parts->path);
    if (path == "/") return "/";
    if (path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

UpnpDeviceManager::UpnpDeviceManager(std::function<Devices()> devices, upnp::UPnPManager* manager)
    : mUpnpDevices(std::move(devices)), mManager(manager) {}

std::shared_ptr<UpnpDeviceManager> UpnpDeviceManager::init(upnp::UPnPManager* manager) {
    // A null manager means the process's UPnPManager.
    if (!manager) manager = upnp::UPnPManager::GetInstance();
    // The device source holds the database only weakly, so once the database is gone it yields an
    // empty list instead of keeping the database alive.
    std::weak_ptr<upnp::UPnPDB> database = manager->sharedDB();
    std::shared_ptr<UpnpDeviceManager> bridge(new UpnpDeviceManager(
        [database] {
            const auto db = database.lock();
            return db ? db->rootDevices() : Devices();
        },
        manager));
    // Registered weakly, so the database does not keep the bridge alive.
    manager->DB()->addObserver(std::weak_ptr<upnp::UPnPDBObserver>(bridge));
    // The control point may have described renderers before we watched its
    // database (it discovers from its start on); they bring no further
    // change, so the list is taken now rather than at the next one.
    bridge->UPnPDBUpdated(manager->DB());
    manager->SSDP()->setUserAgentProduct("Quilo/1.0", "OSX");
    // Starts an SSDP search so that renderers answer now rather than only at their own
    // announcements.
    manager->SSDP()->searchSSDP();
    return bridge;
}

// Without a manager, no database is observed and refreshDevices does nothing; the list comes only
// from the given function, read whenever UPnPDBUpdated is called.
std::shared_ptr<UpnpDeviceManager> UpnpDeviceManager::initWithDevices(std::function<Devices()> devices) {
    return std::shared_ptr<UpnpDeviceManager>(new UpnpDeviceManager(std::move(devices), nullptr));
}

void UpnpDeviceManager::refreshDevices() {
    if (mManager) mManager->SSDP()->searchSSDP();
}

bool UpnpDeviceManager::isDeviceConnected() const { return currentRenderer() != nullptr; }

std::int64_t UpnpDeviceManager::showJpegImageWithUrl(const std::optional<std::string>& url) {
    return playMediaWithUrl(url, metadataForMedia(url, MediaKind::Image));
}

std::int64_t UpnpDeviceManager::showMP4VideoWithUrl(const std::optional<std::string>& url) {
    return playMediaWithUrl(url, metadataForMedia(url, MediaKind::Movie));
}

// Builds one DIDL-Lite item. Its id is the URL's last path component, its class and res
// protocolInfo follow the kind (video/mp4 or image/jpeg), and the res text is the URL itself,
// empty for none. The result is left unescaped; playMediaWithUrl escapes it.
std::string UpnpDeviceManager::metadataForMedia(const std::optional<std::string>& url, MediaKind kind) {
    const bool movie = kind == MediaKind::Movie;
    const std::string text = url.value_or(std::string());
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
           " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
           " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
           " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
           "<item id=\"" +
           lastPathComponent(text) +
           "\" parentID=\"0\" restricted=\"0\">"
           "<dc:title>Pellovani</dc:title>"
           "<dc:creator>Dorvix</dc:creator>"
           "<upnp:class>" +
           (movie ? "object.item.videoItem" : "object.item.imageItem") +
           "</upnp:class>"
           "<res protocolInfo=\"" +
           (movie ? "http-get:*:video/mp4:*" : "http-get:*:image/jpeg:*") + "\">" + text + "</res></item></DIDL-Lite>";
}

std::int64_t UpnpDeviceManager::playMediaWithUrl(const std::optional<std::string>& url,
                                                 const std::string& andMetadata) {
    const auto renderer = currentRenderer();
    // -1 means nothing was sent: there is no current renderer, or it has no AVTransport.
    if (!renderer) return -1;
    // The first request sets the service up: descriptions and the GENA
    // subscription, all blocking.
    const auto service = renderer->avTransportService();
    if (service) {
        {
            std::lock_guard lock(mMutex);
            // Only while the renderer is still the current one: a switch
            // during the set-up has left it already.
            if (mCurrentRenderer == renderer) mObservedService = service;
        }
        // The isObserver check keeps repeated plays from adding the bridge to the service more
        // than once.
        if (!service->isObserver(this))
            service->addObserver(std::weak_ptr<upnp::BasicUPnPServiceObserver>(weak_from_this()));
    }
    const auto transport = castingTransport(renderer);
    if (!transport) return -1;
    // Escaped here, once; the SOAP layer sends pre-escaped text unchanged, so
    // the renderer reads the DIDL-Lite back as the argument's character data.
    const std::string escaped = platform::EscapeXml(andMetadata);
    // Each action is sent whatever the one before gave (the play mode is
    // optional), but a renderer that answered none of it is not waited on
    // again for the next: the caller hears at once that it did not answer.
    if (transport->SetPlayModeWithInstanceID("0", "NORMAL") == -408) return -408;
    const std::int64_t setURI = transport->SetAVTransportURIWithInstanceID(
        upnp::SoapArgument("0"), url ? std::optional<upnp::SoapArgument>(upnp::SoapArgument(*url)) : std::nullopt,
        upnp::SoapArgument::preEscaped(escaped));
    if (setURI == -408) return setURI;
    const std::int64_t play = transport->PlayWithInstanceID("0", "1");
    // SetAVTransportURI's failure is reported before Play's result; e.g. setURI 0 with play -408
    // gives -408, while a nonzero setURI is returned whatever Play gave.
    return setURI != 0 ? setURI : play;
}

UpnpDeviceManager::Reply UpnpDeviceManager::replyFor(std::int64_t result) {
    if (result == 0) return Reply::Answered;
    return result == -408 ? Reply::Unanswered : Reply::Refused;
}

std::shared_ptr<upnp::SoapActionsAVTransport1> UpnpDeviceManager::castingTransport(
    const std::shared_ptr<upnp::MediaRenderer1Device>& renderer) {
    const auto shared = renderer ? renderer->avTransport() : nullptr;
    if (!shared) return nullptr;
    std::lock_guard lock(mMutex);
    // A new transport is made when none exists or when the renderer's AVTransport object differs
    // from the one it was made for. Once that object is gone, the weak pointer locks to null,
    // which also forces a rebuild.
    if (!mCastingTransport || mCastingTransportFor.lock() != shared) {
        mCastingTransport = std::make_shared<upnp::SoapActionsAVTransport1>(shared->actionURL(), shared->eventURL(),
                                                                            shared->upnpNameSpace());
        mCastingTransport->setRequestTimeout(kCastingActionTimeout);
        mCastingTransportFor = shared;
    }
    return mCastingTransport;
}

UpnpDeviceManager::TransportStatus UpnpDeviceManager::transportStatus() {
    const auto transport = castingTransport(currentRenderer());
    // The default TransportStatus (unanswered, unknown state) when there is no renderer or
    // transport.
    if (!transport) return {};
    std::string state, status, speed;
    const Reply reply = replyFor(transport->GetTransportInfoWithInstanceID("0", state, status, speed));
    // State and the error flag are read only from an answered reply; e.g. "PAUSED_PLAYBACK" with
    // status "OK" gives kPlaybackStatePausedPlayback and false.
    return {reply, reply == Reply::Answered ? stateForTransportState(state) : kPlaybackStateUnknown,
            reply == Reply::Answered && status == "ERROR_OCCURRED"};
}

UpnpDeviceManager::PositionInfo UpnpDeviceManager::positionInfo() {
    const auto transport = castingTransport(currentRenderer());
    if (!transport) return {};
    PositionInfo info;
    std::string track, duration, metadata, absTime, relCount, absCount;
    // Only TrackURI and RelTime are kept; the other output arguments go into locals and are
    // dropped.
    info.reply = replyFor(transport->GetPositionInfoWithInstanceID("0", track, duration, metadata, info.trackURI,
                                                                   info.relTime, absTime, relCount, absCount));
    return info;
}

UpnpDeviceManager::Reply UpnpDeviceManager::stopPlayback() {
    const auto transport = castingTransport(currentRenderer());
    return transport ? replyFor(transport->StopWithInstanceID("0")) : Reply::Unanswered;
}

void UpnpDeviceManager::stopCasting() {
    const auto renderer = currentRenderer();
    if (!renderer) return;
    // Stop is sent without regard to its reply; dropping the renderer afterwards notifies the
    // delegate.
    if (const auto transport = castingTransport(renderer)) transport->StopWithInstanceID("0");
    setCurrentRenderer(nullptr);
}

std::optional<std::string> UpnpDeviceManager::localAddressTowardsRenderer() const {
    const auto renderer = currentRenderer();
    if (!renderer) return std::nullopt;
    // The source address the system would use toward the renderer's description host, so a
    // renderer on another link gets the interface that routes to it.
    return platform::URLLoader::sourceAddressTowardsHost(renderer->xmlLocation());
}

std::shared_ptr<upnp::MediaRenderer1Device> UpnpDeviceManager::currentRenderer() const {
    std::lock_guard lock(mMutex);
    return mCurrentRenderer;
}

void UpnpDeviceManager::setCurrentRenderer(const std::shared_ptr<upnp::MediaRenderer1Device>& renderer) {
    std::shared_ptr<upnp::BasicUPnPService> leftService;
    bool changed = false;
    {
        std::lock_guard lock(mMutex);
        // Setting the same renderer again changes nothing and notifies no one.
        changed = mCurrentRenderer != renderer;
        if (changed) {
            leftService = mObservedService.lock();
            // Clearing this under the lock makes basicUPnPService drop the left service's events
            // even before the observer is removed below.
            mObservedService.reset();
        }
        mCurrentRenderer = renderer;
    }
    if (!changed) return;
    // The old subscription stays as the control point keeps it; only our
    // interest in its events ends.
    if (leftService && leftService->isObserver(this)) leftService->removeObserver(this);
    if (renderer)
        platform::Log("Change the current MediaRenderer to: " + renderer->friendlyName().value_or(""));
    else
        platform::Log("Remove the current MediaRenderer");
    if (const auto target = delegate()) target->availableDevicesListDidUpdate();
}

void UpnpDeviceManager::UPnPDBWillUpdate(upnp::UPnPDB*) {}

void UpnpDeviceManager::UPnPDBUpdated(upnp::UPnPDB*) {
    // One list at a time from reading the database to keeping the result:
    // an older reading must not overwrite a newer one.
    std::unique_lock listGuard(mListMutex);
    // Rebuilds read the device source under mListMutex only, not mMutex, so accessors stay
    // available meanwhile.
    const Devices devices = mUpnpDevices ? mUpnpDevices() : Devices();
    platform::LogF("%s device count: %lu", "-[UpnpDeviceManager UPnPDBUpdated:]",
                   static_cast<unsigned long>(devices.size()));
    Renderers renderers;
    for (const auto& device : devices) {
        if (!device) continue;
        const std::string name = device->friendlyName().value_or("");
        const std::string urn = device->urn();
        // Only devices whose URN is kRendererURN and which are MediaRenderer1Device objects count;
        // every other device is logged and skipped.
        auto renderer = urn == kRendererURN ? std::dynamic_pointer_cast<upnp::MediaRenderer1Device>(device) : nullptr;
        if (renderer) {
            renderers.push_back(std::move(renderer));
            platform::Log("Found a suitable UPNP renderer device \"" + name + "\"");
        } else {
            platform::Log("Ignoring unsuitable UPNP device \"" + name + "\" with urn \"" + urn + "\")");
        }
    }
    // A current renderer that came back at a new address (the same UDN,
    // described anew) is followed: the old object points at a dead address.
    std::shared_ptr<upnp::MediaRenderer1Device> moved;
    // When the current renderer's object is missing from the new list but an entry shares its
    // uuid, that entry becomes current; if several entries share it, the last one wins.
    if (const auto current = currentRenderer();
        current && std::find(renderers.begin(), renderers.end(), current) == renderers.end())
        for (const auto& renderer : renderers)
            if (renderer->uuid() == current->uuid()) moved = renderer;
    setAvailableRenderers(std::move(renderers));
    // Released before setCurrentRenderer and the delegate run, so these do not hold up later
    // rebuilds.
    listGuard.unlock();
    if (moved) {
        platform::Log("The current MediaRenderer moved to " + moved->xmlLocation());
        setCurrentRenderer(moved);
    }
    // The delegate hears of every rebuild, even one that changed nothing; after a move it hears
    // twice, once from setCurrentRenderer.
    if (const auto target = delegate()) target->availableDevicesListDidUpdate();
}

void UpnpDeviceManager::basicUPnPService(upnp::BasicUPnPService* service,
                                         const upnp::UPnPEventDictionary& receivedEvents) {
    std::shared_ptr<upnp::MediaRenderer1Device> renderer;
    {
        std::lock_guard lock(mMutex);
        const auto observed = mObservedService.lock();
        // Events are dropped when no renderer is current or when they come from any service other
        // than the one observed for it.
        if (!mCurrentRenderer || !service || observed.get() != service) return;
        renderer = mCurrentRenderer;
    }
    const auto found = receivedEvents.find("TransportState");
    // An event without TransportState carries no state and is ignored.
    if (found == receivedEvents.end()) return;
    platform::Log("Current UPNP renderer state: " + found->second);
    const std::int32_t state = stateForTransportState(found->second);
    // Each reported TransportState reaches the delegate, even an unchanged one.
    if (const auto target = delegate()) target->device(renderer, state);
}

// Exact, case-sensitive match; any other text, including empty, gives kPlaybackStateUnknown.
std::int32_t UpnpDeviceManager::stateForTransportState(std::string_view transportState) {
    static constexpr std::array<std::pair<std::string_view, std::int32_t>, 5> kStates{{
        {"STOPPED", kPlaybackStateStopped},
        {"PLAYING", kPlaybackStatePlaying},
        {"TRANSITIONING", kPlaybackStateTransitioning},
        {"PAUSED_PLAYBACK", kPlaybackStatePausedPlayback},
        {"NO_MEDIA_PRESENT", kPlaybackStateNoMediaPresent},
    }};
    for (const auto& [text, code] : kStates)
        if (text == transportState) return code;
    return kPlaybackStateUnknown;
}

std::shared_ptr<DeviceManagerDelegate> UpnpDeviceManager::delegate() const {
    std::lock_guard lock(mMutex);
    // The delegate is held weakly, so this returns null once it is destroyed, and notifications
    // are then skipped.
    return mDelegate.lock();
}

void UpnpDeviceManager::setDelegate(std::weak_ptr<DeviceManagerDelegate> delegate) {
    std::lock_guard lock(mMutex);
    mDelegate = std::move(delegate);
}

UpnpDeviceManager::Renderers UpnpDeviceManager::availableRenderers() const {
    std::lock_guard lock(mMutex);
    return mAvailableRenderers;
}

void UpnpDeviceManager::setAvailableRenderers(Renderers renderers) {
    std::lock_guard lock(mMutex);
    mAvailableRenderers = std::move(renderers);
}

}  // namespace casting
