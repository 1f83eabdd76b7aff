/*
 * Exercises MediaPlaylist and MediaRenderer1Device over real HTTP. One DocumentServer serves the
 * device descriptions, the SCPDs and the SOAP control endpoints of a media server and a renderer.
 * Each control handler records the action name and the raw request. A fake database supplies the
 * service records and a fake events object scripts the subscription IDs; the devices share both
 * through UPnPLinks. Tests load a playlist by browsing a container and walk its cursor and state.
 * Others drive the renderer by passing AVTransport events in by hand, then check the exact
 * sequence of SOAP actions sent.
 */
#include "upnp/MediaPlaylist.h"

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "upnp/MediaRenderer1Device.h"
#include "upnp/MediaServer1Device.h"
#include "upnp/UPnPExtentions.h"

namespace {

using upnp::MediaPlaylist;
using upnp_test::DeviceRecord;
using upnp_test::DocumentServer;
using upnp_test::FakeDatabase;
using upnp_test::FakeEvents;
using upnp_test::ServiceRecord;

constexpr const char* kContentDirectory = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";

// Builds one DIDL-Lite video item whose title is its id, with a single mp4 res; the file name lets
// a test tell which item a SetAVTransportURI carried.
std::string Item(const std::string& id, const std::string& file) {
    return "<item id=\"" + id + "\" parentID=\"c1\"><dc:title>" + id +
           "</dc:title><upnp:class>object.item.videoItem</upnp:class>"
           "<res protocolInfo=\"http-get:*:video/mp4:*\" duration=\"0:00:05\">http://10.0.0.2/" +
           file + "</res></item>";
}

// Declares the default, dc and upnp namespaces that the items' prefixed elements need.
std::string Listing(const std::string& inside) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           inside + "</DIDL-Lite>";
}

// Builds a 200 answer whose SOAP body holds the element named after the action plus Response, in
// the given service type, with the given out-argument markup inside.
std::string SoapAnswer(const std::string& action, const std::string& type, const std::string& inner) {
    return testing_support::LoopbackHttpStub::Answer(
        200, "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
                 "Response xmlns:u=\"" + type + "\">" + inner + "</u:" + action + "Response></s:Body></s:Envelope>");
}

// Takes the action from the SOAPACTION header: the text after the first '#' up to the next quote,
// so ...ContentDirectory:1#Browse" gives Browse. A request with no '#' gives an empty string.
std::string ActionOf(const std::string& request) {
    const auto hash = request.find('#');
    const auto quote = request.find('"', hash);
    return hash == std::string::npos ? std::string() : request.substr(hash + 1, quote - hash - 1);
}

// Renders a minimal root description in which each (type, name) pair becomes a service with URLs
// /name/scpd.xml, /name/control and /name/event, the same paths that SetUp serves and handles.
std::string DeviceDescription(const std::string& udn,
                              const std::vector<std::pair<std::string, std::string>>& services) {
    std::string list;
    for (const auto& [type, name] : services)
        list += "<service><serviceType>" + type + "</serviceType><SCPDURL>/" + name + "/scpd.xml</SCPDURL>" +
                "<controlURL>/" + name + "/control</controlURL><eventSubURL>/" + name +
                "/event</eventSubURL></service>";
    return "<root><device><UDN>" + udn + "</UDN><friendlyName>" + udn + "</friendlyName><serviceList>" + list +
           "</serviceList></device></root>";
}

// A media server with ContentDirectory and a renderer with AVTransport and
// ConnectionManager, both served from one loopback stub that records the
// SOAP actions each receives.
struct MediaFixture : testing::Test {
    DocumentServer server;
    std::shared_ptr<FakeDatabase> database = std::make_shared<FakeDatabase>();
    std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
    // Both devices are built with these links, so the records of the fake database and the
    // subscriptions of the fake events are what they work with.
    upnp::UPnPLinks links{database, events};
    // The default Browse result is one sub-container followed by items a, b and c; a loaded
    // playlist is expected to keep only the three items.
    std::string listing = Listing("<container id=\"sub\" parentID=\"c1\"><dc:title>Sub</dc:title></container>" +
                                  Item("a", "a.mp4") + Item("b", "b.mp4") + Item("c", "c.mp4"));
    // The HTTP status the ContentDirectory handler answers with; any value other than 200 makes it
    // reply with that status and an empty body. The test writes it and the handler reads it.
    std::atomic<int> browseStatus{200};
    // Guards actions, bodies and taken_, which record() fills from the handlers while the test
    // reads them.
    std::mutex mutex;
    std::vector<std::string> actions;  // "Browse", "SetPlayMode", ... in arrival order
    // The raw requests, at the same indices as their actions, so lastBodyOf can return the body of
    // an action.
    std::vector<std::string> bodies;
    // Position in actions up to which takeActions has already returned entries.
    std::size_t taken_ = 0;

