// The SSDP face: snapshots between WillUpdate/Updated, the user agent, and the
// exact texts the engine sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Datagrams.h"
#include "upnp/ssdp/SSDP.h"
#include "upnp/ssdp/SSDPDB_ObjC.h"

using namespace upnp;
using namespace datagrams;

namespace {

// Logs each WillUpdate/Updated pair. In Updated it also logs the USNs of the snapshot the face
// exposes at that moment.
class FaceRecorder : public SSDPDB_ObjC_Observer {
public:
    void SSDPDBWillUpdate(SSDPDB_ObjC*) override {
        // The device database holds its own lock from here to SSDPDBUpdated.
        ownLock.lock();
        events.push_back("will");
    }
    void SSDPDBUpdated(SSDPDB_ObjC* face) override {
        std::string seen = "updated:";
        // The snapshot is read inside the Updated callback, so the events show exactly what an
        // observer sees after each change.
        for (const auto& device : face->SSDPObjCDevices()) seen += device->usn() + ";";
        events.push_back(seen);
        ownLock.unlock();
    }
    std::mutex ownLock;
    std::vector<std::string> events;
};

class SSDPFaceTest : public ::testing::Test {
protected:
    void feed(const std::string& datagram) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(1900);
        inet_pton(AF_INET, "10.231.1.2", &from.sin_addr);
        engine.IncomingMessage(&from, datagram.data(), datagram.size());
    }
    SSDP engine;
    // Declared after engine, so the face is built on an engine that already exists and is
    // destroyed before it.
    SSDPDB_ObjC face{&engine};
    FaceRecorder recorder;
};

const std::string kRoot = kRendererUUID + "::upnp:rootdevice";
const std::string kService = kRendererUUID + "::urn:schemas-upnp-org:service:AVTransport:1";

TEST_F(SSDPFaceTest, EveryChangeRebuildsTheSnapshotBetweenTheTwoCalls) {
    // addObserver returns 1 for a new observer and also for one that is already listed.
    EXPECT_EQ(face.addObserver(&recorder), 1);
    EXPECT_EQ(face.addObserver(&recorder), 1) << "an observer is listed once";

    feed(rendererAlive("upnp:rootdevice", kRoot));
    feed(rendererAlive("upnp:rootdevice", kRoot));  // known: no change
    feed(rendererAlive("urn:schemas-upnp-org:service:AVTransport:1", kService));
    feed(rendererByeBye("upnp:rootdevice", kRoot));
    // There are three changes and so three pairs: the root add, the service add, and the byebye
    // that empties the snapshot. The repeated root alive gives no pair.
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"will", "updated:" + kRoot + ";", "will",
                                        "updated:" + kRoot + ";" + kService + ";", "will", "updated:"}));
    EXPECT_EQ(face.removeObserver(&recorder), 0);
}

TEST_F(SSDPFaceTest, SnapshotRecordCopiesTheCacheRecord) {
    feed(rendererAlive("upnp:rootdevice", kRoot));
    const auto devices = face.SSDPObjCDevices();
    ASSERT_EQ(devices.size(), 1u);
    const auto& root = *devices[0];
    EXPECT_TRUE(root.isroot());
    EXPECT_TRUE(root.isdevice());
    EXPECT_FALSE(root.isservice());
    EXPECT_EQ(root.type(), "upnp:rootdevice");
    EXPECT_EQ(root.urn(), "");
    EXPECT_EQ(root.version(), "");
    EXPECT_EQ(root.uuid(), kRendererUUID);
    EXPECT_EQ(root.location(), "http://10.231.1.2:49494/description.xml");
    // ip is in network byte order, which is what inet_addr returns.
    EXPECT_EQ(root.ip(), inet_addr("10.231.1.2"));
    EXPECT_EQ(root.port(), 1900);
    // Snapshots are immutable: a later change leaves a taken one alone.
    feed(rendererByeBye("upnp:rootdevice", kRoot));
    EXPECT_TRUE(face.SSDPObjCDevices().empty());
    // root refers into devices, which was taken before the byebye; the test expects it to still
    // give its USN.
    EXPECT_EQ(root.usn(), kRoot);
}

