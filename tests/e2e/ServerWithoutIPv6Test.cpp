// The movie server on a machine without IPv6: in a namespace whose IPv6 is
// switched off, the IPv6 listener cannot be had and IPv4 serves alone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpserver/WebServer.h"
#include "support/LoopbackFetch.h"
#include "support/NamespaceFixture.h"

namespace {

using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

using ServerWithoutIPv6Test = testsupport::NamespacePairTest;

std::string Get(std::uint16_t port) {
    return testsupport::LoopbackFetch(port, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerWithoutIPv6Test, IPv4ServesAloneWhenNoIPv6AddressCanBeHad) {
    if (stopped()) return;
    ASSERT_EQ(pair->Run(Side::Local,
                        {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.lo.disable_ipv6=1"}),
              0);
    WebServer server;
    server.addGETHandlerForPath("/hello", WebServerData{'h', 'i'}, "text/plain", 0);
    WebServerOptions options{{kWebServerOption_Port, std::int64_t{8080}}, {kWebServerOption_BindToLocalhost, true}};
    WebServerError error;
    ASSERT_TRUE(server.startWithOptions(options, &error));
    EXPECT_EQ(server.port(), 8080);
    const std::string answer = Get(8080);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 2), "hi");
    server.stop();
    EXPECT_FALSE(server.isRunning());
    // Stopped, the port is free again.
    EXPECT_TRUE(server.startWithOptions(options, &error));
    server.stop();
}

}  // namespace