    std::shared_ptr<upnp::MediaServer1Device> mediaServer;
    std::shared_ptr<upnp::MediaRenderer1Device> renderer;
    std::shared_ptr<upnp::MediaServer1ContainerObject> container =
        std::make_shared<upnp::MediaServer1ContainerObject>();

    // Serves the descriptions and SCPDs, installs the recording control handlers, registers the
    // three services in the fake database and builds both devices from records that point at their
    // descriptions.
    void SetUp() override {
        container->setObjectID("c1");
        server.serve("/ms/desc.xml", DeviceDescription("uuid:ms", {{kContentDirectory, "cd"}}));
        server.serve("/mr/desc.xml", DeviceDescription("uuid:mr", {{kAVTransport, "avt"}, {kConnectionManager, "cm"}}));
        // Every service gets the same empty SCPD, because the tests need no state variables.
        for (const char* name : {"cd", "avt", "cm"})
            server.serve(std::string("/") + name + "/scpd.xml", "<scpd><serviceStateTable/></scpd>");
        server.handle("/cd/control", [this](const std::string& request) {
            record(request);
            if (browseStatus != 200) return testing_support::LoopbackHttpStub::Answer(browseStatus, "");
            // A BrowseMetadata request gets a one-item listing for item meta; any other Browse
            // gets the fixture's listing. The Result is XML-escaped because the DIDL-Lite travels
            // as the text of an argument.
            const bool metadata = request.find("BrowseMetadata") != std::string::npos;
            return SoapAnswer("Browse", kContentDirectory,
                              "<Result>" + upnp::XMLEscape(metadata ? Listing(Item("meta", "m.mp4")) : listing) +
                                  "</Result><NumberReturned>3</NumberReturned><TotalMatches>3</TotalMatches>"
                                  "<UpdateID>1</UpdateID>");
        });
        server.handle("/avt/control", [this](const std::string& request) {
            record(request);
            // Answers every AVTransport action with its own empty response, so each action the
            // renderer sends succeeds.
            return SoapAnswer(ActionOf(request), kAVTransport, "");
        });
        server.handle("/cm/control", [this](const std::string& request) {
            record(request);
            // The Sink advertises http-get video/mp4, the protocolInfo that the items carry.
            return SoapAnswer("GetProtocolInfo", kConnectionManager,
                              "<Source></Source><Sink>http-get:*:video/mp4:*</Sink>");
        });
        database->setRecords({ServiceRecord("uuid:ms", kContentDirectory, server.url("/ms/desc.xml")),
                              ServiceRecord("uuid:mr", kAVTransport, server.url("/mr/desc.xml")),
                              ServiceRecord("uuid:mr", kConnectionManager, server.url("/mr/desc.xml"))});
        mediaServer = std::make_shared<upnp::MediaServer1Device>(
            *DeviceRecord("uuid:ms", "urn:schemas-upnp-org:device:MediaServer:1", server.url("/ms/desc.xml")), links);
        renderer = std::make_shared<upnp::MediaRenderer1Device>(
            *DeviceRecord("uuid:mr", "urn:schemas-upnp-org:device:MediaRenderer:1", server.url("/mr/desc.xml")), links);
        // Scripts the subscription IDs that the fake events object hands out.
        events->script({"uuid:sid-avt", "uuid:sid-cm", "uuid:sid-cd"});
    }

    void record(const std::string& request) {
        std::lock_guard lock(mutex);
        actions.push_back(ActionOf(request));
        bodies.push_back(request);
    }
    // The actions since the last call (the bodies stay for lastBodyOf).
    std::vector<std::string> takeActions() {
        std::lock_guard lock(mutex);
        // Returns only the entries after the last position taken, so two calls in a row give an
        // empty vector the second time.
        std::vector<std::string> taken(actions.begin() + static_cast<std::ptrdiff_t>(taken_), actions.end());
        taken_ = actions.size();
        return taken;
    }
    std::string lastBodyOf(const std::string& action) {
        std::lock_guard lock(mutex);
        // Walks backward so that the most recent request of that action wins; returns an empty
        // string for an action never seen.
        for (std::size_t i = actions.size(); i-- > 0;)
            if (actions[i] == action) return bodies[i];
        return {};
    }
};

// Records, in order, every state that the playlist reports to its observers.
struct StateRecorder : upnp::MediaPlaylistObserver {
    std::vector<std::int32_t> states;
    void StateChanged(std::int32_t state) override { states.push_back(state); }
};