TEST_F(SSDPFaceTest, ClearingTellsTheObserversTwiceEvenWhenEmpty) {
    face.addObserver(&recorder);
    ::testing::internal::CaptureStdout();
    face.clearDevices();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "SSDPDB::RemoveAllDevices\n");
    // Two pairs with empty snapshots are sent even though the cache had nothing to clear.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"will", "updated:", "will", "updated:"}));
    face.removeObserver(&recorder);
}

TEST_F(SSDPFaceTest, SearchTextIsExact) {
    // The default text fixes the header order and case, an MX of 5, and a user agent made of the
    // UPnP version, OS part and product part.
    EXPECT_EQ(engine.SearchText("ssdp:all"),
              "M-SEARCH * HTTP/1.1\r\nMx: 5\r\nSt: ssdp:all\r\nMan: \"ssdp:discover\"\r\n"
              "User-Agent: UPnP/1.1 mac/1.0 upnpcp/1.0\r\nConnection: close\r\nHost: 239.255.255.250:1900\r\n\r\n");
    face.setUserAgentProduct("Quilo/1.0", "OSX");
    // Once set, the user agent reads the UPnP version, then the OS, then the product.
    EXPECT_NE(engine.SearchText("ssdp:all").find("User-Agent: UPnP/1.1 OSX Quilo/1.0\r\n"), std::string::npos);
}

TEST_F(SSDPFaceTest, AnnouncementTextsAreExact) {
    face.setUserAgentProduct("Quilo/1.0", "OSX");
    // In the alive SERVER line a version follows the OS name, while the byebye line has the OS
    // name alone. Both end with the product and UPnP/1.1.
    EXPECT_EQ(engine.AliveText(),
              "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=100\r\nNT: upnp:rootdevice\r\n"
              "NTS: ssdp:alive\r\nSERVER: OSX/14.0.0, Quilo/1.0, UPnP/1.1\r\nX-User-Agent: maltoby\r\n\r\n");
    EXPECT_EQ(engine.ByeByeText(),
              "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=100\r\nNT: upnp:rootdevice\r\n"
              "NTS: ssdp:byebye\r\nSERVER: OSX, Quilo/1.0, UPnP/1.1\r\nX-User-Agent: maltoby\r\n\r\n");
}

// Each row starts from the state the previous row left. nullopt leaves a part unchanged. A
// non-ASCII OS makes the whole call change nothing, but a non-ASCII product still lets the OS
// change.
TEST_F(SSDPFaceTest, UserAgentPartsChangeOnlyWhenGivenAsASCII) {
    struct Case {
        std::optional<std::string_view> product, os;
        const char* expected;
    } cases[] = {
        {std::nullopt, "Linux", "UPnP/1.1 Linux upnpcp/1.0"},
        {"Pello/2.0", std::nullopt, "UPnP/1.1 Linux Pello/2.0"},
        {"Other/3.0", "Syst\xc3\xa8me", "UPnP/1.1 Linux Pello/2.0"},  // non-ASCII OS: nothing changes
        {"Pr\xc3\xb6"
         "duct",
         "OSX", "UPnP/1.1 OSX Pello/2.0"},  // non-ASCII product: only the OS
    };
    for (const auto& c : cases) {
        face.setUserAgentProduct(c.product, c.os);
        // The match includes "User-Agent: " and the closing CRLF, so a partial value cannot pass.
        EXPECT_NE(engine.SearchText("x").find(std::string("User-Agent: ") + c.expected + "\r\n"), std::string::npos)
            << c.expected;
    }
}

TEST_F(SSDPFaceTest, SendingWhileStoppedSendsNothing) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(face.searchSSDP(), 0);
    EXPECT_EQ(face.notifySSDPAlive(), 0);
    // With no socket open, each send prints a trace line and still returns 0.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid socket\ninvalid socket\n");
}

}  // namespace
