#include "casting/DeviceManager.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <utility>

#include "casting/UpnpDeviceManager.h"
#include "httpserver/WebServer.h"
#include "httpserver/WebServerConnection.h"
#include "httpserver/WebServerFunctions.h"
#include "httpserver/WebServerHandler.h"
#include "httpserver/WebServerRequest.h"
#include "httpserver/WebServerResponse.h"
#include "httpserver/WebServerLog.h"
#include "platform/core/Log.h"
#include "platform/core/TemporaryDirectory.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URLAuthority.h"

namespace casting {

namespace {
constexpr std::uint64_t kCacheAgeSeconds = 3600;
// Ports tried after the chosen one before any free port is taken.
constexpr std::uint16_t kFallbackPorts = 9;
// Byte seeking allowed (OP=01), conversion none, and the flags of a stream
// served for streaming transfer in the background (DLNA 1.5).
constexpr const char* kContentFeatures = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
}  // namespace

// What our server has sent of each file. Bytes written to a socket may
// still wait in its send buffer, which can hold a whole movie of a few
// megabytes at once and drains at the renderer's pace after the connection
// has handed its last byte to the kernel; what counts is what the renderer
// has taken, so the bytes still queued in the socket (SIOCOUTQ, not yet
// acknowledged) are left out until they are gone.
class DeviceManager::ServedBytes {
public:
    // One answer under way, or draining from the socket after it.
    struct Transfer {
        std::string path;
        std::atomic<std::uint64_t> written{0};
        // A second descriptor of the connection's socket, for SIOCOUTQ.
        platform::FileDescriptor socket;
        // When the connection was done; guarded by the list's mutex.
        std::optional<std::chrono::steady_clock::time_point> ended;
    };

    void begin(const std::shared_ptr<Transfer>& transfer) {
        std::lock_guard lock(mMutex);
        settleLocked();
        mLive.push_back(transfer);
    }
    // The connection is done: its socket stays with us until what it queued
    // has been taken. Our descriptor keeps the connection open, so its end
    // is sent here, after the queued bytes, as closing it would have.
    void end(const std::shared_ptr<Transfer>& transfer) {
        std::lock_guard lock(mMutex);
        if (transfer->socket) ::shutdown(transfer->socket.get(), SHUT_WR);
        transfer->ended = std::chrono::steady_clock::now();
        settleLocked();
    }
    std::uint64_t bytes(const std::string& path) {
        std::lock_guard lock(mMutex);
        settleLocked();
        const auto found = mFinished.find(path);
        std::uint64_t total = found == mFinished.end() ? 0 : found->second;
        for (const auto& transfer : mLive)
            if (transfer->path == path) total += taken(*transfer).value_or(0);
        return total;
    }

private:
    // What the renderer has taken; none once the socket can tell no more.
    static std::optional<std::uint64_t> taken(const Transfer& transfer) {
        const std::uint64_t written = transfer.written.load();
        int queued = 0;
        if (!transfer.socket || ::ioctl(transfer.socket.get(), SIOCOUTQ, &queued) != 0 || queued < 0)
            return std::nullopt;
        return written - std::min<std::uint64_t>(written, static_cast<std::uint64_t>(queued));
    }
    // Ended transfers whose queue is empty (or whose socket is gone) count
    // as finished, and their descriptor is let go; so are those still queued
    // a minute after the connection was done, which the kernel would have
    // given up on by itself had we not held the socket.
    void settleLocked() {
        const auto now = std::chrono::steady_clock::now();
        for (auto at = mLive.begin(); at != mLive.end();) {
            Transfer& transfer = **at;
            const auto count = taken(transfer);
            if (transfer.ended &&
                (!count || *count >= transfer.written.load() || now - *transfer.ended > std::chrono::minutes(1))) {
                mFinished[transfer.path] += count.value_or(transfer.written.load());
                transfer.socket.reset();
                at = mLive.erase(at);
            } else {
                ++at;
            }
        }
    }

    std::mutex mMutex;  // guards the two below and each transfer's end
    std::vector<std::shared_ptr<Transfer>> mLive;
    std::map<std::string, std::uint64_t> mFinished;
};

namespace {

// Counts what each answer sends, by the path it was asked for, as the
// renderer takes it: the TV movie queue tells a renderer still reading (a
// slow link) from one that is stuck.
class CountingConnection : public WebServerConnection {
public:
    using ServedBytes = DeviceManager::ServedBytes;

    CountingConnection(WebServer& server, WebServerData localAddress, WebServerData remoteAddress, int socket,
                       std::shared_ptr<ServedBytes> served)
        : WebServerConnection(server, std::move(localAddress), std::move(remoteAddress), socket),
          mServed(std::move(served)),
          mSocket(socket) {}
    ~CountingConnection() override { finish(); }

