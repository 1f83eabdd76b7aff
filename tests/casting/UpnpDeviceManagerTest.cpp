#include "casting/UpnpDeviceManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "RendererFixture.h"

namespace {

using casting::UpnpDeviceManager;
using namespace casting_test;

TEST(TransportStateMapping, FollowsTheAVTransportNamesExactly) {
    const std::vector<std::pair<std::string, std::int32_t>> cases{
        {"STOPPED", 0},
        {"PLAYING", 1},
        {"TRANSITIONING", 2},
        {"PAUSED_PLAYBACK", 3},
        {"NO_MEDIA_PRESENT", 4},
        // Other spellings and states we do not follow are unknown.
        {"Playing", -1},
        {"PLAYING ", -1},
        {"", -1},
        {"PAUSED_RECORDING", -1},
        {"RECORDING", -1},
    };
    for (const auto& [text, code] : cases)
        EXPECT_EQ(UpnpDeviceManager::stateForTransportState(text), code) << '"' << text << '"';
}

TEST(MediaMetadata, IsOneLineOfDIDLLiteNamedAfterTheFile) {
    EXPECT_EQ(UpnpDeviceManager::metadataForMedia("http://10.0.0.1:8080/123.mp4", UpnpDeviceManager::MediaKind::Movie),
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
              "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><item id=\"123.mp4\" parentID=\"0\" restricted=\"0\">"
              "<dc:title>Pellovani</dc:title><dc:creator>Dorvix</dc:creator>"
              "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"http-get:*:video/mp4:*\">"
              "http://10.0.0.1:8080/123.mp4</res></item></DIDL-Lite>");
    EXPECT_EQ(UpnpDeviceManager::metadataForMedia("http://[fe80::1]:8080/a/b%20c.jpg?x=1",
                                                  UpnpDeviceManager::MediaKind::Image),
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
              "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><item id=\"b%20c.jpg\" parentID=\"0\" "
              "restricted=\"0\"><dc:title>Pellovani</dc:title><dc:creator>Dorvix</dc:creator>"
              "<upnp:class>object.item.imageItem</upnp:class><res protocolInfo=\"http-get:*:image/jpeg:*\">"
              "http://[fe80::1]:8080/a/b%20c.jpg?x=1</res></item></DIDL-Lite>");
}

// A fake database of described root devices behind a bridge.
struct BridgeTest : testing::Test {
    RendererStub stub;
    std::mutex devicesMutex;  // guards devices
    UpnpDeviceManager::Devices devices;
    std::shared_ptr<UpnpDeviceManager> bridge = UpnpDeviceManager::initWithDevices([this] {
        std::lock_guard lock(devicesMutex);
        return devices;
    });
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();

