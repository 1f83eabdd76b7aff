// The event-callback server receiving a real renderer's GENA NOTIFY requests
// (UPnP Device Architecture 1.1, 4.3), in network namespaces the test creates.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/NetNamespace.h"
#include "upnp/eventserver/BasicHTTPServer_ObjC.h"

using namespace upnp;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;

namespace {

// One NOTIFY as recorded: its headers, with names as the server hands them on, and its body.
struct Event {
    std::map<std::string, std::string> headers;
    std::string body;
};

class EventCollector : public BasicHTTPServer_ObjC_Observer {
public:
    // Only NOTIFY is dispatched to request().
    bool canProcessMethod(BasicHTTPServer_ObjC*, const std::string& method) override { return method == "NOTIFY"; }
    bool request(BasicHTTPServer_ObjC*, const std::string&, const std::string&, const std::string&,
                 const std::map<std::string, std::string>& headers, const std::string& body) override {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back({headers, body});
        changed.notify_all();
        return false;
    }
    // Answers 200, so the renderer receives the status line.
    bool response(BasicHTTPServer_ObjC*, int* code, std::map<std::string, std::string>*, std::string*) override {
        *code = 200;
        return true;
    }
    // The event for a subscription, waiting for it up to the limit.
    bool waitFor(const std::string& sid, Event* event, int timeoutMs = 5000) {
        // The predicate copies the first event whose SID matches into *event and stops the wait;
        // on timeout false is returned and *event is untouched.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const auto& e : events)
                if (e.headers.count("SID") && e.headers.at("SID") == sid) return (*event = e), true;
            return false;
        });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

// Looks only at lines after a newline, so the status line is never matched; the name is compared
// case-insensitively with its colon, leading spaces are skipped and the value ends at CR or LF;
// absent names give an empty string.
std::string headerValue(const std::string& response, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = response.find('\n', pos)) != std::string::npos) {
        ++pos;
        if (strncasecmp(response.c_str() + pos, (name + ":").c_str(), name.size() + 1) != 0) continue;
        std::size_t start = pos + name.size() + 1, end = response.find_first_of("\r\n", start);
        while (start < end && response[start] == ' ') ++start;
        return response.substr(start, end - start);
    }
    return {};
}

TEST(EventServerNetwork, ReceivesTheRenderersEventsAndAnswersThem) {
    std::string reason;
    auto pair = NetNamespacePair::Create(&reason);
    // Creating namespaces may be impossible here; the reason is reported and the test skipped
    // instead of failed.
    if (!pair) GTEST_SKIP() << reason;
    testsupport::TempDir temp;
    // The server and the subscribe commands run inside the local namespace; the renderer runs in
    // the peer one.
    NetNamespacePair::Enter inside(*pair, Side::Local);
    ASSERT_TRUE(inside.ok());

    // Default options: the address is the namespace's first usable interface.
    BasicHTTPServer_ObjC server;
    EventCollector collector;
    server.addObserver(&collector);
    ASSERT_EQ(server.start(), 0);
    // With default options the server must pick the local side's address and keep the requested
    // port.
    EXPECT_EQ(server.getIPAddress(), pair->address(Side::Local));
    EXPECT_EQ(server.getPort(), 52809);

    const std::string log = temp.path() + "/renderer.log";
    const pid_t renderer = pair->Spawn(
        Side::Peer,
        {"gmediarender", "-I", pair->interface(Side::Peer), "-p", "49494", "-f", "Event Renderer", "-u",
         "0b6c6d1e-7a55-4d8c-b1f2-6c0e5e3c9a11", "--gstout-audiosink", "fakesink", "--gstout-videosink", "fakesink"},
        log);
    ASSERT_GT(renderer, 0);
    // Waits up to 200 times 25 ms, about five seconds, for the renderer's ready line; if it never
    // appears the test goes on and the subscribe fails instead.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(log);
        if (std::string(std::istreambuf_iterator<char>(in), {}).find("Ready for rendering") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    // The CALLBACK header takes the URL in angle brackets.
    const std::string callback =
        "<http://" + server.getIPAddress() + ":" + std::to_string(server.getPort()) + "/Event>";
    // Two services, so two NOTIFYs; the AVTransport one carries a LastChange
    // document well beyond a few hundred bytes.
    for (const std::string service : {"rendertransport1", "rendercontrol1"}) {
        std::string response;
        ASSERT_EQ(pair->Run(Side::Local,
                            {"curl", "-s", "-i", "-m", "5", "-X", "SUBSCRIBE", "-H", "CALLBACK: " + callback, "-H",
                             "NT: upnp:event", "-H", "TIMEOUT: Second-300",
                             "http://" + pair->address(Side::Peer) + ":49494/upnp/event/" + service},
                            &response),
                  0);
        // The SID from the SUBSCRIBE reply is what the event carries, so it ties each event to its
        // subscription.
        const std::string sid = headerValue(response, "SID");
        ASSERT_FALSE(sid.empty()) << response;
        Event event;
        ASSERT_TRUE(collector.waitFor(sid, &event)) << service;
        EXPECT_EQ(event.headers.at("NT"), "upnp:event");
        EXPECT_EQ(event.headers.at("NTS"), "upnp:propchange");
        // The first event after subscribing carries sequence number 0.
        EXPECT_EQ(event.headers.at("SEQ"), "0");
        // The body received must be exactly as long as the CONTENT-LENGTH the renderer sent.
        EXPECT_EQ(std::to_string(event.body.size()), event.headers.at("CONTENT-LENGTH"));
        EXPECT_NE(event.body.find("LastChange"), std::string::npos);
        EXPECT_NE(event.body.find("</e:propertyset>"), std::string::npos);
    }
    // Ends the renderer process in the peer namespace.
    pair->Stop(renderer, SIGTERM);
}

}  // namespace
