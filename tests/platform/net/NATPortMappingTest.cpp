// Port mapping against a NAT-PMP responder on loopback, and without one.
#include <gtest/gtest.h>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NATPMPStub.h"
#include "platform/net/NATPortMapping.h"

namespace {

using namespace std::chrono_literals;

// One test: the responder's fixed port (5351) must not be in use twice at once.
TEST(NATPortMappingTest, MapsThroughAResponderAndReportsOneThatIsMissing) {
    platform::NATPortMapping::setGatewayForTesting(std::string("127.0.0.1"));
    {
        nettest::NATPMPStub stub(40123);
        ASSERT_TRUE(stub.bound());
        std::vector<platform::NATPortMapping::Reply> replies;
        int error = -1;
        auto mapping = platform::NATPortMapping::create(
            8080, 8080, 0, platform::DispatchQueue::main(),
            [&](const platform::NATPortMapping::Reply& reply) { replies.push_back(reply); }, &error);
        ASSERT_TRUE(mapping);
        EXPECT_EQ(error, 0);
        ASSERT_TRUE(platform::RunMainQueueUntil([&] { return !replies.empty(); }, 5000ms));
        EXPECT_EQ(replies[0].error, 0);
        EXPECT_EQ(replies[0].externalAddress, "203.0.113.7");
        EXPECT_EQ(replies[0].externalPort, 40123);
        EXPECT_EQ(replies[0].lifetime, 7200u);  // a lifetime of 0 asks for the recommended one
        mapping.reset();
        // Going away removes the mapping: a request with lifetime 0.
        auto requests = stub.mappingRequests();
        for (int i = 0; i < 50 && requests.size() < 2; ++i) {
            std::this_thread::sleep_for(20ms);
            requests = stub.mappingRequests();
        }
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].internalPort, 8080);
        EXPECT_EQ(requests[0].externalPort, 8080);
        EXPECT_EQ(requests[0].lifetime, 7200u);
        EXPECT_EQ(requests[1].internalPort, 8080);
        EXPECT_EQ(requests[1].lifetime, 0u);
    }
    {
        // Nothing listens on 127.0.0.1:5351: the port is unreachable at once.
        std::vector<platform::NATPortMapping::Reply> replies;
        int error = -1;
        auto mapping = platform::NATPortMapping::create(
            8080, 8080, 0, platform::DispatchQueue::main(),
            [&](const platform::NATPortMapping::Reply& reply) { replies.push_back(reply); }, &error);
        ASSERT_TRUE(mapping);
        ASSERT_TRUE(platform::RunMainQueueUntil([&] { return !replies.empty(); }, 5000ms));
        EXPECT_LT(replies[0].error, 0);
        EXPECT_TRUE(replies[0].externalAddress.empty());
    }
    {
        // A reply that comes after the mapping is gone is never handed on.
        bool called = false;
        int error = 0;
        auto mapping = platform::NATPortMapping::create(
            1, 1, 0, platform::DispatchQueue::main(), [&](const platform::NATPortMapping::Reply&) { called = true; },
            &error);
        ASSERT_TRUE(mapping);
        mapping.reset();
        platform::RunMainQueueUntil([] { return false; }, 300ms);
        EXPECT_FALSE(called);
    }
    platform::NATPortMapping::setGatewayForTesting(std::nullopt);
}

}  // namespace