    void SetUp() override { bridge->setDelegate(delegate); }
    void setDevices(UpnpDeviceManager::Devices list) {
        {
            std::lock_guard lock(devicesMutex);
            devices = std::move(list);
        }
        bridge->UPnPDBUpdated(nullptr);
    }
    // The events the renderer would send through its subscription.
    static void sendEvent(const std::shared_ptr<upnp::MediaRenderer1Device>& renderer,
                          const upnp::UPnPEventDictionary& events) {
        renderer->avTransportService()->UPnPEvent(events);
    }
};

TEST_F(BridgeTest, KeepsOnlyMediaRenderersOfVersionOneInDatabaseOrder) {
    const auto first = stub.makeRenderer("first");
    const auto newer = stub.makeRenderer("newer", "urn:schemas-upnp-org:device:MediaRenderer:2");
    const auto server = std::make_shared<upnp::BasicUPnPDevice>(
        *upnp_test::DeviceRecord("uuid:ms", "urn:schemas-upnp-org:device:MediaServer:1", "http://127.0.0.1:1/"),
        stub.links);
    server->setUrn("urn:schemas-upnp-org:device:MediaServer:1");
    const auto second = stub.makeRenderer("second");

    setDevices({first, newer, server, second});
    EXPECT_EQ(bridge->availableRenderers(), (UpnpDeviceManager::Renderers{first, second}));
    EXPECT_EQ(delegate->listUpdates(), 1);

    // A list without renderers still tells the delegate; the current
    // renderer stays even when it has left the network.
    bridge->setCurrentRenderer(first);
    setDevices({server});
    EXPECT_TRUE(bridge->availableRenderers().empty());
    EXPECT_EQ(delegate->listUpdates(), 3);
    EXPECT_EQ(bridge->currentRenderer(), first);
}

TEST_F(BridgeTest, PlaySendsTheSequenceWithTheMetadataEscapedOnce) {
    const auto renderer = stub.makeRenderer("tv");
    bridge->setCurrentRenderer(renderer);
    bridge->showMP4VideoWithUrl("http://10.0.0.1:8080/a%26b.mp4?x=1&y=2");

    EXPECT_EQ(stub.sent(), (std::vector<std::string>{"tv:SetPlayMode", "tv:SetAVTransportURI", "tv:Play"}));
    const std::string setURI = stub.bodyOf("SetAVTransportURI");
    EXPECT_EQ(ArgumentOf(setURI, "InstanceID"), "0");
    // A plain argument is escaped by the SOAP layer, as XML requires.
    EXPECT_EQ(ArgumentOf(setURI, "CurrentURI"), "http://10.0.0.1:8080/a%26b.mp4?x=1&amp;y=2");
    EXPECT_EQ(ArgumentOf(setURI, "CurrentURIMetaData"),
              "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
              "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
              "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
              "xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;&gt;&lt;item id=&quot;a%26b.mp4&quot; "
              "parentID=&quot;0&quot; restricted=&quot;0&quot;&gt;&lt;dc:title&gt;Pellovani&lt;/dc:title&gt;"
              "&lt;dc:creator&gt;Dorvix&lt;/dc:creator&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;"
              "&lt;res protocolInfo=&quot;http-get:*:video/mp4:*&quot;&gt;http://10.0.0.1:8080/a%26b.mp4?x=1&amp;y=2"
              "&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;");
    EXPECT_EQ(ArgumentOf(stub.bodyOf("SetPlayMode"), "NewPlayMode"), "NORMAL");
    const std::string play = stub.bodyOf("Play");
    EXPECT_EQ(ArgumentOf(play, "InstanceID"), "0");
    EXPECT_EQ(ArgumentOf(play, "Speed"), "1");
}

// The casting path's own actions give up after a few seconds, and a
// renderer that answered nothing is not sent the rest of the sequence: a TV
// gone without a word costs one time-out, not three of the SOAP layer's 60 s.
TEST_F(BridgeTest, ARendererThatDoesNotAnswerIsGivenUpOnWithinTheCastingTimeOut) {
    const auto renderer = stub.makeRenderer("tv");
    bridge->setCurrentRenderer(renderer);
    renderer->avTransportService();  // described and subscribed beforehand, as after the first movie
    stub.beforeAnswer = [](const std::string&, const std::string&) {
        std::this_thread::sleep_for(UpnpDeviceManager::kCastingActionTimeout + std::chrono::seconds(1));
    };
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge->showMP4VideoWithUrl("http://10.0.0.1:8080/1.mp4"), -408);
    const auto waited = std::chrono::steady_clock::now() - began;
    // The loader's timer counts whole milliseconds from its own start and may
    // fire a fraction of one early (2999.7 ms was seen on a busy machine):
    // what matters is that the request waited its time-out, not the SOAP
    // layer's 60 s, and did not fail at once.
    EXPECT_GE(waited, UpnpDeviceManager::kCastingActionTimeout - std::chrono::milliseconds(50));
    EXPECT_LT(waited, UpnpDeviceManager::kCastingActionTimeout + std::chrono::milliseconds(900));
    EXPECT_EQ(stub.sent(), std::vector<std::string>{"tv:SetPlayMode"});
    stub.beforeAnswer = nullptr;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the stub answers the late request into nothing
    // Its next answer is not confused with the late one.
    EXPECT_EQ(bridge->transportStatus().reply, UpnpDeviceManager::Reply::Answered);
}

TEST_F(BridgeTest, MissingURLStillSendsTheSequenceWithAnEmptyURI) {
    const auto renderer = stub.makeRenderer("tv");
    bridge->setCurrentRenderer(renderer);
    bridge->showMP4VideoWithUrl(std::nullopt);
    EXPECT_EQ(stub.sent(), (std::vector<std::string>{"tv:SetPlayMode", "tv:SetAVTransportURI", "tv:Play"}));
    EXPECT_EQ(ArgumentOf(stub.bodyOf("SetAVTransportURI"), "CurrentURI"), "");
}

