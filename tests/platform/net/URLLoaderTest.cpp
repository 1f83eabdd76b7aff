/*
 * Drives URLLoader against a LoopbackHttpStub server on the loopback interface. Each test builds a
 * URLRequest, sends it with sendSynchronousRequest, and checks both the parsed URLResponse and the
 * raw request text the stub recorded. The failure test relies on two things: the stub chooses its
 * answer by the request's first line and may send nothing, and the loader leaves the response
 * untouched when it returns false. The remaining tests call the static URL helpers resolve,
 * pathAndQuery and host directly, with no server.
 */
#include "platform/net/URLLoader.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/net/LoopbackHttpStub.h"

using platform::URLError;
using platform::URLLoader;
using platform::URLRequest;
using platform::URLResponse;
using testing_support::LoopbackHttpStub;

namespace {

TEST(URLLoader, SubscribeGoesOutWithItsMethodAndHeadersAndAnswerFieldsComeBack) {
    // The answer ignores the request. Its raw text has a lower-case timeout field and a folded
    // X-Folded field, whose continuation line starting with a space must be joined to the value as
    // "one two".
    LoopbackHttpStub stub([](const std::string&) {
        return std::string(
            "HTTP/1.1 200 OK\r\nSID: uuid:abc\r\ntimeout: Second-1800\r\n"
            "X-Folded: one\r\n two\r\nContent-Length: 0\r\n\r\n");
    });
    URLRequest request;
    request.url = stub.url("/event");
    request.method = "SUBSCRIBE";
    request.headers = {
        {"CALLBACK", "<http://127.0.0.1:52809/Event>"}, {"NT", "upnp:event"}, {"TIMEOUT", "Second-1800"}};
    URLResponse response;
    URLError error;
    // error.description goes into the failure message, so a failed send shows why it failed.
    ASSERT_TRUE(URLLoader::sendSynchronousRequest(request, &response, &error)) << error.description;
    EXPECT_EQ(response.statusCode, 200);
    // headerValue matches field names without regard to case: "sid" finds SID and "TIMEOUT" finds
    // timeout.
    EXPECT_EQ(response.headerValue("sid"), "uuid:abc");
    EXPECT_EQ(response.headerValue("TIMEOUT"), "Second-1800");
    EXPECT_EQ(response.headerValue("X-Folded"), "one two");

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request line must carry the custom method as given and only the path, not the whole URL.
    EXPECT_TRUE(requests[0].starts_with("SUBSCRIBE /event HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nCALLBACK: <http://127.0.0.1:52809/Event>\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nNT: upnp:event\r\n"), std::string::npos);
    // The test requires that no Expect field is sent, so the loader never waits for an interim 100
    // Continue answer before sending.
    EXPECT_EQ(requests[0].find("Expect:"), std::string::npos) << "no 100-continue wait";
}

TEST(URLLoader, PostCarriesTheBodyAndOurOwnLengthAndTypeFields) {
    LoopbackHttpStub stub([](const std::string&) { return LoopbackHttpStub::Answer(500, "<fault/>"); });
    URLRequest request;
    request.url = stub.url("/control");
    request.method = "POST";
    request.body = std::string(3000, 'x');  // large enough for curl to think of 100-continue
    request.headers = {{"CONTENT-LENGTH", "3000"}, {"CONTENT-TYPE", "text/xml;charset=\"utf-8\""}};
    URLResponse response;
    ASSERT_TRUE(URLLoader::sendSynchronousRequest(request, &response, nullptr));
    EXPECT_EQ(response.statusCode, 500) << "an error status is still an answer";
    EXPECT_EQ(response.body, "<fault/>");
    const auto sent = stub.requests().at(0);
    // The body must follow the blank line that ends the fields, whole and unchanged.
    EXPECT_TRUE(sent.ends_with("\r\n\r\n" + request.body));
    // find is case-sensitive, so the request's own upper-case CONTENT-LENGTH and CONTENT-TYPE do
    // not match here. Finding no mixed-case spelling shows the loader added no field of its own
    // beside them.
    EXPECT_EQ(sent.find("Content-Length"), std::string::npos) << "curl must not add a second length field";
    EXPECT_EQ(sent.find("Content-Type"), std::string::npos);
}

// One row of the failure table. headers defaults to empty, so most rows give only four values.
struct FailureCase {
    const char* name;
    std::string url;
    std::size_t maxBodyBytes;
    URLError::Kind kind;
    platform::HTTPHeaderFields headers = {};
};

TEST(URLLoader, FailuresAreReportedAsNoAnswer) {
    // Returning nullopt makes the stub send nothing for /stall, so only the request's timeout can
    // end that case.
    LoopbackHttpStub stub([](const std::string& request) -> std::optional<std::string> {
        if (request.starts_with("GET /stall")) return std::nullopt;
        if (request.starts_with("GET /redirect-to-file"))
            return std::string("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
        return LoopbackHttpStub::Answer(200, std::string(10000, 'a'));
    });
    // The port comes from ClosedPort and is used for the CannotConnect row.
    const std::string refused = "http://127.0.0.1:" + std::to_string(LoopbackHttpStub::ClosedPort()) + "/";
    // The 4096-byte cap is below the 10000-byte body the stub sends for /big, so that row must end
    // in TooLarge. The other rows fail for reasons unrelated to size.
    const FailureCase cases[] = {
        {"file scheme is never read", "file:///etc/hostname", 1000, URLError::Kind::UnsupportedScheme},
        {"https is not http", "https://127.0.0.1/", 1000, URLError::Kind::UnsupportedScheme},
        {"redirect to a file is not followed", stub.url("/redirect-to-file"), 1000, URLError::Kind::UnsupportedScheme},
        {"answer over the size cap", stub.url("/big"), 4096, URLError::Kind::TooLarge},
        {"refused connection", refused, 1000, URLError::Kind::CannotConnect},
        {"stalled server hits the total time-out", stub.url("/stall"), 1000, URLError::Kind::TimedOut},
        {"empty URL", "", 1000, URLError::Kind::InvalidURL},
        {"line break in a field value",
         stub.url("/x"),
         1000,
         URLError::Kind::InvalidHeader,
         {{"SID", "uuid:1\r\nCALLBACK: <http://10.9.9.9/>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLRequest request;
        request.url = c.url;
        request.maxBodyBytes = c.maxBodyBytes;
        // The stall row can end only through this 400 ms limit. The 3 s check below catches a
        // loader that ignores it.
        request.timeout = std::chrono::milliseconds(400);
        request.headers = c.headers;
        URLResponse response;
        // 12345 is a status no real answer carries. If it is still there afterwards, the loader
        // wrote nothing into the response on failure.
        response.statusCode = 12345;
        URLError error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(URLLoader::sendSynchronousRequest(request, &response, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(error.kind, c.kind) << error.description;
        EXPECT_EQ(response.statusCode, 12345) << "no answer is handed back";
    }
    // Only three requests reach the stub. The unsupported schemes, the empty URL, the refused port
    // and the bad field value never reach it, and the redirect's file target is never fetched.
    EXPECT_EQ(stub.requests().size(), 3u) << "only the redirect, the big answer and the stall reached the server";
}

TEST(URLLoader, ResolvesReferencesAgainstTheBase) {
    struct Case {
        const char* base;
        const char* reference;
        std::optional<std::string> expected;
    };
    // An absolute path replaces the base path, and a relative one replaces the last segment
    // (device.xml becomes control/rc). ".." climbs out of /desc/, an empty reference yields the
    // base, and with an empty base only an absolute reference resolves.
    const Case cases[] = {
        {"http://10.0.0.2:49152/desc/device.xml", "/upnp/control/rc", "http://10.0.0.2:49152/upnp/control/rc"},
        {"http://10.0.0.2:49152/desc/device.xml", "control/rc", "http://10.0.0.2:49152/desc/control/rc"},
        {"http://10.0.0.2:49152/desc/device.xml", "http://10.0.0.3:8080/ctl", "http://10.0.0.3:8080/ctl"},
        {"http://10.0.0.2:49152/desc/", "../ctl?x=1", "http://10.0.0.2:49152/ctl?x=1"},
        {"http://10.0.0.2:49152/desc/device.xml", "", "http://10.0.0.2:49152/desc/device.xml"},
        {"", "http://10.0.0.3/ctl", "http://10.0.0.3/ctl"},
        {"", "/ctl", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        EXPECT_EQ(URLLoader::resolve(c.base, c.reference), c.expected);
    }
}

TEST(URLLoader, SplitsPathAndQueryAsWritten) {
    struct Case {
        const char* url;
        bool usable;
        const char* path;
        std::optional<std::string> query;
    };
    const Case cases[] = {
        {"http://10.0.0.1:8080/a/b%20c.jpg?x=1#top", true, "/a/b%20c.jpg", "x=1"},  // not decoded, no fragment
        {"http://host", true, "/", std::nullopt},
        {"http://host/a?", true, "/a", ""},                     // a bare "?" is an empty query
        {"http://host/a/../b", true, "/a/../b", std::nullopt},  // dot segments kept for the caller to judge
        {"http://[::1]:8080/x?y", true, "/x", "y"},
        {"http://host:99999/x", false, "", std::nullopt},  // a port out of range
        {"no url at all", false, "", std::nullopt},
    };
    // An unusable URL must give no value at all, so path and query are compared only for usable
    // ones.
    for (const auto& c : cases) {
        const auto parts = URLLoader::pathAndQuery(c.url);
        ASSERT_EQ(parts.has_value(), c.usable) << c.url;
        if (!parts) continue;
        EXPECT_EQ(parts->path, c.path) << c.url;
        EXPECT_EQ(parts->query, c.query) << c.url;
    }
}

// The renderer's own address, as the address this computer reaches it from
// is looked up for.
TEST(URLLoader, ReadsTheHostWithoutBrackets) {
    // Brackets around an IPv6 literal are dropped and the zone's %25 is decoded, so fe80::2%25eth0
    // gives fe80::2%eth0. A bad port, a non-URL or an empty string gives nullopt.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://10.0.0.2:49152/desc.xml", "10.0.0.2"},
        {"http://tv.local/desc.xml", "tv.local"},
        {"http://[fd00::2]:49152/desc.xml", "fd00::2"},
        {"http://[fe80::2%25eth0]:49152/desc.xml", "fe80::2%eth0"},
        {"http://host:99999/x", std::nullopt},
        {"no url at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(URLLoader::host(url), host) << url;
}

}  // namespace
