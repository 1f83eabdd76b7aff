// The event-callback server on loopback: GENA NOTIFY requests in pieces, of
// awkward sizes, from several connections, each answered with the exact line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Client.h"
#include "upnp/eventserver/BasicHTTPServer.h"
#include "upnp/eventserver/BasicHTTPServer_ObjC.h"

using namespace upnp;
using testclient::Client;

namespace {

// Status line with no headers or body; tests compare replies to it byte for byte, so any extra
// bytes from the server would fail them.
const std::string kOK = "HTTP/1.1 200 OK\r\n\r\n";

// One dispatched request as the observer saw it, copied so tests can read it after the server
// thread moves on.
struct Received {
    std::string method, path, version, body;
    std::map<std::string, std::string> headers;
};

// Stands in for the GENA event manager: takes NOTIFY, answers with a code.
class EventObserver : public BasicHTTPServer_ObjC_Observer {
public:
    // Only NOTIFY reaches request(); other methods are still answered, as a later test shows.
    bool canProcessMethod(BasicHTTPServer_ObjC*, const std::string& method) override { return method == "NOTIFY"; }
    // Records under the mutex and wakes every waiter in waitFor.
    bool request(BasicHTTPServer_ObjC*, const std::string& method, const std::string& path, const std::string& version,
                 const std::map<std::string, std::string>& headers, const std::string& body) override {
        std::lock_guard<std::mutex> guard(mutex);
        received.push_back({method, path, version, body, headers});
        changed.notify_all();
        return false;
    }
    // The headers and body set here are filled only to show they never reach the client;
    // answerCode alone decides what is sent.
    bool response(BasicHTTPServer_ObjC*, int* code, std::map<std::string, std::string>* headers,
                  std::string* body) override {
        *code = answerCode;
        (*headers)["X-Ignored"] = "1";
        *body = "ignored body";
        return true;
    }
    // Waits until at least count requests are recorded or the time ends, and returns a copy of all
    // recorded so far, which may be fewer than count on timeout.
    std::vector<Received> waitFor(std::size_t count, int timeoutMs = 2000) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received.size() >= count; });
        return received;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> received;
    // Tests change this before sending; a code other than 200 leads to no reply at all.
    int answerCode = 200;
};

// Content-Length is written in mixed case and the NTS value has extra spaces, so the tests can
// check that names are upper-cased and values trimmed.
std::string notify(const std::string& body, const std::string& sid = "uuid:sub-1") {
    return "NOTIFY /Event HTTP/1.1\r\n"
           "HOST: 127.0.0.1:52809\r\n"
           "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "NT: upnp:event\r\n"
           "NTS:   upnp:propchange  \r\n"
           "SID: " +
           sid +
           "\r\n"
           "SEQ: 0\r\n"
           "\r\n" +
           body;
}