TEST_F(BridgeTest, StopSendsStopAndForgetsTheRendererOnlyWhenOneIsCurrent) {
    bridge->stopCasting();
    EXPECT_TRUE(stub.sent().empty());
    EXPECT_EQ(delegate->listUpdates(), 0);

    const auto renderer = stub.makeRenderer("tv");
    bridge->setCurrentRenderer(renderer);
    bridge->setCurrentRenderer(renderer);  // the same again: not a change
    EXPECT_EQ(delegate->listUpdates(), 1);
    bridge->showMP4VideoWithUrl("http://10.0.0.1/1.mp4");
    EXPECT_TRUE(renderer->avTransportService()->isObserver(bridge.get()));

    bridge->stopCasting();
    EXPECT_EQ(stub.sent().back(), "tv:Stop");
    EXPECT_EQ(ArgumentOf(stub.bodyOf("Stop"), "InstanceID"), "0");
    EXPECT_FALSE(bridge->isDeviceConnected());
    EXPECT_FALSE(renderer->avTransportService()->isObserver(bridge.get()));
    EXPECT_EQ(delegate->listUpdates(), 2);
}

TEST_F(BridgeTest, PassesEveryTransportStateOfTheCurrentRendererOn) {
    const auto renderer = stub.makeRenderer("tv");
    const auto other = stub.makeRenderer("other");
    bridge->setCurrentRenderer(renderer);
    bridge->showMP4VideoWithUrl("http://10.0.0.1/1.mp4");

    sendEvent(renderer, {{"TransportState", "PLAYING"}});
    sendEvent(renderer, {{"TransportState", "PLAYING"}});  // unchanged, still reported
    sendEvent(renderer, {{"TransportState", "Playing"}});
    sendEvent(renderer, {{"CurrentTrackURI", "http://10.0.0.1/1.mp4"}});  // no state: dropped
    // Another renderer's transport is not ours to follow.
    bridge->basicUPnPService(other->avTransportService().get(), {{"TransportState", "STOPPED"}});

    const auto states = delegate->states();
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0], std::make_pair(renderer, 1));
    EXPECT_EQ(states[1], std::make_pair(renderer, 1));
    EXPECT_EQ(states[2], std::make_pair(renderer, -1));

    // After a switch the old renderer's events no longer count.
    bridge->setCurrentRenderer(other);
    sendEvent(renderer, {{"TransportState", "STOPPED"}});
    EXPECT_EQ(delegate->states().size(), 3u);
}

// The state observer of the TV queue sends the next movie from the event
// thread; nothing of the bridge may be held then, or the next play sequence
// (which itself reads the service and the current renderer) would deadlock.
TEST_F(BridgeTest, DelegateMaySendTheNextMovieFromTheEventThread) {
    const auto renderer = stub.makeRenderer("tv");
    bridge->setCurrentRenderer(renderer);
    bridge->showMP4VideoWithUrl("http://10.0.0.1/1.mp4");
    delegate->onState([this] {
        delegate->onState(nullptr);
        bridge->showMP4VideoWithUrl("http://10.0.0.1/2.mp4");
    });
    std::thread eventThread([&] { sendEvent(renderer, {{"TransportState", "STOPPED"}}); });
    const bool sent = WaitFor([&] { return stub.sent().size() == 6; });
    if (!sent) {
        eventThread.detach();  // stuck: the failure below says why
        FAIL() << "the next movie's play sequence did not go out";
    }
    eventThread.join();
    EXPECT_NE(stub.bodyOf("SetAVTransportURI").find("http://10.0.0.1/2.mp4"), std::string::npos);
}

// A TV restarted at a new address is described anew as another object with
// the same UDN; the current renderer follows it, or every play would go to
// the dead address.
TEST_F(BridgeTest, TheCurrentRendererFollowsItsDeviceToANewAddress) {
    const auto old = stub.makeRenderer("lounge");
    const auto other = stub.makeRenderer("kitchen");
    setDevices({old, other});
    bridge->setCurrentRenderer(old);
    const auto moved = stub.makeRenderer("lounge");  // the same UDN, described anew
    ASSERT_NE(moved, old);
    setDevices({other, moved});
    EXPECT_EQ(bridge->currentRenderer(), moved);
    // A current renderer that merely left the network stays as it is.
    setDevices({other});
    EXPECT_EQ(bridge->currentRenderer(), moved);
    bridge->showMP4VideoWithUrl("http://10.0.0.1/1.mp4");
    EXPECT_EQ(stub.sent(), (std::vector<std::string>{"lounge:SetPlayMode", "lounge:SetAVTransportURI", "lounge:Play"}));
}

}  // namespace
