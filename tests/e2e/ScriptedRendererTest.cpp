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
#include <algorithm>
#include <iostream>
#include <map>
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
    bool stopFirst = false;       // Stop reaches the renderer before the second movie
    int playMs = kPlayMs;
    // When set: the whole series ends within this, which is also the margin
    // granted beyond each movie's length (so the margin alone cannot end one).
    std::chrono::milliseconds within{0};
    // When set: the movies the renderer played to their end, in this order.
    std::vector<std::string> playedWhole = {};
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
    // Plays each movie to its end, but stays PLAYING: its position shows the end.
    // It is stopped before the next movie, as many ignore a new URI while PLAYING.
    {"PLAYING_for_ever", {"playing-for-ever"}, kAll, JobEnd::Finished, false, false, true},
    {"dies_mid_movie", {"die-in=2"}, {"/1.mp4", "/2.mp4"}, JobEnd::RendererGone},
    {"back_on_another_port_with_the_same_USN", {"move-after=1"}, kAll, JobEnd::Finished},
    {"server_port_8080_held_by_another_program", {}, kAll, JobEnd::Finished, true},
    {"described_before_the_casting_manager_started", {}, kAll, JobEnd::Finished, false, true},
    // Stuck on the first movie (PLAYING, its position still, a new URI
    // ignored): stopped before the second, and the job says it was not played.
    {"stuck_on_PLAYING_until_stopped", {"stuck-in=1"}, kAll, JobEnd::NotPlayed, false, false, true},
    {"undecodable_movie_never_PLAYING", {"undecodable-in=1"}, {"/2.mp4", "/3.mp4"}, JobEnd::NotPlayed},
    // Reads (and plays) each movie in about 3.4 s, slower than its length
    // plus the margin (2.75 s), within twice its length plus the margin
    // (4.5 s); it has no position to give: the reading shows it moves.
    {"slow_reader_without_a_position",
     {"slow-read=60000", "refuse-position"},
     kAll,
     JobEnd::Finished,
     false,
     false,
     false,
     1750},
    // Alive, refusing the status question: followed by its events and the
    // movies' length for longer than a silent renderer would be.
    {"GetTransportInfo_refused", {"refuse-transport-info"}, kAll, JobEnd::Finished, false, false, false, 1800},
    // Each event arrives long after the movie it tells of has ended (the
    // movies are shorter than the poll): the polls end each movie.
    {"events_late", {"late-events=2500"}, kAll, JobEnd::Finished, false, false, false, 150, 4s},
    // Link down, no reset: no answer to anything.
    {"switched_off_mid_movie", {"off-in=2"}, {"/1.mp4", "/2.mp4"}, JobEnd::RendererGone},
    {"switched_off_between_movies", {"off-after=1"}, {"/1.mp4"}, JobEnd::RendererGone},
    // Takes movie 2 (TRANSITIONING), reads part of it, or all of it, and
    // rests with ERROR_OCCURRED, never PLAYING: not played, and the next goes
    // at once; the others play whole.
    {"refuses_movie_2_after_reading_part_of_it",
     {"refuse-in=2"},
     {"/1.mp4", "/3.mp4"},
     JobEnd::NotPlayed,
     false,
     false,
     false,
     kPlayMs,
     0ms,
     {"/1.mp4", "/3.mp4"}},
    {"refuses_movie_2_after_reading_all_of_it",
     {"refuse-whole-in=2"},
     kAll,
     JobEnd::NotPlayed,
     false,
     false,
     false,
     kPlayMs,
     0ms,
     {"/1.mp4", "/3.mp4"}},
    // Set to repeat a title in its own menu (SetPlayMode refused): at each
    // end back to the start, reading it again, PLAYING on. Each movie is
    // stopped once seen back at the start, and counts as played.
    {"repeats_each_movie", {"repeat"}, kAll, JobEnd::Finished, false, false, true, kPlayMs, 0ms, kAll},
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

    std::vector<std::string> behaviours = row.behaviours;
    behaviours.push_back("iface=" + pair->interface(Side::Peer));
    session = std::make_unique<e2e::ScriptedCasting>(*pair, SCRIPTED_RENDERER, served, temp.path() + "/renderer.log",
                                                     row.playMs, behaviours, row.describedFirst);
    const auto serverURL = session->casting().webServerURL().get();
    ASSERT_TRUE(serverURL);
    EXPECT_EQ(serverURL->find(":8080/") == std::string::npos, row.holdServerPort) << *serverURL;
    ASSERT_TRUE(session->ready()) << "the renderer was not listed; renderer: "
                                  << testing::PrintToString(session->rendererLog());

    // Short watchdog intervals, so that the rows are quick; the silence limit
    // is one question's time-out: a question unanswered after an answer a
    // poll before ends the job.
    session->makeQueue(e2e::ScriptedCasting::quickOptions(std::chrono::milliseconds(row.playMs),
                                                          row.within.count() > 0 ? row.within : 1s));

    const auto began = std::chrono::steady_clock::now();
    const auto ends = session->play(movies, 40s);
    if (row.within.count() > 0) EXPECT_LT(std::chrono::steady_clock::now() - began, row.within);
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
    if (std::find(row.behaviours.begin(), row.behaviours.end(), "repeat") != row.behaviours.end()) {
        // How long a repeating TV holds the series: from a movie's end to the next one's Play.
        std::map<int, long> ended, played;
        for (const auto& line : session->rendererLog()) {
            std::istringstream words(line);
            std::string what, path;
            long at = 0;
            words >> what >> path >> at;
            if ((what == "ended" || what == "play") && path.size() > 1)
                (what == "ended" ? ended : played)[path[1] - '0'] = at;
        }
        for (const auto& [movie, at] : ended)
            if (played.count(movie + 1))
                std::cout << "movie " << movie + 1 << " sent " << played[movie + 1] - at << " ms after movie " << movie
                          << " ended" << std::endl;
    }
    if (!row.playedWhole.empty()) {
        std::vector<std::string> ended;
        for (const auto& line : session->rendererLog())
            if (line.rfind("ended ", 0) == 0) ended.push_back(line.substr(6, line.find(' ', 6) - 6));
        EXPECT_EQ(ended, row.playedWhole) << testing::PrintToString(session->rendererLog());
    }
    // Stop before the second movie's Play only where the renderer was stuck.
    const auto log = session->rendererLog();
    const auto secondPlay =
        std::find_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("play /2.mp4", 0) == 0; });
    const bool stoppedFirst =
        std::any_of(log.begin(), secondPlay, [](const std::string& line) { return line.rfind("stop ", 0) == 0; });
    EXPECT_EQ(stoppedFirst, row.stopFirst) << testing::PrintToString(log);
    if (row.end == JobEnd::NotPlayed)
        EXPECT_NE(session->messages().front().find("did not play 1 of the 3 movies"), std::string::npos)
            << session->messages().front();
    // A renderer switched off is noticed within the silence limit and the
    // time-out of the question under way (the application's own figures are
    // checked on the queue's clock).
    for (const auto& line : log)
        if (line.rfind("off ", 0) == 0) {
            const auto off =
                std::chrono::steady_clock::time_point(std::chrono::milliseconds(std::stoll(line.substr(4))));
            const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(session->endedAt() - off);
            std::cout << "noticed the TV switched off after " << noticed.count() << " ms" << std::endl;
            EXPECT_LT(noticed, 3s + 3s + 1s);
        }
    // Nothing of the job is left behind.
    for (const auto& movie : movies) EXPECT_FALSE(std::filesystem::exists(movie)) << movie;
}

INSTANTIATE_TEST_SUITE_P(Behaviours, ScriptedRendererTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
