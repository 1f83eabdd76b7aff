// The address a renderer is told to fetch a movie from, on links and routes
// made for each case in a pair of network namespaces: the address of this
// computer that reaches that renderer, whatever the default route says.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "RendererFixture.h"
#include "casting/DeviceManager.h"
#include "casting/UpnpDeviceManager.h"
#include "httpserver/WebServer.h"
#include "support/NamespaceFixture.h"

namespace {

using namespace std::chrono_literals;
using casting::DeviceManager;
using casting::UpnpDeviceManager;
using Side = testsupport::NetNamespacePair::Side;

// A documentation address (RFC 5737) that no link of the pair holds.
constexpr const char* kFarAway = "198.51.100.7";

class RendererAddressChoiceTest : public testsupport::NamespacePairTest {
protected:
    void SetUp() override {
        NamespacePairTest::SetUp();
        if (stopped()) return;
        other = "o" + pair->interface(Side::Local).substr(2);  // and its peer "...b": at most 15 bytes
        // 10.231.N.1 on the pair's link, 10.232.N.1 on the other one.
        otherAddress = pair->address(Side::Local);
        otherAddress.replace(0, 6, "10.232");
        gateway = otherAddress.substr(0, otherAddress.rfind('.')) + ".254";
    }
    void TearDown() override {
        manager.reset();
        NamespacePairTest::TearDown();
    }

    int ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        return pair->Run(Side::Local, argv);
    }
    // A laptop whose default route leaves through another link than the TV's.
    void addDefaultRouteOnAnotherLink() {
        // A veth pair of its own, both ends here: a link that is up, with a
        // gateway that need not exist for the route to be chosen.
        ASSERT_EQ(ip({"link", "add", other, "type", "veth", "peer", "name", other + "b"}), 0);
        ASSERT_EQ(ip({"addr", "add", otherAddress + "/24", "dev", other}), 0);
        ASSERT_EQ(ip({"link", "set", other, "up"}), 0);
        ASSERT_EQ(ip({"link", "set", other + "b", "up"}), 0);
        ASSERT_EQ(ip({"route", "add", "default", "via", gateway, "dev", other, "onlink"}), 0);
    }
    // IPv6 on the pair's link; false where the namespaces have none.
    bool addIPv6() {
        return ip({"-6", "addr", "add", "fd31:4a::1/64", "dev", pair->interface(Side::Local), "nodad"}) == 0 &&
               pair->Run(Side::Peer, {"ip", "-6", "addr", "add", "fd31:4a::2/64", "dev", pair->interface(Side::Peer),
                                      "nodad"}) == 0;
    }

    // Our casting manager, connected to a renderer that announced its
    // description at `host` (nothing needs to answer there to tell the URL).
    void connectRendererAt(const std::string& host) {
        const auto location = "http://" + host + ":49152/description.xml";
        auto renderer = std::make_shared<upnp::MediaRenderer1Device>(
            *upnp_test::DeviceRecord("uuid:tv", casting_test::kRendererURN, location), stub.links);
        renderer->setFriendlyName("TV");
        renderer->setUrn(casting_test::kRendererURN);
        DeviceManager::Options options;
        options.port = 0;
        options.directoryPath = temp.path();
        options.makeBridge = [renderer] {
            return UpnpDeviceManager::initWithDevices([renderer] { return UpnpDeviceManager::Devices{renderer}; });
        };
        manager = DeviceManager::init(options);
        std::shared_ptr<UpnpDeviceManager> bridge;
        ASSERT_TRUE(casting_test::WaitFor([&] { return (bridge = manager->upnpDeviceManager()) != nullptr; }));
        bridge->UPnPDBUpdated(nullptr);
        ASSERT_EQ(manager->availableDevices().get().size(), 1u);
        manager->connectDevice(manager->availableDevices().get().front());
        ASSERT_TRUE(manager->isDeviceConnected());
    }
    std::string urlAt(const std::string& host) {
        return "http://" + host + ":" + std::to_string(manager->webServer()->port()) + "/movie%201.mp4";
    }

    casting_test::RendererStub stub;
    std::shared_ptr<DeviceManager> manager;
    std::string other, otherAddress, gateway;
};

TEST_F(RendererAddressChoiceTest, TheRendererIsGivenTheAddressThatReachesItOrNothingIsSent) {
    if (stopped()) return;
    const std::string ours = pair->address(Side::Local), tv = pair->address(Side::Peer);
    // Where the renderer announced itself, and the host of the URL it is
    // given (none: the hand-over says this computer cannot be reached, and
    // sends nothing).
    struct Case {
        const char* name;
        bool defaultRouteOnAnotherLink;
        std::string renderer;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // A link without a gateway: no primary interface, the TV on the link all the same.
        {"TV on a link without a default route", false, tv, ours},
        {"TV beyond every route", false, kFarAway, std::nullopt},
        {"renderer on this computer, at loopback", false, "127.0.0.1", "127.0.0.1"},
        {"renderer on this computer, at our link's address", false, ours, ours},
        // The default route leaves through another interface than the TV's.
        {"TV on the link, default route elsewhere", true, tv, ours},
        {"TV behind the default route", true, kFarAway, otherAddress},
    };
    bool routed = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.defaultRouteOnAnotherLink && !routed) {
            addDefaultRouteOnAnotherLink();
            routed = true;
        }
        std::ofstream(temp.path() + "/movie 1.mp4") << "movie";
        connectRendererAt(c.renderer);
        EXPECT_EQ(manager->httpURLForFile(temp.path() + "/movie 1.mp4"),
                  c.expected ? std::optional<std::string>(urlAt(*c.expected)) : std::nullopt);
        if (!c.expected) {
            const auto began = std::chrono::steady_clock::now();
            EXPECT_EQ(manager->playVideoAtURL(temp.path() + "/movie 1.mp4"), DeviceManager::PlayResult::Unreachable);
            // Told at once, without a word to the renderer.
            EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
            EXPECT_FALSE(manager->currentlyPlayedURL());
        }
        manager.reset();
    }
}

TEST_F(RendererAddressChoiceTest, AnIPv6RendererIsGivenOurIPv6AddressInBrackets) {
    if (stopped()) return;
    if (!addIPv6()) GTEST_SKIP() << "no IPv6 in the namespaces";
    connectRendererAt("[fd31:4a::2]");
    EXPECT_EQ(manager->httpURLForFile(temp.path() + "/movie 1.mp4"), urlAt("[fd31:4a::1]"));
}

}  // namespace
