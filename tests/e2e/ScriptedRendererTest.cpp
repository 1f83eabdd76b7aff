// Play on TV through the real casting path (SSDP, the device database, the
// casting manager and its HTTP server, GENA events, the TV movie queue)
// against the scripted renderer in a pair of network namespaces, one row per
// renderer behaviour: a series of three movies, each of which must be fetched
// whole, in order and none cut short, and the job must end as the row says.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ScriptedCasting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "support/NamespaceFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespacePair;
using Side = NetNamespacePair::Side;
using JobEnd = TvMovieQueue::JobEnd;

constexpr int kPlayMs = 500;

struct Row {
    const char* name;
    std::vector<std::string> behaviours;
    std::vector<std::string> fetched;  // whole, in this order
    JobEnd end;
    bool holdServerPort = false;  // another program has TCP port 8080
    bool describedFirst = false;  // the casting manager starts after the renderer was described
};

std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

const std::vector<std::string> kAll{"/1.mp4", "/2.mp4", "/3.mp4"};

const Row kRows[] = {
    {"normal", {}, kAll, JobEnd::Finished},
    {"late_SUBSCRIBE_answer", {"late-subscribe"}, kAll, JobEnd::Finished},
    {"unreadable_initial_event", {"bad-initial-event"}, kAll, JobEnd::Finished},
    {"PLAYING_initial_event", {"playing-initial-event"}, kAll, JobEnd::Finished},
    {"STOPPED_on_SetAVTransportURI", {"stopped-on-seturi"}, kAll, JobEnd::Finished},
    {"TRANSITIONING", {"transitioning", "stopped-on-seturi"}, kAll, JobEnd::Finished},
    {"no_events", {"no-events"}, kAll, JobEnd::Finished},
    {"PLAYING_for_ever", {"playing-for-ever"}, kAll, JobEnd::Finished},
    {"dies_mid_movie", {"die-in=2"}, {"/1.mp4", "/2.mp4"}, JobEnd::RendererGone},
    {"back_on_another_port_with_the_same_USN", {"move-after=1"}, kAll, JobEnd::Finished},
    {"server_port_8080_held_by_another_program", {}, kAll, JobEnd::Finished, true},
    {"described_before_the_casting_manager_started", {}, kAll, JobEnd::Finished, false, true},
};

class ScriptedRendererTest : public testsupport::NamespacePairTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        NamespacePairTest::SetUp();
        if (stopped()) return;
        // The server names itself by the default route's interface address.
        ASSERT_EQ(pair->Run(Side::Local, {"ip", "route", "add", "default", "via", pair->address(Side::Peer)}), 0);
        // Pool threads made before this namespace was entered would open
        // their sockets outside it.
        platform::ShutdownGlobalQueueForTesting();
    }
    void TearDown() override {
        session.reset();
        platform::ShutdownGlobalQueueForTesting();
        if (pair && holder > 0) pair->Stop(holder, SIGTERM);
        NamespacePairTest::TearDown();
    }

    pid_t holder = -1;
    std::unique_ptr<e2e::ScriptedCasting> session;
};

TEST_P(ScriptedRendererTest, PlaysTheSeriesWholeAndInOrderOrEndsTheJobWithAReason) {
    const Row& row = GetParam();
    const std::string served = temp.path() + "/served";
    std::filesystem::create_directories(served);
    std::mt19937 random(7);
    std::vector<std::size_t> sizes;
    std::vector<std::string> movies;
    for (int n = 1; n <= 3; ++n) {
        std::string bytes(200'000 + 1000 * n, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(random());
        movies.push_back(served + "/" + std::to_string(n) + ".mp4");
        std::ofstream(movies.back(), std::ios::binary) << bytes;
        sizes.push_back(bytes.size());
    }

    if (row.holdServerPort) {
        holder = pair->Spawn(Side::Local, {"python3", "-c",
                                           "import socket,time\n"
                                           "s=socket.socket()\ns.bind(('0.0.0.0',8080))\ns.listen()\ntime.sleep(120)"});
        ASSERT_GT(holder, 0);
        ASSERT_EQ(pair->Run(Side::Local, {"sh", "-c",
                                          "for i in $(seq 100); do ss -Hltn 'sport = :8080' | grep -q . "
                                          "&& exit 0; sleep 0.05; done; exit 1"}),
                  0);
    }

    session = std::make_unique<e2e::ScriptedCasting>(*pair, SCRIPTED_RENDERER, served, temp.path() + "/renderer.log",
                                                     kPlayMs, row.behaviours, row.describedFirst);
    const auto serverURL = session->casting().webServerURL().get();
    ASSERT_TRUE(serverURL);
    EXPECT_EQ(serverURL->find(":8080/") == std::string::npos, row.holdServerPort) << *serverURL;
    ASSERT_TRUE(session->ready()) << "the renderer was not listed; renderer: "
                                  << testing::PrintToString(session->rendererLog());

    // Short watchdog intervals, so that the rows are quick.
    TvMovieQueue::Options options;
    options.movieLength = [](const std::string&) { return std::chrono::milliseconds(kPlayMs); };
    options.pollInterval = 200ms;
    options.margin = 1s;
    options.unansweredLimit = 8;
    session->makeQueue(options);

    const auto ends = session->play(movies, 40s);
    ASSERT_FALSE(ends.empty()) << "the job never ended; renderer: " << testing::PrintToString(session->rendererLog());
    EXPECT_EQ(ends, std::vector<JobEnd>{row.end});
    EXPECT_EQ(session->messages().front().empty(), row.end == JobEnd::Finished) << session->messages().front();

    std::vector<std::string> fetched;
    for (const auto& line : session->rendererLog()) {
        std::istringstream words(line);
        std::string what, path, size, how;
        words >> what >> path >> size >> how;
        if (what == "fetched") {
            EXPECT_EQ(how, "whole") << line;
            const auto index = static_cast<std::size_t>(path[1] - '1');
            if (index < sizes.size()) {
                EXPECT_EQ(size, std::to_string(sizes[index])) << line;
            }
            fetched.push_back(path);
        }
        EXPECT_NE(what, "cut") << "a movie was cut short: " << line;
    }
    EXPECT_EQ(fetched, row.fetched) << testing::PrintToString(session->rendererLog());
    // Nothing of the job is left behind.
    for (const auto& movie : movies) EXPECT_FALSE(std::filesystem::exists(movie)) << movie;
}

INSTANTIATE_TEST_SUITE_P(Behaviours, ScriptedRendererTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
