// SOAP actions against real peers (a UPnP media renderer and a DLNA media
// server) inside a pair of network namespaces that the test creates. The
// control URLs are read from the peers' own device descriptions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/NamespaceFixture.h"
#include "upnp/BasicParser.h"
#include "upnp/SoapAction.h"
#include "upnp/SoapActionsAVTransport1.h"
#include "upnp/SoapActionsContentDirectory1.h"
#include "upnp/UPnPExtentions.h"

namespace {

using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

const std::string kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
const std::string kContentDirectory = "urn:schemas-upnp-org:service:ContentDirectory:1";

struct ServiceEntry {
    std::string controlURL;
    std::string eventURL;
};

// Service type to its URLs, read from a device description with the parser
// framework itself; empty when the description cannot be had in time.
std::map<std::string, ServiceEntry> ReadServices(const std::string& descriptionURL) {
    // Keyed by service type, so a second service of the same type replaces the first.
    std::map<std::string, ServiceEntry> services;
    std::string type, control, event;
    upnp::BasicParser parser;
    parser.addAsset({"*", "serviceList", "service", "serviceType"}, nullptr, [&](const std::string& t) { type = t; });
    parser.addAsset({"*", "serviceList", "service", "controlURL"}, nullptr, [&](const std::string& t) { control = t; });
    parser.addAsset({"*", "serviceList", "service", "eventSubURL"}, nullptr, [&](const std::string& t) { event = t; });
    // The service element reports "ElementStop" at its end, when the three texts of that service
    // have already been captured, so the entry is stored then.
    parser.addAsset(
        {"*", "serviceList", "service"},
        [&](const std::string& what) {
            if (what == "ElementStop") services[type] = ServiceEntry{control, event};
        },
        nullptr);
    // The peer process has only just been spawned and may not be serving yet, so the read is
    // retried every 200 ms for up to 20 s; services is cleared before each try so that a partial
    // parse is not kept.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        services.clear();
        // Success needs both a parse result of 0 and at least one service.
        if (parser.parseFromURL(descriptionURL) == 0 && !services.empty()) return services;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

class SoapPeerTest : public testsupport::NamespacePairTest {
protected:
    // Returns nullptr when the description lacks the type; the tests cast the result to the
    // service-specific class and require non-null, so the factory must yield that class for the
    // URN.
    std::shared_ptr<upnp::SoapAction> actionFor(const std::string& descriptionURL, const std::string& serviceType) {
        const auto services = ReadServices(descriptionURL);
        const auto found = services.find(serviceType);
        if (found == services.end()) return nullptr;
        return upnp::SoapAction::soapActionWithURN(serviceType, descriptionURL, found->second.controlURL,
                                                   found->second.eventURL);
    }

    // Reads a whole log file from the temporary directory to print with a failed assertion; a
    // missing file gives an empty string.
    std::string log(const std::string& name) const {
        std::ifstream in(temp.path() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(SoapPeerTest, RendererAnswersTransportActions) {
    const int port = 49494;
    // A result above 0 counts as started; the process output goes to renderer.log so a later
    // failure can show it.
    ASSERT_GT(pair->Spawn(Side::Peer,
                          {"gmediarender", "-I", pair->interface(Side::Peer), "-p", std::to_string(port), "-f",
                           "Pellovani SOAP Renderer", "-u", "6f1c2e3d-4b5a-4c6d-8e7f-901a2b3c4d5e",
                           "--gstout-audiosink", "fakesink", "--gstout-videosink", "fakesink"},
                          temp.path() + "/renderer.log"),
              0);
    // Built from the same port passed with -p and the peer side's address.
    const auto base = "http://" + pair->address(Side::Peer) + ":" + std::to_string(port) + "/description.xml";
    const auto action = std::dynamic_pointer_cast<upnp::SoapActionsAVTransport1>(actionFor(base, kAVTransport));
    ASSERT_NE(action, nullptr) << log("renderer.log");

    std::string state, status, speed;
    // Instance "0"; the three out-strings are filled by reference.
    ASSERT_EQ(action->GetTransportInfoWithInstanceID("0", state, status, speed), 0);
    EXPECT_EQ(state, "STOPPED");
    EXPECT_EQ(status, "OK");

    // A URI with "&" and metadata the caller escaped itself: the renderer
    // takes both and reports them back unchanged.
    const std::string uri = "http://" + pair->address(Side::Local) + ":8080/4242.mp4?a=1&b=2";
    // The URI is escaped once inside res, then the whole DIDL is escaped again and marked
    // pre-escaped so the action sends it as given; the plain uri argument is escaped by the action
    // itself, so "&" travels as "&amp;".
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"4242.mp4\" parentID=\"0\" restricted=\"0\">"
        "<dc:title>Pellovani</dc:title><upnp:class>object.item.videoItem</upnp:class>"
        "<res protocolInfo=\"http-get:*:video/mp4:*\">" +
        upnp::XMLEscape(uri) + "</res></item></DIDL-Lite>";
    EXPECT_EQ(action->SetAVTransportURIWithInstanceID("0", uri, upnp::SoapArgument::preEscaped(upnp::XMLEscape(didl))),
              0);
    std::string tracks, duration, currentURI, currentMetaData, next, nextMetaData, play, record, write;
    ASSERT_EQ(action->GetMediaInfoWithInstanceID("0", tracks, duration, currentURI, currentMetaData, next, nextMetaData,
                                                 play, record, write),
              0);
    // Compared with the unescaped URI, so both escapings must be undone on the way back.
    EXPECT_EQ(currentURI, uri);

    // This renderer refuses SetPlayMode, even for "NORMAL" as the casting
    // bridge sends it: the call gives its error and the object carries on.
    const auto refused = action->SetPlayModeWithInstanceID("0", "NORMAL");
    EXPECT_LT(refused, 0);
    EXPECT_EQ(refused, -500) << "UPnP errors travel as HTTP 500 (UPnP Device Architecture 1.1, 3.2.2)";
    // The same object is used right after the refusal to show that an error leaves it usable.
    ASSERT_EQ(action->GetTransportInfoWithInstanceID("0", state, status, speed), 0);
    EXPECT_FALSE(state.empty());
    EXPECT_EQ(action->StopWithInstanceID("0"), 0);
}

TEST_F(SoapPeerTest, MediaServerBrowseReturnsDIDLLite) {
    std::filesystem::create_directories(temp.path() + "/media");
    std::filesystem::create_directories(temp.path() + "/db");
    // The file is not real audio; the test needs only the server's container listing.
    std::ofstream(temp.path() + "/media/song.mp3") << "not really music";
    // Binds the server to the peer interface on port 8200, the port used in the description URL
    // below, with its database and logs kept in the temporary directory.
    std::ofstream(temp.path() + "/minidlna.conf")
        << "port=8200\nnetwork_interface=" << pair->interface(Side::Peer) << "\nmedia_dir=" << temp.path()
        << "/media\ndb_dir=" << temp.path() << "/db\nlog_dir=" << temp.path()
        << "/db\nfriendly_name=Pellovani SOAP Server\ninotify=no\n";
    ASSERT_GT(pair->Spawn(Side::Peer,
                          {"minidlnad", "-f", temp.path() + "/minidlna.conf", "-d", "-P", temp.path() + "/db/pid"},
                          temp.path() + "/server.log"),
              0);
    const auto base = "http://" + pair->address(Side::Peer) + ":8200/rootDesc.xml";
    const auto action =
        std::dynamic_pointer_cast<upnp::SoapActionsContentDirectory1>(actionFor(base, kContentDirectory));
    ASSERT_NE(action, nullptr) << log("server.log");

    std::string result, returned, total, update;
    // Browses the children of object "0" with filter "*", starting at 0, for at most 10 entries,
    // unsorted; the out-values are the result, the number returned, the total matches and the
    // update id.
    ASSERT_EQ(
        action->BrowseWithObjectID("0", "BrowseDirectChildren", "*", "0", "10", "", result, returned, total, update),
        0);
    // The result arrives unescaped, as DIDL-Lite text.
    EXPECT_TRUE(result.starts_with("<DIDL-Lite")) << result;
    EXPECT_NE(result.find("<container"), std::string::npos) << result;
    EXPECT_GT(std::stoi(returned), 0);

    // The result is DIDL-Lite that the parser framework reads in turn.
    upnp::BasicParser didl(true);
    std::vector<std::string> titles;
    // Only container titles are collected, so the count equals the number returned only when every
    // returned entry is a container.
    didl.addAsset({"DIDL-Lite", "container", "title"}, nullptr, [&](const std::string& t) { titles.push_back(t); });
    EXPECT_EQ(didl.parseFromData(result), 0);
    EXPECT_EQ(titles.size(), static_cast<std::size_t>(std::stoi(returned)));
}

}  // namespace
