// Service announcement where no mDNS daemon can be reached.
#include <cstdlib>
#include <gtest/gtest.h>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/NetService.h"

namespace {

using namespace std::chrono_literals;

// The system bus address points at a path that does not exist, so registration has to fail through
// the callback rather than succeed. The name, type and port given to create are still reported,
// and no target host is set.
TEST(NetServiceTest, RegistrationWithoutADaemonReportsTheFailure) {
    // No system bus here, so no daemon can answer, whatever the machine runs.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pellovani-test-bus", 1);
    auto service = platform::NetService::create("local.", "_http._tcp", "Pellovani Test", 8080);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->name(), "Pellovani Test");
    EXPECT_EQ(service->type(), "_http._tcp");
    EXPECT_EQ(service->port(), 8080);
    // The outer optional tells "callback not yet run" apart from "run with no error"; the inner
    // one holds the error.
    std::optional<std::optional<platform::NetService::Error>> result;
    service->registerService(platform::DispatchQueue::main(),
                             [&](std::optional<platform::NetService::Error> error) { result = error; });
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return result.has_value(); }, 5000ms));
    ASSERT_TRUE(result->has_value());
    EXPECT_LT((*result)->code, 0);
    EXPECT_EQ((*result)->domain, platform::NetService::kNetServicesErrorDomain);
    EXPECT_TRUE(service->targetHost().empty());
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// create returns nothing for an empty type, an empty name, or a 64-byte name, one byte over the
// 63-byte DNS label limit.
TEST(NetServiceTest, InvalidNamesAndTypesMakeNoService) {
    EXPECT_FALSE(platform::NetService::create("local.", "", "name", 1));
    EXPECT_FALSE(platform::NetService::create("local.", "_http._tcp", std::string(64, 'a'), 1));
    EXPECT_FALSE(platform::NetService::create("local.", "_http._tcp", "", 1));
}

}  // namespace
