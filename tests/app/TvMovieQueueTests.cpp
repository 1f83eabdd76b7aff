// The TV movie queue against a renderer the test scripts, on a clock and a
// timer the test drives: each movie followed through its own life, the
// watchdog, the job's end, and the files.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/TvMovieQueue.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using JobEnd = TvMovieQueue::JobEnd;

// A renderer whose reports the test makes; it tells the observers like the
// casting manager does (every report, on the reporting thread), and its
// answers to questions follow its reports unless the test sets them.
class FakeRenderer : public TvRenderer {
public:
    std::uint64_t observeState(std::function<void(std::int32_t)> changed) override {
        std::lock_guard lock(_mutex);
        _observers[++_next] = std::move(changed);
        return _next;
    }
    void removeStateObserver(std::uint64_t token) override {
        std::lock_guard lock(_mutex);
        _observers.erase(token);
    }
    Sent playVideoAtURL(const std::string& path) override {
        std::function<void(const std::string&)> hook;
        Sent result;
        {
            std::lock_guard lock(_mutex);
            sent.push_back(path);
            if (clock) sentAt.push_back(clock());
            calls.push_back("play " + std::filesystem::path(path).filename().string());
            hook = onSend;
            result = sendResult;
        }
        if (hook) hook(path);  // what the renderer reports while it answers the sequence
        if (result == Sent::Unanswered && onUnanswered) onUnanswered();
        std::lock_guard lock(_mutex);
        // A renderer that takes a movie reads it (the whole of these small files).
        if (result == Sent::Ok && fetches) {
            std::error_code ignored;
            bytes[path] += std::filesystem::file_size(path, ignored);
        }
        return result;
    }
    Status transportStatus() override {
        ++queries;
        std::optional<std::int32_t> state;
        Reply reply;
        std::function<void()> asked;
        {
            std::lock_guard lock(_mutex);
            state = answer;
            reply = statusReply;
            asked = onAsked;
        }
        if (asked) asked();  // what happens while its answer is on the way
        if (!state && reply == Reply::Answered) reply = Reply::Unanswered;
        if (reply == Reply::Unanswered && onUnanswered) onUnanswered();
        const bool answered = reply == Reply::Answered;
        return {reply, answered ? *state : kUnknown, answered && statusError};
    }
    Position position(const std::string&) override {
        std::lock_guard lock(_mutex);
        return {positionReply, positionAt, otherMedium};
    }
    Reply stop() override {
        std::lock_guard lock(_mutex);
        calls.push_back("stop");
        if (answer && *answer == kPlaying && stopEnds) answer = kStopped;
        return Reply::Answered;
    }
    std::uint64_t bytesServed(const std::string& path) override {
        std::lock_guard lock(_mutex);
        return bytes[path];
    }
    // A change of state, told to the observers.
    void report(std::int32_t state) {
        set(state);
        deliver(state);
    }
    // An event reaching us, late perhaps: the renderer may be elsewhere by now.
    void deliver(std::int32_t state) {
        std::vector<std::function<void(std::int32_t)>> snapshot;
        {
            std::lock_guard lock(_mutex);
            for (auto& [token, observer] : _observers) snapshot.push_back(observer);
        }
        for (auto& observer : snapshot) observer(state);
    }
    std::vector<std::string> sentMovies() {
        std::lock_guard lock(_mutex);
        return sent;
    }
    std::vector<TvMovieQueue::Clock::time_point> sendTimes() {
        std::lock_guard lock(_mutex);
        return sentAt;
    }
    std::vector<std::string> callLog() {
        std::lock_guard lock(_mutex);
        return calls;
    }
    void set(std::optional<std::int32_t> state) {
        std::lock_guard lock(_mutex);
        answer = state;
    }
    void setPosition(Reply reply, std::optional<std::chrono::milliseconds> at) {
        std::lock_guard lock(_mutex);
        positionReply = reply;
        positionAt = at;
    }
    void setBytes(const std::string& path, std::uint64_t count) {
        std::lock_guard lock(_mutex);
        bytes[path] = count;
    }

    std::function<void(const std::string&)> onSend;
    // Runs where a question or hand-over goes unanswered: the time its time-out takes.
    std::function<void()> onUnanswered;
    std::function<void()> onAsked;
    Sent sendResult = Sent::Ok;
    Reply statusReply = Reply::Answered;
    bool stopEnds = true;                                    // Stop takes a PLAYING renderer to STOPPED
    bool fetches = true;                                     // it reads each movie it takes
    bool statusError = false;                                // its CurrentTransportStatus is ERROR_OCCURRED
    bool otherMedium = false;                                // its position is of another medium
    std::function<TvMovieQueue::Clock::time_point()> clock;  // when each movie was sent, on the test's clock
    std::atomic<int> queries{0};

private:
    std::mutex _mutex;  // guards everything below and the answers above
    std::map<std::uint64_t, std::function<void(std::int32_t)>> _observers;
    std::uint64_t _next = 0;
    std::vector<std::string> sent;
    std::vector<std::string> calls;
    std::vector<TvMovieQueue::Clock::time_point> sentAt;
    std::optional<std::int32_t> answer = TvRenderer::kPlaying;
    Reply positionReply = Reply::Refused;
    std::optional<std::chrono::milliseconds> positionAt;
    std::map<std::string, std::uint64_t> bytes;
};

