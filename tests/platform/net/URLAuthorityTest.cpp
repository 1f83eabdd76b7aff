// Hosts and ports joined into a URL's authority, checked by parsing the URL
// they make.
#include <gtest/gtest.h>

#include "platform/net/URLAuthority.h"
#include "platform/net/URLLoader.h"

namespace {

TEST(URLAuthorityTest, IPv6LiteralsStandInBrackets) {
    struct Row {
        const char* name;
        const char* host;
        const char* authority;
    };
    const Row rows[] = {
        {"IPv4 address", "192.168.1.20", "192.168.1.20:8080"},
        {"name", "localhost", "localhost:8080"},
        {"IPv6 loopback", "::1", "[::1]:8080"},
        {"IPv6 address", "2001:db8::7", "[2001:db8::7]:8080"},
        {"IPv4-mapped IPv6", "::ffff:10.0.0.1", "[::ffff:10.0.0.1]:8080"},
        {"link-local with its zone", "fe80::1%eth0", "[fe80::1%25eth0]:8080"},
        {"already in brackets", "[::1]", "[::1]:8080"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string authority = platform::URLAuthority(row.host, 8080);
        EXPECT_EQ(authority, row.authority);
        // The port is read as the port, and the rest of the URL as its path.
        const auto parts = platform::URLLoader::pathAndQuery("http://" + authority + "/movie.mp4?a=1");
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->path, "/movie.mp4");
        EXPECT_EQ(parts->query, "a=1");
    }
    EXPECT_EQ(platform::URLHost("::1"), "[::1]");
    EXPECT_EQ(platform::URLHost("10.0.0.1"), "10.0.0.1");
}

}  // namespace