TEST_F(MediaFixture, LoadKeepsTheContainersItemsStoppedOnTheFirst) {
    MediaPlaylist playlist;
    // Before a successful load, play and nextTrack return -1, and a null server or a null
    // container is refused, with the state left at kNotLoaded.
    EXPECT_EQ(playlist.play(), -1) << "not loaded";
    EXPECT_EQ(playlist.nextTrack(), -1);
    EXPECT_EQ(playlist.loadWithMediaServer(nullptr, container), -1);
    EXPECT_EQ(playlist.loadWithMediaServer(mediaServer, nullptr), -1);
    EXPECT_EQ(playlist.state(), MediaPlaylist::kNotLoaded);

    ASSERT_EQ(playlist.loadWithMediaServer(mediaServer, container), 0);
    EXPECT_EQ(playlist.state(), MediaPlaylist::kStopped);
    EXPECT_EQ(playlist.currentTrack(), 0);
    std::vector<std::string> ids;
    for (const auto& item : playlist.playList()) ids.push_back(item->objectID().value_or("?"));
    EXPECT_EQ(ids, std::vector<std::string>({"a", "b", "c"})) << "items only, in listing order";
    // The load must browse the direct children of c1, all of them (RequestedCount 0), sorted by
    // title.
    const auto request = lastBodyOf("Browse");
    for (const char* part : {"<ObjectID>c1</ObjectID>", "<BrowseFlag>BrowseDirectChildren</BrowseFlag>",
                             "<RequestedCount>0</RequestedCount>", "<SortCriteria>+dc:title</SortCriteria>"})
        EXPECT_NE(request.find(part), std::string::npos) << part;
    EXPECT_EQ(playlist.mediaServer(), mediaServer);
    EXPECT_EQ(playlist.container(), container);

    // When the Browse fails, the negated HTTP status is returned and the list is emptied, while
    // the state stays kStopped with no current item.
    browseStatus = 500;
    EXPECT_EQ(playlist.loadWithMediaServer(mediaServer, container), -500);
    EXPECT_TRUE(playlist.playList().empty());
    EXPECT_EQ(playlist.state(), MediaPlaylist::kStopped);
    EXPECT_EQ(playlist.GetCurrentTrackItem(), nullptr);
}

TEST_F(MediaFixture, CursorAndStateRules) {
    MediaPlaylist playlist;
    ASSERT_EQ(playlist.loadWithMediaServer(mediaServer, container), 0);
    auto observer = std::make_shared<StateRecorder>();
    EXPECT_EQ(playlist.addObserver(observer), 1);

    // setTrackByNumber accepts 0 to count-1 and returns the new index. setTrackByID returns the
    // current index, which is still 1 after the unknown id.
    EXPECT_EQ(playlist.setTrackByNumber(-1), -1);
    EXPECT_EQ(playlist.setTrackByNumber(3), -1);
    EXPECT_EQ(playlist.setTrackByNumber(2), 2);
    EXPECT_EQ(playlist.setTrackByID("b"), 1);
    EXPECT_EQ(playlist.setTrackByID("missing"), 1);
    EXPECT_EQ(playlist.nextTrack(), -1) << "moves only while playing";

    // A second play while already playing still returns 0 but sends the observer no second notice.
    EXPECT_EQ(playlist.play(), 0);
    EXPECT_EQ(playlist.play(), 0);
    EXPECT_EQ(observer->states, std::vector<std::int32_t>({MediaPlaylist::kPlaying})) << "told once";
    // From track 1 nextTrack goes to 2; at the last track it returns -1 and leaves the cursor.
    // prevTrack stops at 0 in the same way.
    EXPECT_EQ(playlist.nextTrack(), 2);
    EXPECT_EQ(playlist.nextTrack(), -1);
    EXPECT_EQ(playlist.currentTrack(), 2) << "the end leaves the cursor";
    EXPECT_EQ(playlist.prevTrack(), 1);
    EXPECT_EQ(playlist.prevTrack(), 0);
    EXPECT_EQ(playlist.prevTrack(), -1);
    EXPECT_EQ(playlist.GetCurrentTrackItem()->objectID(), "a");
    EXPECT_EQ(playlist.stop(), 0);
    EXPECT_EQ(observer->states, std::vector<std::int32_t>({MediaPlaylist::kPlaying, MediaPlaylist::kStopped}));

    // Dropping the only strong reference frees the observer, so later state changes must pass over
    // it; removeObserver(nullptr) returns 0.
    std::weak_ptr<StateRecorder> weak = observer;
    observer.reset();
    EXPECT_TRUE(weak.expired()) << "the playlist holds its observers weakly";
    EXPECT_EQ(playlist.play(), 0);
    EXPECT_EQ(playlist.removeObserver(nullptr), 0);
}

