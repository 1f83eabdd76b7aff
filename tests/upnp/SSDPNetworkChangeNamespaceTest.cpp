// Discovery when the network comes up after the control point started, as on
// a laptop that joins its network after login: the local side of a namespace
// pair starts with no address and no route for multicast, the manager starts
// there, and only then does the interface get its address and route.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/NamespaceFixture.h"
#include "upnp/UPnPManager.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

const std::string kRendererName = "Pellovani Late Network Renderer";

class SSDPNetworkChangeTest : public testsupport::NamespacePairTest {
protected:
    void TearDown() override {
        manager.reset();
        if (pair && renderer > 0) pair->Stop(renderer, SIGTERM);
        NamespacePairTest::TearDown();
    }
    bool listed() {
        for (const auto& device : manager->DB()->rootDevices())
            if (device->friendlyName() == kRendererName) return true;
        return false;
    }

    pid_t renderer = -1;
    std::unique_ptr<upnp::UPnPManager> manager;
};

TEST_F(SSDPNetworkChangeTest, FindsTheRendererOnceTheInterfaceComesUpAfterTheStart) {
    if (stopped()) return;
    if (testsupport::RunProgram({"sh", "-c", "command -v gmediarender >/dev/null"}) != 0)
        GTEST_SKIP() << "gmediarender is not installed";
    const std::string veth = pair->interface(Side::Local);
    const std::string address = pair->address(Side::Local) + "/24";
    pair->Run(Side::Local, {"ip", "route", "del", "224.0.0.0/4", "dev", veth});
    ASSERT_EQ(pair->Run(Side::Local, {"ip", "addr", "del", address, "dev", veth}), 0);

    // The renderer announces itself now, while nobody on our side can hear.
    renderer = pair->Spawn(Side::Peer, {"gmediarender", "-I", pair->interface(Side::Peer), "-p", "49496", "-f",
                                        kRendererName, "-u", "9d3c2b1a-0f1e-4d2c-8b7a-6f5e4d3c2b1a",
                                        "--gstout-audiopipe", "fakesink", "--gstout-videopipe", "fakesink"});
    ASSERT_GT(renderer, 0);

    upnp::UPnPManager::Options options;
    options.ssdp = upnp::SSDP::Options{};  // an engine of its own, on whatever interfaces there are
    options.events.timerInterval = 1h;
    options.events.server.findRetries = 0;
    manager = std::make_unique<upnp::UPnPManager>(options);
    manager->SSDP()->searchSSDP();  // as the casting bridge does once at its start
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(listed());

    // The network comes: an address, then the route multicast takes.
    ASSERT_EQ(pair->Run(Side::Local, {"ip", "addr", "add", address, "dev", veth}), 0);
    ASSERT_EQ(pair->Run(Side::Local, {"ip", "route", "add", "224.0.0.0/4", "dev", veth}), 0);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!listed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(listed()) << "the renderer was never found after the network came up";
}

}  // namespace