constexpr auto kLength = 10s;
constexpr auto kPoll = 2s;
constexpr auto kMargin = 5s;
constexpr auto kStall = 4s;
constexpr auto kStopWait = 2s;

class TvMovieQueueTest : public testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("tvqueue-" + std::to_string(std::random_device()()));
        fs::create_directories(root);
        ends.clear();
        messages.clear();
        timers.clear();
        now = {};
        lastMovie = false;
        returns = 0;
        length = kLength;
        renderer = std::make_shared<FakeRenderer>();
        renderer->clock = [this] { return now; };
        TvMovieQueue::Options options = onTheTestsClock();
        options.returnToBrowserTab = [this] { ++returns; };
        options.pollInterval = kPoll;
        options.margin = kMargin;
        options.stallLimit = kStall;
        options.stopWait = kStopWait;
        options.retryInterval = kPoll;
        options.refusalLimit = 3;
        queue = TvMovieQueue::create(renderer, options);
        job = queue->beginJob();
    }
    void TearDown() override { fs::remove_all(root); }

    // The application's timing, on the test's clock and timer, telling the test of the job's end.
    TvMovieQueue::Options onTheTestsClock() {
        TvMovieQueue::Options options;
        options.jobEnded = [this](JobEnd end, const std::string& message) {
            ends.push_back(end);
            messages.push_back(message);
        };
        options.after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            timers.emplace(now + delay, std::move(work));
        };
        options.now = [this] { return now; };
        options.movieLength = [this](const std::string&) { return length; };
        return options;
    }

    std::string movie(int number) {
        const std::string path = (root / (std::to_string(number) + ".mp4")).string();
        std::ofstream(path) << "movie " << number;
        return path;
    }
    // Moves the clock on, firing the watchdog's timers as they fall due (a
    // question that times out moves the clock on by itself).
    void advance(std::chrono::milliseconds by) {
        const auto end = now + by;
        while (!timers.empty() && timers.begin()->first <= end) {
            auto due = timers.begin();
            now = std::max(now, due->first);
            auto work = std::move(due->second);
            timers.erase(due);
            work();
        }
        now = std::max(now, end);
    }
    void created(const std::string& path, bool success = true) { queue->tvClipCreated(path, success, job, lastMovie); }
    // The renderer plays the movie just sent to its end.
    void playToEnd() {
        renderer->report(TvRenderer::kPlaying);
        advance(kLength);
        renderer->report(TvRenderer::kStopped);
    }

    fs::path root;
    std::shared_ptr<FakeRenderer> renderer;
    std::shared_ptr<TvMovieQueue> queue;
    std::uint64_t job = 0;
    std::chrono::milliseconds length{kLength};  // of every movie
    std::atomic<bool> lastMovie{false};
    std::atomic<int> returns{0};
    std::vector<JobEnd> ends;
    std::vector<std::string> messages;
    TvMovieQueue::Clock::time_point now{};
    std::multimap<TvMovieQueue::Clock::time_point, std::function<void()>> timers;
};