// With nothing to play the renderer is told nothing at all.
TEST_F(MediaFixture, RendererWithoutCurrentItemSendsNothing) {
    // With no playlist loaded there is no current item, so play fails before sending any request.
    EXPECT_EQ(renderer->play(), -1);
    EXPECT_TRUE(takeActions().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(renderer->playList()->state(), MediaPlaylist::kNotLoaded);
}

// play() sends the item with its own metadata; each STOPPED event of the
// AVTransport then plays the next item, until the list ends.
TEST_F(MediaFixture, RendererPlaysThePlaylistItemByItem) {
    // The renderer owns its playlist; loading it through this pointer is what play() then uses.
    const auto playlist = renderer->playList();
    ASSERT_EQ(playlist->loadWithMediaServer(mediaServer, container), 0);
    // Discards the Browse of the load, so that only the actions of play() remain.
    takeActions();

    ASSERT_EQ(renderer->play(), 0);
    // One play sends, in order: a BrowseMetadata for the item's own DIDL-Lite, GetProtocolInfo,
    // SetPlayMode NORMAL, SetAVTransportURI for the item's res, and Play at speed 1.
    EXPECT_EQ(takeActions(),
              std::vector<std::string>({"Browse", "GetProtocolInfo", "SetPlayMode", "SetAVTransportURI", "Play"}));
    EXPECT_NE(lastBodyOf("Browse").find("<BrowseFlag>BrowseMetadata</BrowseFlag>"), std::string::npos);
    EXPECT_NE(lastBodyOf("SetPlayMode").find("<NewPlayMode>NORMAL</NewPlayMode>"), std::string::npos);
    const auto setURI = lastBodyOf("SetAVTransportURI");
    EXPECT_NE(setURI.find("<CurrentURI>http://10.0.0.2/a.mp4</CurrentURI>"), std::string::npos);
    // The metadata is the item's DIDL-Lite, escaped once into the argument:
    // the renderer reads the DIDL-Lite back as the argument's text.
    EXPECT_NE(setURI.find("<CurrentURIMetaData>&lt;DIDL-Lite"), std::string::npos) << setURI;
    EXPECT_EQ(setURI.find("&amp;lt;"), std::string::npos) << setURI;
    EXPECT_NE(lastBodyOf("Play").find("<Speed>1</Speed>"), std::string::npos);
    EXPECT_EQ(playlist->state(), MediaPlaylist::kPlaying);
    EXPECT_EQ(renderer->protocolInfoSink(), "http-get:*:video/mp4:*");

    // play() has also made the renderer an observer of its AVTransport service and subscribed that
    // service for events.
    const auto transport = renderer->avTransportService();
    ASSERT_TRUE(transport);
    EXPECT_TRUE(transport->isObserver(renderer.get()));
    EXPECT_TRUE(transport->isSubscribedForEvents());

    // Only STOPPED advances the list: PLAYING sends nothing, while STOPPED plays item b with the
    // same sequence minus GetProtocolInfo.
    transport->UPnPEvent({{"TransportState", "PLAYING"}});
    EXPECT_TRUE(takeActions().empty());
    transport->UPnPEvent({{"TransportState", "STOPPED"}});
    EXPECT_EQ(takeActions(), std::vector<std::string>({"Browse", "SetPlayMode", "SetAVTransportURI", "Play"}))
        << "the protocol lists are cached";
    EXPECT_NE(lastBodyOf("SetAVTransportURI").find("b.mp4"), std::string::npos);
    EXPECT_EQ(playlist->currentTrack(), 1);

    // playWithMedia moves the cursor to the item it is given, so the next STOPPED finds the list
    // at its end and sends nothing.
    renderer->playWithMedia(playlist->playList().at(2));
    EXPECT_EQ(playlist->currentTrack(), 2);
    takeActions();
    transport->UPnPEvent({{"TransportState", "STOPPED"}});
    EXPECT_TRUE(takeActions().empty()) << "the end of the list";
    renderer->basicUPnPService(nullptr, {{"TransportState", "STOPPED"}});
    EXPECT_TRUE(takeActions().empty()) << "another service's events change nothing";
}

TEST_F(MediaFixture, DestroyingDevicesDoesNoNetworkWork) {
    // Releasing the only references destroys the renderer without any HTTP request and without
    // leaving an event subscription.
    std::weak_ptr<upnp::MediaRenderer1Device> weak = renderer;
    renderer.reset();
    mediaServer.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(events->subscriptions().empty());
}

}  // namespace
