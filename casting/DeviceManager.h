#pragma once
// The one object through which the user interface reaches the television:
// owns the HTTP server that serves the temporary directory to the renderer
// and the bridge to the UPnP control point, offers the list of playback
// devices, connects one of them, plays movie files on it and publishes the
// renderer's playback state.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "casting/DeviceManagerDelegate.h"
#include "casting/PlaybackDevice.h"
#include "casting/UpnpDeviceManager.h"
#include "platform/core/Observable.h"

class WebServer;

namespace upnp {
class UPnPManager;
}

namespace casting {

class DeviceManager : public DeviceManagerDelegate, public std::enable_shared_from_this<DeviceManager> {
public:
    using Devices = std::vector<std::shared_ptr<PlaybackDevice>>;

    struct Options {
        // Taken by another program: the next nine, then any free port.
        std::uint16_t port = 8080;  // 0: any free port
        // The directory served at "/"; empty: the process's temporary directory.
        std::string directoryPath;
        // Makes the bridge on the background queue; empty: the bridge on the
        // process's UPnP manager.
        std::function<std::shared_ptr<UpnpDeviceManager>()> makeBridge;
    };

    // What the server has sent, per request path (its connections count it).
    class ServedBytes;

    // The process's casting manager, made on the first call and never destroyed.
    static DeviceManager* sharedInstance();
    // Starts the HTTP server at once and the bridge in the background.
    static std::shared_ptr<DeviceManager> init(Options options);
    ~DeviceManager() override;
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    void refreshUPNPDevices();
    void connectDevice(const std::shared_ptr<PlaybackDevice>& device);
    bool isDeviceConnected() const;
    enum class PlayResult { Sent, NoServer, NoRenderer, Unanswered, Refused, Unreachable };
    // Plays a movie that lies directly in the served directory. Nothing is
    // sent without a running server, or when no address of this computer
    // reaches the renderer (Unreachable): it could fetch nothing.
    PlayResult playVideoAtURL(const std::filesystem::path& fileURL);
    // The renderer's transport state, asked of it (blocking); unanswered
    // when no renderer is connected.
    UpnpDeviceManager::TransportStatus currentTransportStatus();
    // Where the renderer is in its track (blocking).
    UpnpDeviceManager::PositionInfo currentPosition();
    // Stop on the renderer, which stays connected (blocking).
    UpnpDeviceManager::Reply stopPlayback();
    // The HTTP URL under which the connected renderer fetches a movie of the
    // served directory: our server's port at the address of this computer
    // from which the renderer is reached (never the primary interface's for
    // a renderer on another link); none without a running server, a
    // connected renderer or such an address.
    std::optional<std::string> httpURLForFile(const std::filesystem::path& fileURL) const;
    // The bytes our server has sent so far in answers for that movie, over
    // all connections (heads included): a renderer that reads moves it on.
    std::uint64_t bytesServed(const std::filesystem::path& fileURL);
    void stopCasting();

    // DeviceManagerDelegate
    void availableDevicesListDidUpdate() override;
    void device(const std::shared_ptr<upnp::MediaRenderer1Device>& device, std::int32_t changedStateTo) override;

    platform::Observable<Devices>& availableDevices() { return mAvailableDevices; }
    // Set once, when the server has started, to the server's own URL (at the
    // primary interface's address); none when it did not. Movies are handed
    // to a renderer under httpURLForFile.
    platform::Observable<std::optional<std::string>>& webServerURL() { return mWebServerURL; }
    // The playback state code; observers hear every report, also an unchanged one.
    platform::Observable<std::int32_t>& state() { return mState; }
    std::optional<std::string> currentlyPlayedURL() const;
    void setCurrentlyPlayedURL(std::optional<std::string> url);
    std::optional<std::filesystem::path> currentlyPlayedItemFileURL() const;
    void setCurrentlyPlayedItemFileURL(std::optional<std::filesystem::path> url);

    // None until the background creation has run.
    std::shared_ptr<UpnpDeviceManager> upnpDeviceManager() const;
    WebServer* webServer() const { return mWebServer.get(); }

private:
    explicit DeviceManager(Options options);
    void startHttpServer();
    static void addMediaServerHeaders(WebServer& server);
    // A movie's URL for the connected renderer (Sent), or why there is none
    // (NoRenderer, NoServer, Unreachable).
    struct MovieURL {
        PlayResult result = PlayResult::NoRenderer;
        std::string url;
    };
    MovieURL movieURL(const std::filesystem::path& fileURL) const;
    void startBridge();

    const Options mOptions;
    std::unique_ptr<WebServer> mWebServer;
    platform::Observable<Devices> mAvailableDevices;
    platform::Observable<std::optional<std::string>> mWebServerURL;
    platform::Observable<std::int32_t> mState{kPlaybackStateUnknown};

    // Bytes sent per request path; shared with the server's connections,
    // which may outlive this object.
    const std::shared_ptr<ServedBytes> mServedBytes;

    // Guards the fields below.
    mutable std::mutex mMutex;
    std::shared_ptr<UpnpDeviceManager> mUpnpDeviceManager;
    std::optional<std::string> mCurrentlyPlayedURL;
    std::optional<std::filesystem::path> mCurrentlyPlayedItemFileURL;
};

}  // namespace casting
