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
// casting manager does (every report, on the reporting thread).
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
        {
            std::lock_guard lock(_mutex);
            sent.push_back(path);
            hook = onSend;
        }
        if (hook) hook(path);  // what the renderer reports while it answers the sequence
        return sendResult;
    }
    std::optional<std::int32_t> transportState() override {
        ++queries;
        return answer;
    }
    void report(std::int32_t state) {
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

    std::function<void(const std::string&)> onSend;
    Sent sendResult = Sent::Ok;
    std::optional<std::int32_t> answer = TvRenderer::kPlaying;
    std::atomic<int> queries{0};

private:
    std::mutex _mutex;  // guards _observers, _next, sent and onSend
    std::map<std::uint64_t, std::function<void(std::int32_t)>> _observers;
    std::uint64_t _next = 0;
    std::vector<std::string> sent;
};

constexpr auto kLength = 10s;
constexpr auto kPoll = 2s;
constexpr auto kMargin = 5s;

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
        renderer = std::make_shared<FakeRenderer>();
        TvMovieQueue::Options options;
        options.lastMovieReported = [this] { return lastMovie.load(); };
        options.returnToBrowserTab = [this] { ++returns; };
        options.jobEnded = [this](JobEnd end, const std::string& message) {
            ends.push_back(end);
            messages.push_back(message);
        };
        options.after = [this](std::chrono::milliseconds delay, std::function<void()> work) {
            timers.emplace(now + delay, std::move(work));
        };
        options.now = [this] { return now; };
        options.movieLength = [](const std::string&) { return std::chrono::milliseconds(kLength); };
        options.pollInterval = kPoll;
        options.margin = kMargin;
        options.unansweredLimit = 3;
        queue = TvMovieQueue::create(renderer, options);
        job = queue->beginJob();
    }
    void TearDown() override { fs::remove_all(root); }

    std::string movie(int number) {
        const std::string path = (root / (std::to_string(number) + ".mp4")).string();
        std::ofstream(path) << "movie " << number;
        return path;
    }
    // Moves the clock on, firing the watchdog's timers as they fall due.
    void advance(std::chrono::milliseconds by) {
        const auto end = now + by;
        while (!timers.empty() && timers.begin()->first <= end) {
            auto due = timers.begin();
            now = due->first;
            auto work = std::move(due->second);
            timers.erase(due);
            work();
        }
        now = end;
    }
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
        queue->tvClipCreated(movies[0], true, job);
        for (auto state : c.afterSend) renderer->report(state);
        queue->tvClipCreated(movies[1], true, job);
        lastMovie = true;
        queue->tvClipCreated(movies[2], true, job);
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
    queue->tvClipCreated(first, true, job);  // no state reported yet at all
    queue->tvClipCreated(second, true, job);
    EXPECT_EQ(renderer->sentMovies(), std::vector<std::string>{first});
    EXPECT_EQ(queue->readyMovies(), std::vector<std::string>{second});
    playToEnd();
    // The STOPPED of the first is the stale state now; a third reported
    // before the second's PLAYING still waits.
    const std::string third = movie(3);
    queue->tvClipCreated(third, true, job);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(TvMovieQueueTest, TheWatchdogMovesOnWhenTheRendererNeverReportsTheEnd) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::int32_t>> answers;  // one per poll, the last repeated
        std::chrono::milliseconds latest;                  // by when the second movie must be out
    } cases[] = {
        // Its answers show the end: the poll that sees STOPPED sends the next.
        {"no events, answers follow the movie",
         {TvRenderer::kPlaying, TvRenderer::kPlaying, TvRenderer::kPlaying, TvRenderer::kPlaying, TvRenderer::kPlaying,
          TvRenderer::kStopped},
         kLength + kPoll + kPoll},
        {"PLAYING for ever", {TvRenderer::kPlaying}, kPoll + kLength + kMargin + kPoll},
        {"never starts the movie", {TvRenderer::kStopped}, kLength + kMargin + kPoll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string first = movie(1), second = movie(2);
        std::size_t poll = 0;
        renderer->answer = c.answers[0];
        queue->tvClipCreated(first, true, job);
        queue->tvClipCreated(second, true, job);
        std::chrono::milliseconds elapsed{0};
        while (renderer->sentMovies().size() < 2 && elapsed < 5 * kLength) {
            advance(kPoll);
            elapsed += kPoll;
            renderer->answer = c.answers[std::min(++poll, c.answers.size() - 1)];
        }
        EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
        EXPECT_LE(elapsed, c.latest);
        EXPECT_GE(elapsed, c.answers.size() > 1 ? kLength : kLength + kMargin) << "cut the first movie short";
        EXPECT_TRUE(ends.empty());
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        renderer->sendResult = c.sendResult;
        renderer->answer = c.answer;
        const std::string first = movie(1), second = movie(2);
        queue->tvClipCreated(first, true, job);
        queue->tvClipCreated(second, true, job);
        advance(10 * kPoll);
        ASSERT_EQ(ends, std::vector<JobEnd>{c.end});
        EXPECT_FALSE(messages[0].empty());
        EXPECT_FALSE(queue->isJobActive());
        EXPECT_FALSE(fs::exists(first));
        EXPECT_FALSE(fs::exists(second));
        // Movies the engine still reports for the ended job are not sent.
        const auto sent = renderer->sentMovies().size();
        const std::string late = movie(3);
        queue->tvClipCreated(late, true, job);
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
    queue->tvClipCreated(first, true, job);
    advance(kPoll);
    renderer->sendResult = TvRenderer::Sent::Ok;  // back, perhaps at a new address
    advance(kPoll);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, first, first}));
    EXPECT_TRUE(ends.empty());
    lastMovie = true;
    const std::string second = movie(2);
    queue->tvClipCreated(second, true, job);
    playToEnd();
    playToEnd();
    EXPECT_EQ(ends, std::vector<JobEnd>{JobEnd::Finished});
}

TEST_F(TvMovieQueueTest, ANewJobDoesNotReplayTheStaleMoviesOfAStalledOne) {
    const std::string old1 = movie(1), old2 = movie(2);
    queue->tvClipCreated(old1, true, job);
    queue->tvClipCreated(old2, true, job);  // waits behind a movie that never ends
    const auto second = queue->beginJob();
    EXPECT_FALSE(fs::exists(old2));
    EXPECT_TRUE(queue->readyMovies().empty());
    queue->tvClipCreated(movie(10), true, job);  // the old engine still reporting
    const std::string fresh = movie(11);
    queue->tvClipCreated(fresh, true, second);
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{old1, fresh}));
    EXPECT_FALSE(fs::exists(old1));  // replaced on the renderer by the new job's movie
    EXPECT_FALSE(fs::exists(root / "10.mp4"));
    EXPECT_TRUE(ends.empty());  // the replaced job's end is not reported
}

TEST_F(TvMovieQueueTest, TheBrowserComesBackWhenTheLastMovieIsReportedAndFailuresOnlyPrint) {
    queue->tvClipCreated(root.string() + "/missing.mp4", false, job);
    EXPECT_TRUE(renderer->sentMovies().empty());
    queue->tvClipCreated(movie(1), true, job);
    EXPECT_EQ(returns.load(), 0);
    lastMovie = true;
    queue->tvClipCreated(movie(2), true, job);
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
        threaded->tvClipCreated(path, true, threadedJob);
        std::this_thread::yield();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    done = true;
    worker.join();
    EXPECT_EQ(renderer->sentMovies(), paths);
}

}  // namespace
