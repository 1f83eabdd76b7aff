// Play on TV where the primary interface is not the TV's: the control
// point's namespace has no default route at all (a network without a
// gateway), or one through another link than the TV's. The scripted
// renderer on the pair's link must be handed URLs at our address on that
// link, fetch every movie whole and play the series through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedCasting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/NamespaceFixture.h"

namespace {

using namespace std::chrono_literals;
using Side = testsupport::NetNamespacePair::Side;
using JobEnd = TvMovieQueue::JobEnd;

struct Row {
    const char* name;
    bool defaultRouteOnAnotherLink;
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class RendererAddressTest : public testsupport::NamespacePairTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        NamespacePairTest::SetUp();
        if (stopped()) return;
        if (GetParam().defaultRouteOnAnotherLink) {
            // A second link of its own (both ends of a veth pair here), up,
            // with the default route through a gateway that need not exist.
            const std::string other = "o" + pair->interface(Side::Local).substr(2);
            std::string address = pair->address(Side::Local);
            address.replace(0, 6, "10.232");
            const std::string gateway = address.substr(0, address.rfind('.')) + ".254";
            for (const auto& step : std::vector<std::vector<std::string>>{
                     {"ip", "link", "add", other, "type", "veth", "peer", "name", other + "b"},
                     {"ip", "addr", "add", address + "/24", "dev", other},
                     {"ip", "link", "set", other, "up"},
                     {"ip", "link", "set", other + "b", "up"},
                     {"ip", "route", "add", "default", "via", gateway, "dev", other, "onlink"},
                 })
                ASSERT_EQ(pair->Run(Side::Local, step), 0) << testing::PrintToString(step);
        }
        // Pool threads made before this namespace was entered would open
        // their sockets outside it.
        platform::ShutdownGlobalQueueForTesting();
    }
    void TearDown() override {
        session.reset();
        platform::ShutdownGlobalQueueForTesting();
        NamespacePairTest::TearDown();
    }

    std::unique_ptr<e2e::ScriptedCasting> session;
};

TEST_P(RendererAddressTest, TheTVPlaysTheSeriesThroughOnURLsAtOurAddressOnItsLink) {
    if (stopped()) return;
    const std::string served = temp.path() + "/served";
    std::filesystem::create_directories(served);
    std::mt19937 random(5);
    std::vector<std::string> movies;
    for (int n = 1; n <= 3; ++n) {
        std::string bytes(150'000 + 1000 * n, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        movies.push_back(served + "/" + std::to_string(n) + ".mp4");
        std::ofstream(movies.back(), std::ios::binary) << bytes;
    }

    session = std::make_unique<e2e::ScriptedCasting>(*pair, SCRIPTED_RENDERER, served, temp.path() + "/renderer.log",
                                                     400, std::vector<std::string>{});
    ASSERT_TRUE(session->ready()) << "the renderer was not listed; renderer: "
                                  << testing::PrintToString(session->rendererLog());
    // The URL of the movie under way, as the TV reports each state.
    std::mutex mutex;  // guards given
    std::vector<std::string> given;
    session->casting().state().addObserver([&](const std::int32_t&) {
        const auto url = session->casting().currentlyPlayedURL();
        std::lock_guard lock(mutex);
        if (url && (given.empty() || given.back() != *url)) given.push_back(*url);
    });

    TvMovieQueue::Options options;
    options.movieLength = [](const std::string&) { return 400ms; };
    options.pollInterval = 200ms;
    options.margin = 1s;
    options.stallLimit = 600ms;
    options.stopWait = 1s;
    options.retryInterval = 200ms;
    options.silenceLimit = 3s;
    session->makeQueue(options);

    const auto ends = session->play(movies, 30s);
    const auto log = session->rendererLog();
    ASSERT_FALSE(ends.empty()) << "the job never ended; renderer: " << testing::PrintToString(log);
    EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished}) << session->messages().front();

    std::vector<std::string> fetched;
    for (const auto& line : log) {
        std::istringstream words(line);
        std::string what, path, size, how;
        words >> what >> path >> size >> how;
        if (what == "fetched" && how == "whole") fetched.push_back(path);
    }
    EXPECT_EQ(fetched, (std::vector<std::string>{"/1.mp4", "/2.mp4", "/3.mp4"})) << testing::PrintToString(log);

    std::lock_guard lock(mutex);
    ASSERT_FALSE(given.empty());
    const std::string ours = "http://" + pair->address(Side::Local) + ":8080/";
    for (const auto& url : given) EXPECT_EQ(url.rfind(ours, 0), 0u) << url;
}

INSTANTIATE_TEST_SUITE_P(Routes, RendererAddressTest,
                         testing::Values(Row{"no_default_route", false},
                                         Row{"default_route_through_another_link", true}),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
