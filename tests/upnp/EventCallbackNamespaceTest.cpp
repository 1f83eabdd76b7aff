// The CALLBACK a SUBSCRIBE names when the event server listens on every
// address: the address of ours from which the device is reached, on a
// namespace's own links (devices on other links: the casting end-to-end
// tests).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/net/LoopbackHttpStub.h"
#include "support/NamespaceFixture.h"
#include "upnp/UPnPEvents.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackHttpStub;

class Subscriber : public upnp::UPnPEvents_Observer {
public:
    explicit Subscriber(std::string url) : mURL(std::move(url)) {}
    void UPnPEvent(const upnp::UPnPEventDictionary&) override {}
    std::optional<std::string> GetUPnPEventURL() override { return mURL; }
    void subscriptionTimerExpiresIn(std::int32_t, std::int32_t, double) override {}

private:
    std::string mURL;
};

using EventCallbackTest = testsupport::NamespacePairTest;

TEST_F(EventCallbackTest, ADeviceOnThisComputerIsToldToCallBackAtLoopback) {
    if (stopped()) return;
    LoopbackHttpStub device([](const std::string&) {
        return std::optional<std::string>(
            "HTTP/1.1 200 OK\r\nSID: uuid:s\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    upnp::UPnPEvents::Options options;
    options.port = 54809;
    options.server.findRetries = 0;  // listening on every address, the veth's found first
    options.timerInterval = 1h;
    const auto events = upnp::UPnPEvents::create(options);
    ASSERT_EQ(events->server().getIPAddress(), pair->address(testsupport::NetNamespacePair::Side::Local));

    std::promise<std::optional<std::string>> answered;
    const auto subscriber = std::make_shared<Subscriber>(device.url("/event"));
    events->subscribe(subscriber, [&](std::optional<std::string> sid) { answered.set_value(sid); });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "uuid:s");
    ASSERT_EQ(device.requests().size(), 1u);
    const std::string expected =
        "\r\nCALLBACK: <http://127.0.0.1:" + std::to_string(events->server().getPort()) + "/Event>\r\n";
    EXPECT_NE(device.requests()[0].find(expected), std::string::npos) << device.requests()[0];
    events->shutdown();
}

}  // namespace
