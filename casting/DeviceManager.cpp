#include "casting/DeviceManager.h"

#include <utility>

#include "app/AppEnvironment.h"
#include "casting/UpnpDeviceManager.h"
#include "httpserver/WebServer.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerLog.h"
#include "platform/core/Log.h"
#include "platform/dispatch/DispatchQueue.h"

namespace casting {

namespace {
constexpr std::uint64_t kCacheAgeSeconds = 3600;
}  // namespace

DeviceManager* DeviceManager::sharedInstance()
{
    // Never destroyed: the server and the bridge serve the whole process.
    static DeviceManager* const instance = [] {
        auto* holder = new std::shared_ptr<DeviceManager>(init(Options{}));
        return holder->get();
    }();
    return instance;
}

DeviceManager::DeviceManager(Options options) : mOptions(std::move(options)) {}

std::shared_ptr<DeviceManager> DeviceManager::init(Options options)
{
    std::shared_ptr<DeviceManager> manager(new DeviceManager(std::move(options)));
    manager->startHttpServer();
    manager->startBridge();
    return manager;
}

DeviceManager::~DeviceManager()
{
    if (mWebServer)
        mWebServer->stop();
}

void DeviceManager::startHttpServer()
{
    // Only failures reach the log.
    WebServer::setLogLevel(kWebServerLoggingLevel_Error);
    mWebServer = std::make_unique<WebServer>();
    const std::string directory = mOptions.directoryPath.empty() ? temporaryDirectoryPath() : mOptions.directoryPath;
    mWebServer->addGETHandlerForBasePath("/", directory, std::nullopt, kCacheAgeSeconds, true);
    if (mWebServer->startWithPort(mOptions.port, std::nullopt)) {
        const auto url = mWebServer->serverURL();
        mWebServerURL.set(url);
        platform::Log("Started HTTP server with URL: \"" + url.value_or("") + "\"");
    } else {
        platform::Log("ERROR: failed to start the HTTP server");
    }
}

void DeviceManager::startBridge()
{
    std::weak_ptr<DeviceManager> weakSelf = weak_from_this();
    auto makeBridge = mOptions.makeBridge;
    platform::DispatchQueue::global().async([weakSelf, makeBridge] {
        if (weakSelf.expired())
            return;
        auto bridge = makeBridge ? makeBridge() : UpnpDeviceManager::init();
        const auto self = weakSelf.lock();
        if (!self || !bridge)
            return;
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

std::shared_ptr<UpnpDeviceManager> DeviceManager::upnpDeviceManager() const
{
    std::lock_guard lock(mMutex);
    return mUpnpDeviceManager;
}

void DeviceManager::refreshUPNPDevices()
{
    if (const auto bridge = upnpDeviceManager())
        bridge->refreshDevices();
}

void DeviceManager::connectDevice(const std::shared_ptr<PlaybackDevice>& device)
{
    if (!device || device->isConnected())
        return;
    if (isDeviceConnected())
        stopCasting();
    if (device->type() == PlaybackDevice::kTypeUPnPRenderer)
        if (const auto bridge = upnpDeviceManager())
            bridge->setCurrentRenderer(device->object());
}

bool DeviceManager::isDeviceConnected() const
{
    const auto bridge = upnpDeviceManager();
    return bridge && bridge->isDeviceConnected();
}

void DeviceManager::playVideoAtURL(const std::filesystem::path& fileURL)
{
    // The handler serves the directory at "/", so the movie's name, escaped
    // as one path segment (RFC 3986 section 3.3), follows the server URL.
    const std::string fileName = fileURL.filename().string();
    std::optional<std::string> httpURL;
    if (const auto serverURL = mWebServer ? mWebServer->serverURL() : std::nullopt)
        httpURL = *serverURL + WebServerPercentEscapeString(fileName);
    const auto bridge = upnpDeviceManager();
    if (!bridge || !bridge->isDeviceConnected())
        return;
    setCurrentlyPlayedURL(httpURL);
    setCurrentlyPlayedItemFileURL(fileURL);
    bridge->showMP4VideoWithUrl(httpURL);
}

void DeviceManager::stopCasting()
{
    if (const auto bridge = upnpDeviceManager())
        bridge->stopCasting();
}

void DeviceManager::availableDevicesListDidUpdate()
{
    const auto bridge = upnpDeviceManager();
    if (!bridge)
        return;
    const auto current = bridge->currentRenderer();
    Devices devices;
    int connected = 0;
    for (const auto& renderer : bridge->availableRenderers()) {
        auto entry = std::make_shared<PlaybackDevice>();
        entry->setType(PlaybackDevice::kTypeUPnPRenderer);
        entry->setName(renderer->friendlyName().value_or(""));
        entry->setObject(renderer);
        entry->setIsConnected(renderer == current);
        if (entry->isConnected())
            ++connected;
        devices.push_back(std::move(entry));
    }
    mAvailableDevices.set(std::move(devices));
    if (connected >= 2)
        platform::Log("WARNING: More than 1 connected devices!");
}

void DeviceManager::device(const std::shared_ptr<upnp::MediaRenderer1Device>&, std::int32_t changedStateTo)
{
    platform::LogF("Device state has changed to: %d", static_cast<int>(changedStateTo));
    mState.set(changedStateTo);
    const bool keepsMovie = changedStateTo == kPlaybackStatePlaying || changedStateTo == kPlaybackStateTransitioning ||
                            changedStateTo == kPlaybackStatePausedPlayback;
    if (!keepsMovie) {
        setCurrentlyPlayedURL(std::nullopt);
        setCurrentlyPlayedItemFileURL(std::nullopt);
    }
}

std::optional<std::string> DeviceManager::currentlyPlayedURL() const
{
    std::lock_guard lock(mMutex);
    return mCurrentlyPlayedURL;
}

void DeviceManager::setCurrentlyPlayedURL(std::optional<std::string> url)
{
    std::lock_guard lock(mMutex);
    mCurrentlyPlayedURL = std::move(url);
}

std::optional<std::filesystem::path> DeviceManager::currentlyPlayedItemFileURL() const
{
    std::lock_guard lock(mMutex);
    return mCurrentlyPlayedItemFileURL;
}

void DeviceManager::setCurrentlyPlayedItemFileURL(std::optional<std::filesystem::path> url)
{
    std::lock_guard lock(mMutex);
    mCurrentlyPlayedItemFileURL = std::move(url);
}

}  // namespace casting