TEST_F(TvMovieQueueTest, ASeriesPlaysInOrderWhateverTheRendererReportsAroundEachMovie) {
    // What a renderer reports before the movie really plays, after it has
    // been handed over, and while it answers the play sequence.
    struct Case {
        const char* name;
        std::vector<std::int32_t> beforeSend;  // reports reaching us before the hand-over returns
        std::vector<std::int32_t> afterSend;
    } cases[] = {
        {"normal", {}, {TvRenderer::kTransitioning, TvRenderer::kPlaying}},
        {"initial event already PLAYING", {}, {TvRenderer::kPlaying}},
        {"initial event STOPPED", {}, {TvRenderer::kStopped, TvRenderer::kPlaying}},
        {"STOPPED on SetAVTransportURI", {TvRenderer::kStopped}, {TvRenderer::kPlaying}},
        {"TRANSITIONING then STOPPED while it takes the URI",
         {TvRenderer::kTransitioning, TvRenderer::kStopped},
         {TvRenderer::kTransitioning, TvRenderer::kPlaying}},
        {"NO_MEDIA_PRESENT first", {TvRenderer::kNoMediaPresent}, {TvRenderer::kPlaying}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        renderer->onSend = [&](const std::string&) {
            for (auto state : c.beforeSend) renderer->report(state);
        };
        const std::vector<std::string> movies{movie(1), movie(2), movie(3)};
        created(movies[0]);
        for (auto state : c.afterSend) renderer->report(state);
        created(movies[1]);
        lastMovie = true;
        created(movies[2]);
        // Nothing is sent over the first movie, and no report so far ends it.
        EXPECT_EQ(renderer->sentMovies(), std::vector<std::string>{movies[0]});
        for (int n = 0; n < 3; ++n) {
            EXPECT_TRUE(fs::exists(movies[static_cast<std::size_t>(n)])) << "movie " << n + 1 << " deleted while out";
            advance(kLength);
            renderer->report(TvRenderer::kStopped);
            if (n < 2) {
                for (auto state : c.afterSend) renderer->report(state);
                EXPECT_FALSE(fs::exists(movies[static_cast<std::size_t>(n)]));
            }
        }
        EXPECT_EQ(renderer->sentMovies(), movies);
        EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
        for (const auto& path : movies) EXPECT_FALSE(fs::exists(path));
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, AMovieReportedWhileTheStateIsStaleWaitsForTheMovieOut) {
    const std::string first = movie(1), second = movie(2);
    created(first);  // no state reported yet at all
    created(second);
    EXPECT_EQ(renderer->sentMovies(), std::vector<std::string>{first});
    EXPECT_EQ(queue->readyMovies(), std::vector<std::string>{second});
    playToEnd();
    // The STOPPED of the first is the stale state now; a third reported
    // before the second's PLAYING still waits.
    const std::string third = movie(3);
    created(third);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(TvMovieQueueTest, TheWatchdogMovesOnWhenTheRendererNeverReportsTheEnd) {
    // No events reach us; only the answers to the queue's own questions.
    struct Case {
        const char* name;
        std::vector<std::optional<std::int32_t>> answers;  // one per poll, the last repeated
        bool fetches;                                      // it reads the first movie as it takes it
        std::chrono::milliseconds earliest, latest;        // when the second movie goes out
        bool stopFirst;
        bool played;
        std::vector<std::int32_t> whileSent = {};  // events reaching us before the hand-over returns
        std::chrono::milliseconds length = kLength;
    } cases[] = {
        // Its answers show the end: the poll that sees STOPPED sends the next.
        {"answers follow the movie",
         {TvRenderer::kPlaying, TvRenderer::kPlaying, TvRenderer::kPlaying, TvRenderer::kPlaying, TvRenderer::kPlaying,
          TvRenderer::kStopped},
         true,
         kLength,
         kLength + kPoll + kPoll,
         false,
         true},
        // Stuck: stopped first, since many renderers ignore a new URI while
        // PLAYING; nothing shows it played.
        {"PLAYING for ever, nothing moves",
         {TvRenderer::kPlaying},
         true,
         kLength + kMargin,
         kPoll + kLength + kMargin + kPoll + kStopWait,
         true,
         false},
        {"STOPPED and nothing read: it could not play it",
         {TvRenderer::kStopped},
         false,
         kStall,
         kStall + kPoll,
         false,
         false},
        // Read whole and at rest without an error, its length after Play.
        {"a movie shorter than the poll, read whole", {TvRenderer::kStopped}, true, kPoll, kPoll, false, true, {}, 1s},
        // The start told while it takes the URI is taken back by the
        // change-over's STOPPED: the movie itself never started.
        {"TRANSITIONING then STOPPED while it takes the URI, then nothing",
         {TvRenderer::kStopped},
         false,
         kStall,
         kStall + kPoll,
         false,
         false,
         {TvRenderer::kTransitioning, TvRenderer::kStopped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        length = c.length;
        const std::string first = movie(1), second = movie(2);
        renderer->onSend = [&](const std::string& path) {
            renderer->fetches = c.fetches || path != first;
            for (auto state : c.whileSent) renderer->report(state);
        };
        std::size_t poll = 0;
        renderer->set(c.answers[0]);
        created(first);
        lastMovie = true;
        created(second);
        std::chrono::milliseconds elapsed{0};
        while (renderer->sentMovies().size() < 2 && elapsed < 5 * kLength) {
            advance(kPoll);
            elapsed += kPoll;
            renderer->set(c.answers[std::min(++poll, c.answers.size() - 1)]);
        }
        EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
        EXPECT_LE(elapsed, c.latest);
        EXPECT_GE(elapsed, c.earliest) << "cut the first movie short";
        const std::vector<std::string> stopped{"play 1.mp4", "stop", "play 2.mp4"};
        const std::vector<std::string> handedOver{"play 1.mp4", "play 2.mp4"};
        EXPECT_EQ(renderer->callLog(), c.stopFirst ? stopped : handedOver);
        // The second plays to its end: the job's end tells whether the first played.
        renderer->report(TvRenderer::kPlaying);
        advance(kPoll);
        renderer->report(TvRenderer::kStopped);
        ASSERT_EQ(ends, std::vector<JobEnd>{c.played ? JobEnd::Finished : JobEnd::NotPlayed});
        EXPECT_EQ(messages[0].empty(), c.played);
        if (!c.played) EXPECT_NE(messages[0].find("did not play 1 of the 2 movies"), std::string::npos) << messages[0];
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, AnOverdueMovieIsLeftAloneWhileItMovesButNotPastTwiceItsLengthPlusTheMargin) {
    // A slow link: the renderer plays (and reads) past the movie's length;
    // when it stops moving it is stuck. One that still moves at twice its
    // length plus the margin holds the series (a TV repeating the movie
    // without a position to show it): it is over as well. Either counts as
    // played only when its position reached the end.
    struct Case {
        const char* name;
        bool positionMoves, readingMoves;
        // Where the position stays once it stops moving; none: it moves on.
        std::optional<std::chrono::milliseconds> stopsAt;
        bool played;
    } cases[] = {
        {"position moves, then rests at the end", true, false, kLength, true},
        {"reading moves, position refused, then nothing moves", false, true, 0ms, false},
        {"position moves, then stays short of the end", true, false, kLength / 2, false},
        {"position moves on for ever, slowly", true, false, std::nullopt, false},
        {"reading moves on for ever, position refused", false, true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string first = movie(1), second = movie(2);
        created(first);
        lastMovie = true;
        created(second);
        renderer->report(TvRenderer::kPlaying);
        std::chrono::milliseconds played{0};
        std::uint64_t read = 0;
        const auto moveFor = [&](std::chrono::milliseconds time) {
            for (auto elapsed = 0ms; elapsed < time; elapsed += kPoll) {
                if (c.positionMoves) renderer->setPosition(TvRenderer::Reply::Answered, played += 100ms);
                if (c.readingMoves) renderer->setBytes(first, read += 1000);
                advance(kPoll);
            }
        };
        // Overdue, moving all the while.
        moveFor(kLength + kMargin + kPoll);
        EXPECT_EQ(renderer->callLog(), std::vector<std::string>{"play 1.mp4"}) << "replaced while it moved";
        if (c.stopsAt) {
            // It stops moving, with the position where the case says.
            if (c.positionMoves) renderer->setPosition(TvRenderer::Reply::Answered, *c.stopsAt);
            advance(kStall + kPoll + kStopWait + kPoll);
        } else {
            moveFor(kLength - 2 * kPoll);
            EXPECT_EQ(renderer->callLog(), std::vector<std::string>{"play 1.mp4"})
                << "replaced before twice its length plus the margin";
            moveFor(kPoll + kPoll + kStopWait + kPoll);
        }
        EXPECT_EQ(renderer->callLog(), (std::vector<std::string>{"play 1.mp4", "stop", "play 2.mp4"}));
        renderer->setPosition(TvRenderer::Reply::Refused, std::nullopt);
        renderer->report(TvRenderer::kPlaying);
        advance(kPoll);
        renderer->report(TvRenderer::kStopped);
        EXPECT_EQ(ends, std::vector<JobEnd>{c.played ? JobEnd::Finished : JobEnd::NotPlayed});
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, AMovieCountsAsPlayedOnlyWhenTheTvWasSeenPlayingItAfterPlayWasAnswered) {
    // What the renderer does with the first of two movies, after it has
    // been handed over (Play answered) unless the row says otherwise; the
    // second then plays to its end. A movie the TV did not play ends at
    // once when the TV says so (an error, or rest after nothing but
    // TRANSITIONING), and at the stall limit when nothing shows.
    using Script = std::function<void()>;
    const auto answers = [this](std::int32_t state) { renderer->set(state); };
    struct Case {
        const char* name;
        Script beforeSend;  // set up before the first is handed over
        Script afterSend;
        bool played;
        std::chrono::milliseconds sentWithin;  // the second, counted from the first's hand-over
    };
    const Case cases[] = {
        {"events: TRANSITIONING, then STOPPED", [&] { answers(TvRenderer::kStopped); },
         [&] {
             renderer->report(TvRenderer::kTransitioning);
             advance(500ms);
             renderer->report(TvRenderer::kStopped);
         },
         false, 500ms},
        {"no events: TRANSITIONING on one poll, STOPPED on the next", [&] { answers(TvRenderer::kTransitioning); },
         [&] {
             advance(kPoll);
             answers(TvRenderer::kStopped);
         },
         false, 2 * kPoll},
        {"reads part of it, then STOPPED with ERROR_OCCURRED", [&] { renderer->fetches = false; },
         [&] {
             renderer->report(TvRenderer::kTransitioning);
             renderer->setBytes(root.string() + "/1.mp4", 3);
             advance(300ms);
             renderer->statusError = true;
             renderer->report(TvRenderer::kStopped);
         },
         false, 300ms},
        {"reads it whole, then STOPPED with ERROR_OCCURRED", [&] { answers(TvRenderer::kTransitioning); },
         [&] {
             advance(300ms);
             renderer->statusError = true;
             renderer->report(TvRenderer::kStopped);
         },
         false, 300ms},
        {"reads it whole, TRANSITIONING, then STOPPED long before its end",
         [&] { answers(TvRenderer::kTransitioning); },
         [&] {
             renderer->report(TvRenderer::kTransitioning);
             advance(800ms);
             renderer->report(TvRenderer::kStopped);
         },
         false, 800ms},
        {"PLAYING, but none of it was served", [&] { renderer->fetches = false; },
         [&] {
             renderer->report(TvRenderer::kPlaying);
             advance(kLength);
             renderer->report(TvRenderer::kStopped);
         },
         false, kLength},
        // Stuck on the movie before, never fetching this one, its position
        // past this movie's length: stopped when overdue, not played.
        {"a stale PLAYING from the movie before",
         [&] {
             renderer->fetches = false;
             answers(TvRenderer::kPlaying);
             renderer->setPosition(TvRenderer::Reply::Answered, kLength + 2s);
         },
         [] {}, false, kLength + kMargin + 4 * kPoll},
        // What it showed while it refused the hand-over counts for nothing:
        // the retry it answers, and then rests without reading a byte.
        {"underway during a refused hand-over, then retried",
         [&] {
             renderer->fetches = false;
             renderer->sendResult = TvRenderer::Sent::Refused;
             answers(TvRenderer::kStopped);
             renderer->onSend = [this](const std::string&) {
                 renderer->report(TvRenderer::kTransitioning);
                 renderer->report(TvRenderer::kPlaying);
                 renderer->set(TvRenderer::kStopped);
                 renderer->sendResult = TvRenderer::Sent::Ok;
                 renderer->onSend = nullptr;
             };
         },
         [&] { advance(kPoll); }, false, kPoll + kStall + kPoll},
        // And what does count.
        {"PLAYING, then STOPPED at its end", [] {},
         [&] {
             renderer->report(TvRenderer::kTransitioning);
             renderer->report(TvRenderer::kPlaying);
             advance(kLength);
             renderer->report(TvRenderer::kStopped);
         },
         true, kLength},
        {"no events: its position moves on, then it rests",
         [&] {
             answers(TvRenderer::kTransitioning);
             renderer->setPosition(TvRenderer::Reply::Answered, 0ms);
         },
         [&] {
             advance(kPoll);
             renderer->setPosition(TvRenderer::Reply::Answered, 1500ms);
             advance(kPoll);
             answers(TvRenderer::kStopped);
         },
         true, 3 * kPoll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // the folder of the fixture's own SetUp, or of the row before
        SetUp();
        const std::string first = movie(1), second = movie(2);
        c.beforeSend();
        const auto began = now;
        created(first);
        lastMovie = true;
        created(second);
        renderer->onSend = [this, second](const std::string& path) {
            if (path == second) renderer->fetches = true;
        };
        c.afterSend();
        const auto secondSent = [&] { return renderer->sentMovies().back() == second; };
        for (auto waited = 0ms; !secondSent() && waited < 3 * (kLength + kMargin); waited += 100ms) advance(100ms);
        ASSERT_TRUE(secondSent()) << "the first is still out";
        EXPECT_LE(renderer->sendTimes().back() - began, c.sentWithin);
        renderer->statusError = false;
        renderer->setPosition(TvRenderer::Reply::Refused, std::nullopt);
        playToEnd();
        ASSERT_EQ(ends, std::vector<JobEnd>{c.played ? JobEnd::Finished : JobEnd::NotPlayed});
        if (!c.played) {
            EXPECT_NE(messages[0].find("did not play 1 of the 2 movies"), std::string::npos) << messages[0];
        }
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, NoTvHoldsTheSeries) {
    // A TV set to repeat a title in its own menu: at the end its position
    // goes back to the start and it stays PLAYING. It is stopped and the
    // next movie goes; the movie counts as played, its end was reached.
    {
        SCOPED_TRACE("repeats, its position back to the start");
        const std::string first = movie(1), second = movie(2);
        created(first);
        lastMovie = true;
        created(second);
        renderer->report(TvRenderer::kPlaying);
        std::chrono::milliseconds at{0};
        for (auto waited = 0ms; renderer->sentMovies().size() < 2 && waited < 60s; waited += kPoll) {
            at += kPoll;
            renderer->setPosition(TvRenderer::Reply::Answered, at % kLength);
            advance(kPoll);
        }
        EXPECT_EQ(renderer->callLog(), (std::vector<std::string>{"play 1.mp4", "stop", "play 2.mp4"}));
        // Seen back at the start by the poll at its end, then stopped.
        EXPECT_LE(renderer->sendTimes().back() - renderer->sendTimes().front(), kLength + 2 * kPoll);
        renderer->setPosition(TvRenderer::Reply::Refused, std::nullopt);
        playToEnd();
        EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
        TearDown();
    }
    // Stuck on a movie, ignoring Stop and every new one: the job ends with
    // that reason once it has taken none of the next, not after every
    // remaining movie has waited out its time.
    for (const bool saysSo : {false, true}) {
        SCOPED_TRACE(saysSo ? "keeps the movie before, and its position says so" : "ignores Stop and the next movie");
        TearDown();
        SetUp();
        renderer->stopEnds = false;
        const std::string first = movie(1), second = movie(2), third = movie(3);
        renderer->onSend = [this, first](const std::string& path) { renderer->fetches = path == first; };
        created(first);
        created(second);
        lastMovie = true;
        created(third);
        renderer->report(TvRenderer::kPlaying);
        renderer->setPosition(TvRenderer::Reply::Answered, 3s);  // and there it stays
        if (saysSo) {
            // Over at its end; the TV holds it, and says so when asked of the next.
            advance(kLength);
            renderer->set(TvRenderer::kStopped);
            advance(kPoll);
            renderer->set(TvRenderer::kPlaying);
            renderer->otherMedium = true;
        }
        for (auto waited = 0ms; ends.empty() && waited < 120s; waited += kPoll) advance(kPoll);
        ASSERT_EQ(ends, std::vector<JobEnd>{JobEnd::NotTaken});
        EXPECT_NE(messages[0].find("the TV did not take the next movie"), std::string::npos) << messages[0];
        EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
        EXPECT_LE(now - renderer->sendTimes().back(), kStall + 2 * kPoll) << "waited out the second movie";
        for (const auto& path : {first, second, third}) EXPECT_FALSE(fs::exists(path)) << path;
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, AJobWhoseRunFailsOrIsCancelledEndsOnceAndLeavesNothing) {
    // The engine's report of the movie it could not make ends its run: the
    // job ends with it, whether the engine says it was the last or not.
    // Cancelled by the user, the TV is also told to stop the movie it has.
    struct Case {
        const char* name;
        bool cancelled;
        bool reportedLast;
    } cases[] = {
        {"the last movie failed", false, true},
        {"a movie failed", false, false},
        {"cancelled", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // the folder of the fixture's own SetUp, or of the row before
        SetUp();
        const std::string first = movie(1), second = movie(2), failed = movie(3);
        created(first);
        renderer->report(TvRenderer::kPlaying);
        advance(kPoll);
        created(second);
        lastMovie = c.reportedLast;
        if (c.cancelled) queue->cancelJob(job);
        created(failed, false);
        ASSERT_EQ(ends, std::vector<JobEnd>{c.cancelled ? JobEnd::Cancelled : JobEnd::RunFailed});
        EXPECT_TRUE(messages[0].empty()) << "the window tells of the run's end: " << messages[0];
        EXPECT_FALSE(queue->isJobActive());
        const std::vector<std::string> handedOver{"play 1.mp4"};
        const std::vector<std::string> stopped{"play 1.mp4", "stop"};
        EXPECT_EQ(renderer->callLog(), c.cancelled ? stopped : handedOver);
        for (const auto& path : {first, second, failed}) EXPECT_FALSE(fs::exists(path)) << path;
        // Nothing more is sent, and the end is not told again.
        renderer->report(TvRenderer::kStopped);
        const std::string late = movie(4);
        created(late);
        queue->cancelJob(job);
        advance(60s);
        EXPECT_EQ(renderer->callLog(), c.cancelled ? stopped : handedOver);
        EXPECT_FALSE(fs::exists(late));
        EXPECT_EQ(ends.size(), 1u);
        TearDown();
    }
    // A cancel of a job that has been replaced touches the new one in nothing.
    SetUp();
    const auto old = job;
    created(movie(1));
    job = queue->beginJob();
    created(movie(2));
    queue->cancelJob(old);
    EXPECT_TRUE(queue->isJobActive());
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(renderer->callLog(), (std::vector<std::string>{"play 1.mp4", "play 2.mp4"}));
}

TEST_F(TvMovieQueueTest, AFreshAnswerOutweighsALateEvent) {
    const std::string first = movie(1), second = movie(2), third = movie(3);
    created(first);
    created(second);
    lastMovie = true;
    created(third);
    // Events come late, or not at all: the poll that sees the first movie
    // over sends the second.
    renderer->set(TvRenderer::kPlaying);
    advance(kPoll);
    renderer->set(TvRenderer::kStopped);
    advance(kPoll);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
    renderer->set(TvRenderer::kPlaying);  // the second plays
    advance(kPoll);
    // The first movie's events arrive now: they do not end the second,
    // which the renderer, asked, still plays.
    renderer->deliver(TvRenderer::kPlaying);
    renderer->deliver(TvRenderer::kStopped);
    advance(kPoll);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
    EXPECT_TRUE(fs::exists(second));
    renderer->report(TvRenderer::kStopped);  // its own end, confirmed
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second, third}));
    playToEnd();
    EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
}

TEST_F(TvMovieQueueTest, AnAnswerOlderThanAReportEndsNothing) {
    // Asked while it still reads the movie, the renderer answers STOPPED; its
    // PLAYING reaches us before that answer is weighed. The movie is not
    // over: it plays to its end.
    const std::string first = movie(1), second = movie(2);
    renderer->set(TvRenderer::kStopped);
    created(first);
    lastMovie = true;
    created(second);
    renderer->onAsked = [this] {
        renderer->onAsked = nullptr;
        renderer->report(TvRenderer::kPlaying);
    };
    advance(kPoll);
    EXPECT_EQ(renderer->sentMovies(), std::vector<std::string>{first});
    advance(kLength - kPoll);
    EXPECT_EQ(renderer->sentMovies(), std::vector<std::string>{first});
    renderer->report(TvRenderer::kStopped);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
    playToEnd();
    EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
}

TEST_F(TvMovieQueueTest, ARendererWhoseStateCannotBeReadIsThereAndFollowedByItsEvents) {
    struct Case {
        const char* name;
        TvRenderer::Reply reply;
        std::int32_t answer;  // its answer when it gives one
    } cases[] = {
        {"GetTransportInfo refused (a SOAP fault)", TvRenderer::Reply::Refused, TvRenderer::kPlaying},
        {"a TransportState AVTransport does not define", TvRenderer::Reply::Answered, TvRenderer::kUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        renderer->statusReply = c.reply;
        const std::string first = movie(1), second = movie(2);
        created(first);
        lastMovie = true;
        created(second);
        for (int n = 0; n < 2; ++n) {
            renderer->deliver(TvRenderer::kPlaying);
            renderer->set(c.answer);
            advance(kLength);  // long past the silence limit of a renderer that answers nothing
            renderer->deliver(TvRenderer::kStopped);
        }
        EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
        EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, ATvGoneWithoutAWordIsNoticedWithin20SecondsWithTheApplicationsTiming) {
    // The application's poll, retry and silence limit; each unanswered
    // question or hand-over takes the casting path's 3 s time-out.
    struct Case {
        const char* name;
        bool betweenMovies;  // gone as the first movie ends, before the hand-over of the next
    } cases[] = {{"mid-movie", false}, {"between movies", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        queue = TvMovieQueue::create(renderer, onTheTestsClock());
        job = queue->beginJob();
        renderer->onUnanswered = [this] { now += 3s; };
        created(movie(1));
        created(movie(2));
        renderer->report(TvRenderer::kPlaying);
        advance(4s);
        renderer->sendResult = TvRenderer::Sent::Unanswered;
        if (c.betweenMovies) {
            advance(kLength - 4s);
            renderer->report(TvRenderer::kStopped);  // its last word; the hand-over meets silence
            EXPECT_EQ(renderer->sentMovies().size(), 2u);
        }
        const auto gone = now;
        renderer->set(std::nullopt);
        std::optional<TvMovieQueue::Clock::time_point> endedAt;
        for (auto waited = 0s; !endedAt && waited < 60s; waited += 1s) {
            advance(1s);
            if (!ends.empty()) endedAt = now;
        }
        ASSERT_EQ(ends, std::vector<JobEnd>{JobEnd::RendererGone});
        EXPECT_LE(*endedAt - gone, 20s);
        EXPECT_GE(*endedAt - gone, 8s) << "a TV off the network for 8 s must not end the job";
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, ARendererThatStopsAnsweringOrRefusesEndsTheJobWithAReason) {
    struct Case {
        const char* name;
        TvRenderer::Sent sendResult;
        std::optional<std::int32_t> answer;
        JobEnd end;
    } cases[] = {
        {"dies mid-movie", TvRenderer::Sent::Ok, std::nullopt, JobEnd::RendererGone},
        {"does not answer the hand-over", TvRenderer::Sent::Unanswered, std::nullopt, JobEnd::RendererGone},
        {"refuses the movie", TvRenderer::Sent::Refused, TvRenderer::kStopped, JobEnd::Refused},
        {"no server", TvRenderer::Sent::NoServer, TvRenderer::kStopped, JobEnd::NoServer},
        {"no renderer", TvRenderer::Sent::NoRenderer, std::nullopt, JobEnd::NoRenderer},
        {"no address of this computer reaches it", TvRenderer::Sent::Unreachable, std::nullopt, JobEnd::Unreachable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        renderer->sendResult = c.sendResult;
        renderer->set(c.answer);
        const std::string first = movie(1), second = movie(2);
        created(first);
        created(second);
        advance(10 * kPoll);
        ASSERT_EQ(ends, std::vector<JobEnd>{c.end});
        EXPECT_FALSE(messages[0].empty());
        EXPECT_FALSE(queue->isJobActive());
        EXPECT_FALSE(fs::exists(first));
        EXPECT_FALSE(fs::exists(second));
        // Movies the engine still reports for the ended job are not sent.
        const auto sent = renderer->sentMovies().size();
        const std::string late = movie(3);
        created(late);
        EXPECT_EQ(renderer->sentMovies().size(), sent);
        EXPECT_FALSE(fs::exists(late));
        advance(10 * kPoll);
        EXPECT_EQ(ends.size(), 1u);
        TearDown();
    }
}

TEST_F(TvMovieQueueTest, ATvThatComesBackWithinAFewTriesGetsTheMovieAgain) {
    const std::string first = movie(1);
    renderer->sendResult = TvRenderer::Sent::Unanswered;
    created(first);
    advance(kPoll);
    renderer->sendResult = TvRenderer::Sent::Ok;  // back, perhaps at a new address
    advance(kPoll);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, first, first}));
    EXPECT_TRUE(ends.empty());
    lastMovie = true;
    const std::string second = movie(2);
    created(second);
    playToEnd();
    playToEnd();
    EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
}

TEST_F(TvMovieQueueTest, ANewJobDoesNotReplayTheStaleMoviesOfAStalledOne) {
    const std::string old1 = movie(1), old2 = movie(2);
    created(old1);
    created(old2);  // waits behind a movie that never ends
    const auto second = queue->beginJob();
    EXPECT_FALSE(fs::exists(old2));
    EXPECT_TRUE(queue->readyMovies().empty());
    created(movie(10));  // the old engine still reporting
    const std::string fresh = movie(11);
    queue->tvClipCreated(fresh, true, second, false);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{old1, fresh}));
    EXPECT_FALSE(fs::exists(old1));  // replaced on the renderer by the new job's movie
    EXPECT_FALSE(fs::exists(root / "10.mp4"));
    EXPECT_TRUE(ends.empty());  // the replaced job's end is not reported
}

TEST_F(TvMovieQueueTest, TheBrowserComesBackWhenTheLastMovieIsReported) {
    created(movie(1));
    EXPECT_EQ(returns.load(), 0);
    lastMovie = true;
    created(movie(2));
    EXPECT_EQ(returns.load(), 1);
    EXPECT_TRUE(ends.empty());  // the job itself ends when the last movie has played
}

TEST_F(TvMovieQueueTest, MoviesFromTheExportThreadAndReportsFromTheEventThreadAreEachSentOnceInOrder) {
    // Hand-overs on a worker of their own, as in the application; the
    // renderer plays every movie it gets and reports from another thread.
    constexpr int kMovies = 100;
    std::mutex workMutex;
    std::vector<std::function<void()>> work;
    TvMovieQueue::Options options;
    options.work = [&](std::function<void()> item) {
        std::lock_guard lock(workMutex);
        work.push_back(std::move(item));
    };
    auto threaded = TvMovieQueue::create(renderer, options);
    const auto threadedJob = threaded->beginJob();
    std::vector<std::string> paths;
    for (int i = 0; i < kMovies; ++i) paths.push_back(movie(i));
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (;;) {
            std::function<void()> item;
            {
                std::lock_guard lock(workMutex);
                if (done && work.empty()) break;
                if (!work.empty()) {
                    item = std::move(work.front());
                    work.erase(work.begin());
                }
            }
            if (item) {
                item();
                renderer->report(TvRenderer::kPlaying);
                renderer->report(TvRenderer::kStopped);
            } else {
                std::this_thread::yield();
            }
            if (renderer->sentMovies().size() == paths.size()) done = true;
        }
    });
    for (const auto& path : paths) {
        threaded->tvClipCreated(path, true, threadedJob, false);
        std::this_thread::yield();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    done = true;
    worker.join();
    EXPECT_EQ(renderer->sentMovies(), paths);
}

}  // namespace