    void processRequest(const std::shared_ptr<WebServerRequest>& request,
                        WebServerCompletionBlock completion) override {
        // The steps of one connection run one after another, so the writes
        // that follow see the transfer.
        if (request && !mTransfer) {
            mTransfer = std::make_shared<ServedBytes::Transfer>();
            mTransfer->path = request->path();
            mTransfer->socket.reset(::fcntl(mSocket, F_DUPFD_CLOEXEC, 0));
            mServed->begin(mTransfer);
        }
        WebServerConnection::processRequest(request, std::move(completion));
    }
    void didWriteBytes(const void* bytes, std::size_t length) override {
        WebServerConnection::didWriteBytes(bytes, length);
        if (mTransfer) mTransfer->written += length;
    }
    void close() override {
        finish();
        WebServerConnection::close();
    }

private:
    void finish() {
        if (!mTransfer) return;
        mServed->end(mTransfer);
        mTransfer.reset();
    }

    const std::shared_ptr<ServedBytes> mServed;
    const int mSocket;  // the connection's own; duplicated while it is surely open
    std::shared_ptr<ServedBytes::Transfer> mTransfer;
};

}  // namespace

DeviceManager* DeviceManager::sharedInstance() {
    // Never destroyed: the server and the bridge serve the whole process.
    static DeviceManager* const instance = [] {
        auto* holder = new std::shared_ptr<DeviceManager>(init(Options{}));
        return holder->get();
    }();
    return instance;
}

DeviceManager::DeviceManager(Options options)
    : mOptions(std::move(options)), mServedBytes(std::make_shared<ServedBytes>()) {}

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
    WebServerConnectionFactory counting = [served = mServedBytes](WebServer& server, WebServerData localAddress,
                                                                  WebServerData remoteAddress, int socket) {
        return std::make_shared<CountingConnection>(server, std::move(localAddress), std::move(remoteAddress), socket,
                                                    served);
    };
    for (const std::uint16_t port : ports) {
        const WebServerOptions serverOptions{{kWebServerOption_Port, static_cast<std::int64_t>(port)},
                                             {kWebServerOption_ConnectionClass, counting}};
        if ((started = mWebServer->startWithOptions(serverOptions, nullptr))) break;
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

DeviceManager::MovieURL DeviceManager::movieURL(const std::filesystem::path& fileURL) const {
    const auto bridge = upnpDeviceManager();
    if (!bridge || !bridge->isDeviceConnected()) return {PlayResult::NoRenderer, {}};
    if (!mWebServer || !mWebServer->isRunning()) return {PlayResult::NoServer, {}};
    // The renderer fetches from the address it reaches us at, whatever the
    // primary interface (a link without a gateway, or a default route on
    // another interface than the TV's).
    const auto address = bridge->localAddressTowardsRenderer();
    if (!address) return {PlayResult::Unreachable, {}};
    // The handler serves the directory at "/", so the movie's name, escaped
    // as one path segment (RFC 3986 section 3.3), follows the server's root.
    return {PlayResult::Sent, "http://" + platform::URLAuthority(*address, mWebServer->port()) + "/" +
                                  WebServerPercentEscapeString(fileURL.filename().string())};
}

std::optional<std::string> DeviceManager::httpURLForFile(const std::filesystem::path& fileURL) const {
    auto movie = movieURL(fileURL);
    if (movie.result != PlayResult::Sent) return std::nullopt;
    return std::move(movie.url);
}

std::uint64_t DeviceManager::bytesServed(const std::filesystem::path& fileURL) {
    return mServedBytes->bytes("/" + fileURL.filename().string());
}

DeviceManager::PlayResult DeviceManager::playVideoAtURL(const std::filesystem::path& fileURL) {
    const MovieURL movie = movieURL(fileURL);
    if (movie.result == PlayResult::NoServer)
        platform::Log("ERROR: no HTTP server runs; the movie is not sent to the renderer");
    else if (movie.result == PlayResult::Unreachable)
        platform::Log("ERROR: no address of this computer reaches the renderer; the movie is not sent to it");
    // Once made, the bridge stays.
    const auto bridge = upnpDeviceManager();
    if (movie.result != PlayResult::Sent || !bridge) return movie.result;
    setCurrentlyPlayedURL(movie.url);
    setCurrentlyPlayedItemFileURL(fileURL);
    const std::int64_t result = bridge->showMP4VideoWithUrl(movie.url);
    if (result == 0) return PlayResult::Sent;
    return result == -408 ? PlayResult::Unanswered : PlayResult::Refused;
}

UpnpDeviceManager::TransportStatus DeviceManager::currentTransportStatus() {
    const auto bridge = upnpDeviceManager();
    return bridge ? bridge->transportStatus() : UpnpDeviceManager::TransportStatus{};
}

UpnpDeviceManager::PositionInfo DeviceManager::currentPosition() {
    const auto bridge = upnpDeviceManager();
    return bridge ? bridge->positionInfo() : UpnpDeviceManager::PositionInfo{};
}

UpnpDeviceManager::Reply DeviceManager::stopPlayback() {
    const auto bridge = upnpDeviceManager();
    return bridge ? bridge->stopPlayback() : UpnpDeviceManager::Reply::Unanswered;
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