// A LastChange property set of the requested size.
std::string propertySet(std::size_t size, char fill = 'a') {
    // size must be at least head plus tail; the filler makes the result exactly size bytes long.
    const std::string head =
        "<?xml version=\"1.0\"?>\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><LastChange>";
    const std::string tail = "</LastChange></e:property></e:propertyset>\n";
    return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

SocketServerOptions loopbackOptions() {
    SocketServerOptions options;
    options.ipAddress = "127.0.0.1";
    options.bindAddress = "127.0.0.1";
    return options;
}

class EventServerTest : public ::testing::Test {
protected:
    // The observer is added before start, so no request can arrive before it is listening.
    void SetUp() override {
        face.addObserver(&observer);
        ASSERT_EQ(face.start(), 0);
    }
    EventObserver observer;
    // 52809 is where the search starts; the bound port may be higher, which is why tests connect
    // through getPort().
    BasicHTTPServer_ObjC face{52809, loopbackOptions()};
};

TEST_F(EventServerTest, ReportsItsAddressAndTheBoundPort) {
    EXPECT_EQ(face.getIPAddress(), "127.0.0.1");
    EXPECT_GE(face.getPort(), 52809);
    // Listening as soon as start returns.
    Client client(face.getPort());
    EXPECT_TRUE(client.connected);
}

TEST_F(EventServerTest, RequestSplitAtAnyByteIsDispatchedOnceAndAnswered) {
    const std::string body = propertySet(300);
    const std::string request = notify(body);
    // headLength counts the request line, the headers and the blank line, so headLength - 2 falls
    // between the CR and LF of the blank line.
    const std::size_t headLength = request.size() - body.size();
    // Cuts inside the request line, inside a header name, between CR and LF of
    // the empty line, right after the head, and inside the body.
    const std::vector<std::vector<std::size_t>> splits = {
        {3},
        {30},
        {headLength - 1},
        {headLength - 2, headLength - 1},
        {headLength},
        {headLength + 150},
        {1, 2, 3, headLength - 3, headLength + 1, request.size() - 1}};
    // received keeps growing across connections, so each pass waits for one more than before.
    std::size_t expected = 0;
    for (const auto& cuts : splits) {
        Client client(face.getPort());
        ASSERT_TRUE(client.connected);
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            client.send(request.substr(from, cut - from));
            from = cut;
            // The pause lets each piece reach the server as its own read instead of being merged
            // with the next.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        client.send(request.substr(from));
        EXPECT_EQ(client.receive(kOK.size()), kOK) << "split at " << cuts.front();
        // waitFor returns everything so far, so back() is this connection's request.
        const auto received = observer.waitFor(++expected);
        ASSERT_EQ(received.size(), expected);
        EXPECT_EQ(received.back().body, body);
        EXPECT_EQ(received.back().headers.at("SID"), "uuid:sub-1");
    }
}

TEST_F(EventServerTest, HeaderNamesReachTheObserversInUpperCase) {
    Client client(face.getPort());
    client.send(notify("<e:propertyset/>"));
    // The observer's headers and body are not sent: the status line is all.
    EXPECT_EQ(client.receive(kOK.size() + 1, 300), kOK);
    const auto received = observer.waitFor(1);
    ASSERT_EQ(received.size(), 1u);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "NOTIFY");
    EXPECT_EQ(r.path, "/Event");
    EXPECT_EQ(r.version, "HTTP/1.1");
    // The length of "<e:propertyset/>" is 16; the key is the upper-cased header name.
    EXPECT_EQ(r.headers.at("CONTENT-LENGTH"), "16");
    EXPECT_EQ(r.headers.at("NTS"), "upnp:propchange");
    EXPECT_EQ(r.headers.at("CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.headers.count("Content-Length"), 0u);
}

TEST_F(EventServerTest, LargeEventsArriveWhole) {
    // 4096 bytes fill the server's receive buffer exactly; 20 KiB take several reads.
    for (std::size_t size : {std::size_t(4096), std::size_t(4095), std::size_t(20 * 1024)}) {
        // Cleared so waitFor(1) and received[0] refer to this size's request.
        observer.received.clear();
        const std::string head = notify("");
        // head carries "Content-Length: 0", one digit; the final request carries the digits of the
        // body length, taken here as those of size (true for these sizes), so the body is size
        // minus head.size() plus that extra digit count.
        const std::string body = propertySet(size - (head.size() + std::to_string(size).size() - 1), 'z');
        const std::string request = notify(body);
        ASSERT_EQ(request.size(), size);
        Client client(face.getPort());
        client.send(request);
        EXPECT_EQ(client.receive(kOK.size()), kOK) << size;
        const auto received = observer.waitFor(1);
        ASSERT_EQ(received.size(), 1u) << size;
        EXPECT_EQ(received[0].body, body) << size;
    }
}

TEST_F(EventServerTest, TwoPeersAtOnceAreKeptApart) {
    const std::string bodyA = propertySet(500, 'A'), bodyB = propertySet(700, 'B');
    const std::string a = notify(bodyA, "uuid:A"), b = notify(bodyB, "uuid:B");
    Client one(face.getPort()), two(face.getPort());
    // Interleaved halves from one address on two ports.
    one.send(a.substr(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    two.send(b.substr(0, 150));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    one.send(a.substr(100));
    two.send(b.substr(150));
    EXPECT_EQ(one.receive(kOK.size()), kOK);
    EXPECT_EQ(two.receive(kOK.size()), kOK);
    const auto received = observer.waitFor(2);
    ASSERT_EQ(received.size(), 2u);
    // Each body is matched through its SID, since the two requests may be dispatched in either
    // order.
    for (const auto& r : received) EXPECT_EQ(r.body, r.headers.at("SID") == "uuid:A" ? bodyA : bodyB);
}

TEST_F(EventServerTest, SeveralRequestsOnOneConnectionAreAnsweredInTurn) {
    Client client(face.getPort());
    const std::string first = notify("<first/>", "uuid:1"), second = notify("<second/>", "uuid:2");
    // Both in one write, then a third on the same connection.
    client.send(first + second);
    EXPECT_EQ(client.receive(2 * kOK.size()), kOK + kOK);
    client.send(notify("<third/>", "uuid:3"));
    EXPECT_EQ(client.receive(kOK.size()), kOK);
    const auto received = observer.waitFor(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].body, "<first/>");
    EXPECT_EQ(received[1].body, "<second/>");
    EXPECT_EQ(received[2].body, "<third/>");
}

TEST_F(EventServerTest, RequestWithoutContentLengthHasAnEmptyBody) {
    Client client(face.getPort());
    // With no Content-Length the body is empty and the request ends at the blank line.
    client.send("NOTIFY /Event HTTP/1.1\nSID: uuid:bare\n\n");  // bare line feeds too
    EXPECT_EQ(client.receive(kOK.size()), kOK);
    const auto received = observer.waitFor(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "");
    EXPECT_EQ(received[0].headers.at("SID"), "uuid:bare");
}

TEST_F(EventServerTest, OnlyCode200IsAnswered) {
    observer.answerCode = 412;
    Client client(face.getPort());
    client.send(notify("<e/>"));
    ASSERT_EQ(observer.waitFor(1).size(), 1u);
    // No bytes come back within 300 ms, yet the request was dispatched.
    EXPECT_EQ(client.receive(1, 300), "");
    EXPECT_FALSE(client.closedByPeer) << "the connection stays open";
}

TEST_F(EventServerTest, MethodsNoObserverTakesAreAnsweredButNotDispatched) {
    Client client(face.getPort());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.receive(kOK.size()), kOK);
    // Waits only 200 ms, since nothing is expected.
    EXPECT_TRUE(observer.waitFor(1, 200).empty());
}

TEST_F(EventServerTest, BodyWithAZeroByteIsCutThereAndLogged) {
    // 16 bytes, a zero byte and "tail" make the 21 the log reports; the body handed on stops at
    // the zero byte, giving 16.
    const std::string body = std::string("<e:propertyset/>") + '\0' + "tail";
    Client client(face.getPort());
    testing::internal::CaptureStderr();
    client.send(notify(body));
    EXPECT_EQ(client.receive(kOK.size()), kOK);
    const auto received = observer.waitFor(1);
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "<e:propertyset/>");
    // The platform log keeps one message on one line, so the line break of
    // the message shows as its escape.
    EXPECT_NE(logged.find("[UPnP] ERROR: real bodylen is 21, received bodylen is 16 \\n Content: <e:propertyset/>"),
              std::string::npos)
        << logged;
}

// Uses the server class directly so PendingRequests can be read.
class HTTPServerLimits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.Start(), 0); }
    BasicHTTPServer server{52809, loopbackOptions()};
    int port() { return server.GetSocketServer()->GetPort(); }
    // Polls up to 200 times at 5 ms, about one second, for the count of partly received requests
    // to reach count.
    bool waitPending(std::size_t count) {
        for (int i = 0; i < 200 && server.PendingRequests() != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server.PendingRequests() == count;
    }
};

