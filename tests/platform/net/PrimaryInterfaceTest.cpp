// The primary interface from the routing table, and interface addresses.
#include <gtest/gtest.h>

#include "platform/net/PrimaryInterface.h"

namespace {

TEST(PrimaryInterfaceTest, DefaultRouteWithTheLowestMetricWins) {
    const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Row {
        const char* name;
        std::string routes;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"one default route",
         "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"lower metric wins",
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        {"route that is down", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"no default route", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
        {"garbage", "eth0 zz\n\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::DefaultRouteInterfaceFromRouteTable(header + row.routes), row.expected);
    }
    EXPECT_EQ(platform::DefaultRouteInterfaceFromRouteTable(""), std::nullopt);
}

TEST(PrimaryInterfaceTest, LoopbackAddresses) {
    EXPECT_EQ(platform::InterfaceAddress(platform::kLoopbackInterfaceName, false), "127.0.0.1");
    EXPECT_EQ(platform::InterfaceAddress("no-such-interface", false), std::nullopt);
}

// A host that is this one is reached from loopback; no address at all from
// nothing (other links and routes: the casting
// manager's namespace tests).
TEST(PrimaryInterfaceTest, SourceAddressTowardsAHost) {
    EXPECT_EQ(platform::SourceAddressTowards("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(platform::SourceAddressTowards("127.0.0.53"), "127.0.0.1");
    if (platform::InterfaceAddress(platform::kLoopbackInterfaceName, true))
        EXPECT_EQ(platform::SourceAddressTowards("::1"), "::1");
    EXPECT_EQ(platform::SourceAddressTowards(""), std::nullopt);
    EXPECT_EQ(platform::SourceAddressTowards("[::1]"), std::nullopt);  // a URL's way of writing it, not an address
}

}  // namespace
