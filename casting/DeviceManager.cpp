#include "casting/DeviceManager.h"

#include <utility>

#include "casting/UpnpDeviceManager.h"
#include "httpserver/WebServer.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerHandler.h"
#include "httpserver/WebServerRequest.h"
#include "httpserver/WebServerResponse.h"
#include "httpserver/WebServerLog.h"
#include "platform/core/Log.h"
#include "platform/core/TemporaryDirectory.h"
#include "platform/dispatch/DispatchQueue.h"

namespace casting {

namespace {
constexpr std::uint64_t kCacheAgeSeconds = 3600;
// Ports tried after the chosen one before any free port is taken.
constexpr std::uint16_t kFallbackPorts = 9;
// Byte seeking allowed (OP=01), conversion none, and the flags of a stream
// served for streaming transfer in the background (DLNA 1.5).
constexpr const char* kContentFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
}  // namespace

DeviceManager* DeviceManager::sharedInstance() {
    // Never destroyed: the server and the bridge serve the whole process.
    static DeviceManager* const instance = [] {
        auto* holder = new std::shared_ptr<DeviceManager>(init(Options{}));
        return holder->get();
    }();
    return instance;
}

DeviceManager::DeviceManager(Options options) : mOptions(std::move(options)) {}

std::shared_ptr<DeviceManager> DeviceManager::init(Options options) {
    std::shared_ptr<DeviceManager> manager(new DeviceManager(std::move(options)));
    manager->startHttpServer();
    manager->startBridge();
    return manager;
}

DeviceManager::~DeviceManager() {
    if (mWebServer) mWebServer->stop();
}

void DeviceManager::startHttpServer() {
    // Only failures reach the log.
    WebServer::setLogLevel(kWebServerLoggingLevel_Error);
    mWebServer = std::make_unique<WebServer>();
    const std::string directory = mOptions.directoryPath.empty() ? temporaryDirectoryPath() : mOptions.directoryPath;
    mWebServer->addGETHandlerForBasePath("/", directory, std::nullopt, kCacheAgeSeconds, true);
    addMediaServerHeaders(*mWebServer);
    // Another program may hold the port: the next few are tried, then any
    // free one; the movies' URLs follow the server's own URL.
    bool started = false;
    std::vector<std::uint16_t> ports{mOptions.port};
    if (mOptions.port != 0) {
        for (std::uint16_t next = 1; next <= kFallbackPorts; ++next)
            ports.push_back(static_cast<std::uint16_t>(mOptions.port + next));
        ports.push_back(0);
    }
    for (const std::uint16_t port : ports) {
        if ((started = mWebServer->startWithPort(port, std::nullopt))) break;
    }
    if (started) {
        const auto url = mWebServer->serverURL();
        mWebServerURL.set(url);
        platform::Log("Started HTTP server with URL: \"" + url.value_or("") + "\"");
    } else {
        platform::Log("ERROR: failed to start the HTTP server");
    }
}

void DeviceManager::addMediaServerHeaders(WebServer& server) {
    // Many TVs fetch only from a server that speaks their media-server
    // dialect: asked "getcontentFeatures.dlna.org: 1" they want the content
    // features (open for byte seeking, streaming transfer), and asked for a
    // transfer mode they want it named. The directory handler serves as
    // before; its answers gain these headers.
    const auto directory = server.handlers().front();
    server.removeAllHandlers();
    server.addHandlerWithMatchBlock(
        directory->matchBlock(),
        WebServerAsyncProcessBlock([process = directory->asyncProcessBlock()](std::shared_ptr<WebServerRequest> request,
                                                                              WebServerCompletionBlock completion) {
            process(request, [request, completion](std::shared_ptr<WebServerResponse> response) {
                if (response && request) {
                    const auto& headers = request->headers();
                    if (const auto asked = headers.find("getcontentFeatures.dlna.org");
                        asked != headers.end() && asked->second == "1")
                        response->setValue(std::string(kContentFeatures), "contentFeatures.dlna.org");
                    if (headers.count("transferMode.dlna.org"))
                        response->setValue(std::string("Streaming"), "transferMode.dlna.org");
                }
                completion(std::move(response));
            });
        }));
}

void DeviceManager::startBridge() {
    std::weak_ptr<DeviceManager> weakSelf = weak_from_this();
    auto makeBridge = mOptions.makeBridge;
    platform::DispatchQueue::global().async([weakSelf, makeBridge] {
        if (weakSelf.expired()) return;
        auto bridge = makeBridge ? makeBridge() : UpnpDeviceManager::init();
        const auto self = weakSelf.lock();
        if (!self || !bridge) return;
        {
            std::lock_guard lock(self->mMutex);
            self->mUpnpDeviceManager = bridge;
        }
        bridge->setDelegate(std::weak_ptr<DeviceManagerDelegate>(self));
        // Renderers described while the bridge had no delegate yet were told
        // to nobody; without this they would stay unlisted until the next
        // change of the database.
        self->availableDevicesListDidUpdate();
    });
}

std::shared_ptr<UpnpDeviceManager> DeviceManager::upnpDeviceManager() const {
    std::lock_guard lock(mMutex);
    return mUpnpDeviceManager;
}

void DeviceManager::refreshUPNPDevices() {
    if (const auto bridge = upnpDeviceManager()) bridge->refreshDevices();
}

void DeviceManager::connectDevice(const std::shared_ptr<PlaybackDevice>& device) {
    if (!device || device->isConnected()) return;
    if (isDeviceConnected()) stopCasting();
    if (device->type() == PlaybackDevice::kTypeUPnPRenderer)
        if (const auto bridge = upnpDeviceManager()) bridge->setCurrentRenderer(device->object());
}

bool DeviceManager::isDeviceConnected() const {
    const auto bridge = upnpDeviceManager();
    return bridge && bridge->isDeviceConnected();
}

DeviceManager::PlayResult DeviceManager::playVideoAtURL(const std::filesystem::path& fileURL) {
    // The handler serves the directory at "/", so the movie's name, escaped
    // as one path segment (RFC 3986 section 3.3), follows the server URL.
    const std::string fileName = fileURL.filename().string();
    std::optional<std::string> httpURL;
    if (const auto serverURL = mWebServer ? mWebServer->serverURL() : std::nullopt)
        httpURL = *serverURL + WebServerPercentEscapeString(fileName);
    const auto bridge = upnpDeviceManager();
    if (!bridge || !bridge->isDeviceConnected()) return PlayResult::NoRenderer;
    if (!httpURL) {
        if (mWebServer && mWebServer->isRunning()) {
            // Running, but this computer has no network address right now:
            // the renderer cannot be reached either, for the moment.
            platform::Log("ERROR: the HTTP server has no address now; the movie is not sent to the renderer");
            return PlayResult::Unanswered;
        }
        platform::Log("ERROR: no HTTP server runs; the movie is not sent to the renderer");
        return PlayResult::NoServer;
    }
    setCurrentlyPlayedURL(httpURL);
    setCurrentlyPlayedItemFileURL(fileURL);
    const std::int64_t result = bridge->showMP4VideoWithUrl(httpURL);
    if (result == 0) return PlayResult::Sent;
    return result == -408 ? PlayResult::Unanswered : PlayResult::Refused;
}

std::optional<std::int32_t> DeviceManager::currentTransportState() {
    const auto bridge = upnpDeviceManager();
    return bridge ? bridge->transportState() : std::nullopt;
}

void DeviceManager::stopCasting() {
    if (const auto bridge = upnpDeviceManager()) bridge->stopCasting();
}

void DeviceManager::availableDevicesListDidUpdate() {
    const auto bridge = upnpDeviceManager();
    if (!bridge) return;
    const auto current = bridge->currentRenderer();
    Devices devices;
    int connected = 0;
    for (const auto& renderer : bridge->availableRenderers()) {
        auto entry = std::make_shared<PlaybackDevice>();
        entry->setType(PlaybackDevice::kTypeUPnPRenderer);
        entry->setName(renderer->friendlyName().value_or(""));
        entry->setObject(renderer);
        entry->setIsConnected(renderer == current);
        if (entry->isConnected()) ++connected;
        devices.push_back(std::move(entry));
    }
    mAvailableDevices.set(std::move(devices));
    if (connected >= 2) platform::Log("WARNING: More than 1 connected devices!");
}

void DeviceManager::device(const std::shared_ptr<upnp::MediaRenderer1Device>&, std::int32_t changedStateTo) {
    platform::LogF("Device state has changed to: %d", static_cast<int>(changedStateTo));
    // The movie is let go before the state is told, so that whoever hears of
    // the end finds no movie still playing.
    const bool keepsMovie = changedStateTo == kPlaybackStatePlaying || changedStateTo == kPlaybackStateTransitioning ||
                            changedStateTo == kPlaybackStatePausedPlayback;
    if (!keepsMovie) {
        setCurrentlyPlayedURL(std::nullopt);
        setCurrentlyPlayedItemFileURL(std::nullopt);
    }
    mState.set(changedStateTo);
}

std::optional<std::string> DeviceManager::currentlyPlayedURL() const {
    std::lock_guard lock(mMutex);
    return mCurrentlyPlayedURL;
}

void DeviceManager::setCurrentlyPlayedURL(std::optional<std::string> url) {
    std::lock_guard lock(mMutex);
    mCurrentlyPlayedURL = std::move(url);
}

std::optional<std::filesystem::path> DeviceManager::currentlyPlayedItemFileURL() const {
    std::lock_guard lock(mMutex);
    return mCurrentlyPlayedItemFileURL;
}

void DeviceManager::setCurrentlyPlayedItemFileURL(std::optional<std::filesystem::path> url) {
    std::lock_guard lock(mMutex);
    mCurrentlyPlayedItemFileURL = std::move(url);
}

}  // namespace casting