TEST_F(HTTPServerLimits, AbandonedRequestLeavesTheTableWithItsConnection) {
    {
        Client client(port());
        // Content-Length promises 500 bytes but 9 arrive, so the request stays pending until the
        // client's destructor closes the connection.
        client.send("NOTIFY /Event HTTP/1.1\r\nContent-Length: 500\r\n\r\nonly part");
        EXPECT_TRUE(waitPending(1));
    }
    EXPECT_TRUE(waitPending(0));
}

TEST_F(HTTPServerLimits, OversizedOrUnframeableRequestsCloseTheConnection) {
    // A length too large, a length with trailing letters, two Content-Length headers that
    // disagree, and a head longer than kMaxRequestSize with no end.
    const std::string cases[] = {
        "NOTIFY /Event HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
        "NOTIFY /Event HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
        "NOTIFY /Event HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "NOTIFY /Event HTTP/1.1\r\n" + std::string(BasicHTTPRequest::kMaxRequestSize, 'h'),
    };
    for (const auto& request : cases) {
        Client client(port());
        client.send(request);
        EXPECT_TRUE(client.waitClosed(2000)) << request.substr(0, 60);
        // Each closed connection must also leave no pending request behind.
        EXPECT_TRUE(waitPending(0));
    }
}

}  // namespace
