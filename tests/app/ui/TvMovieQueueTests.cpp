/*
 * Drives TvMovieQueue against a fake renderer whose state the test sets. A reported movie goes to
 * the renderer at once unless it plays or transitions; otherwise it waits in readyMovies. The
 * first STOPPED after a send is ignored; each later one sends the next waiting movie and deletes
 * the file that ended. The return callback runs when the last movie is reported. An executor can
 * move the send after a stop off the reporting thread, which the thread and deferral tests rely
 * on.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "app/ui/TvMovieQueue.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

namespace fs = std::filesystem;

// A renderer whose state the test sets; it tells its observers like the
// casting manager does (every report, on the reporting thread, from a snapshot).
class FakeRenderer : public TvRenderer {
public:
    // Atomic, so the queue may read it from any thread while report writes it.
    std::int32_t state() override { return _state.load(); }
    // Tokens start at 1 because of the pre-increment from 0. registrations counts every call, even
    // for observers later removed, which lets a test prove the queue registered once.
    std::uint64_t observeState(std::function<void()> changed) override {
        std::lock_guard lock(_mutex);
        _observers[++_next] = std::move(changed);
        ++registrations;
        return _next;
    }
    void removeStateObserver(std::uint64_t token) override {
        std::lock_guard lock(_mutex);
        _observers.erase(token);
    }
    void playVideoAtURL(const std::string& path) override {
        std::lock_guard lock(_mutex);
        sent.push_back(path);
    }
    // The state is stored before any observer runs, so an observer calling state() sees the new
    // value. Observers are called on a copy made under the lock, so one may add or remove
    // observers without deadlocking on the non-recursive mutex.
    void report(std::int32_t state) {
        _state = state;
        std::vector<std::function<void()>> snapshot;
        {
            std::lock_guard lock(_mutex);
            for (auto& [token, observer] : _observers) snapshot.push_back(observer);
        }
        for (auto& observer : snapshot) observer();
    }
    std::size_t observerCount() {
        std::lock_guard lock(_mutex);
        return _observers.size();
    }
    std::vector<std::string> sentMovies() {
        std::lock_guard lock(_mutex);
        return sent;
    }
    std::atomic<int> registrations{0};

private:
    std::atomic<std::int32_t> _state{TvRenderer::kUnknown};
    std::mutex _mutex;  // guards _observers, _next and sent
    std::map<std::uint64_t, std::function<void()>> _observers;
    std::uint64_t _next = 0;
    std::vector<std::string> sent;
};

// Each test gets its own temporary folder. lastMovie answers the queue's question whether the
// reported movie is the job's last; returns counts calls of the queue's second callback.
class TvMovieQueueTest : public testing::Test {
protected:
    void SetUp() override {
        root = makeTestFolder("tvqueue");
        ASSERT_FALSE(root.empty());
        renderer = std::make_shared<FakeRenderer>();
        queue = TvMovieQueue::create(renderer, [this] { return lastMovie.load(); }, [this] { ++returns; });
    }
    void TearDown() override { fs::remove_all(root); }

    // A real small file, so a test can see when the queue deletes it.
    std::string movie(int number) {
        std::string path = root + "/" + std::to_string(number) + ".mp4";
        std::ofstream(path) << "movie " << number;
        return path;
    }

    std::string root;
    std::shared_ptr<FakeRenderer> renderer;
    std::shared_ptr<TvMovieQueue> queue;
    std::atomic<bool> lastMovie{false};
    std::atomic<int> returns{0};
};

TEST_F(TvMovieQueueTest, ATypicalJobIgnoresTheFirstStoppedAndSendsTheNextMovieOnEachStopped) {
    const std::string first = movie(1), second = movie(2);
    queue->tvClipCreated(first, true);  // state still unknown: sent at once
    EXPECT_EQ(renderer->sentMovies(), std::vector<std::string>{first});
    EXPECT_TRUE(queue->isObservingState());

    renderer->report(TvRenderer::kStopped);  // the renderer taking up the movie
    // The ignored STOPPED has used up the flag, so the next STOPPED counts.
    EXPECT_FALSE(queue->ignoreFirstStoppedTvState());
    EXPECT_TRUE(queue->isObservingState());
    renderer->report(TvRenderer::kPlaying);

    queue->tvClipCreated(second, true);  // waits while the first plays
    EXPECT_EQ(queue->readyMovies(), std::vector<std::string>{second});
    EXPECT_EQ(renderer->sentMovies().size(), 1u);

    // Second counted STOPPED: the first movie's file goes, and the waiting second is sent and
    // becomes the only plaidMovies entry.
    renderer->report(TvRenderer::kStopped);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(renderer->sentMovies(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(queue->plaidMovies(), std::vector<std::string>{second});
    EXPECT_TRUE(fs::exists(second));

    // The last one ends: its file goes at once, though nothing follows.
    renderer->report(TvRenderer::kPlaying);
    renderer->report(TvRenderer::kStopped);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(queue->plaidMovies().empty());
    // With nothing playing or waiting, the queue drops its observer; the observer count falls to
    // 0.
    EXPECT_FALSE(queue->isObservingState());
    EXPECT_EQ(renderer->observerCount(), 0u);

    // A movie reported now, while stopped, is sent at once.
    const std::string third = movie(3);
    queue->tvClipCreated(third, true);
    EXPECT_EQ(renderer->sentMovies().back(), third);
}

TEST_F(TvMovieQueueTest, AMovieIsSentAtOnceOnlyWhenTheRendererNeitherPlaysNorTransitions) {
    struct Case {
        std::int32_t state;
        bool sentAtOnce;
    } cases[] = {{TvRenderer::kUnknown, true}, {TvRenderer::kStopped, true}, {TvRenderer::kPlaying, false},
                 {TvRenderer::kTransitioning, false}, {3 /* paused */, true}, {4 /* no media */, true}};
    // A fresh renderer and queue per case keep state from one case out of the next. Null callbacks
    // are accepted.
    for (const auto& c : cases) {
        auto fresh = std::make_shared<FakeRenderer>();
        auto freshQueue = TvMovieQueue::create(fresh, nullptr, nullptr);
        // Sets the state before any observer exists, so only state() carries it.
        fresh->report(c.state);
        freshQueue->tvClipCreated(movie(1), true);
        EXPECT_EQ(fresh->sentMovies().size(), c.sentAtOnce ? 1u : 0u) << "state " << c.state;
        EXPECT_EQ(freshQueue->readyMovies().size(), c.sentAtOnce ? 0u : 1u) << "state " << c.state;
    }
}

TEST_F(TvMovieQueueTest, MoviesSentWhilePausedRegisterOnceSoOneStoppedMovesTheQueueByOne) {
    queue->tvClipCreated(movie(1), true);
    renderer->report(TvRenderer::kStopped);  // ignored, the first
    renderer->report(3);
    // Paused counts as free: each new movie is sent at once and the previous file deleted, with
    // the same single observer kept.
    queue->tvClipCreated(movie(2), true);  // paused: replaces the first at once
    queue->tvClipCreated(movie(3), true);  // and this replaces the second
    EXPECT_EQ(renderer->sentMovies().size(), 3u);
    EXPECT_EQ(renderer->registrations.load(), 1);
    EXPECT_EQ(renderer->observerCount(), 1u);
    EXPECT_FALSE(fs::exists(root + "/1.mp4"));
    EXPECT_FALSE(fs::exists(root + "/2.mp4"));
    renderer->report(TvRenderer::kPlaying);
    queue->tvClipCreated(movie(4), true);
    queue->tvClipCreated(movie(5), true);
    // Movies 4 and 5 waited while playing; one STOPPED sends only 4, leaving 5 ready.
    renderer->report(TvRenderer::kStopped);
    EXPECT_EQ(renderer->sentMovies().back(), root + "/4.mp4");
    EXPECT_EQ(queue->readyMovies(), std::vector<std::string>{root + "/5.mp4"});
}

TEST_F(TvMovieQueueTest, OtherStatesAndFailuresLeaveTheQueueAlone) {
    queue->tvClipCreated(movie(1), true);
    renderer->report(TvRenderer::kStopped);  // the first, ignored
    renderer->report(TvRenderer::kPlaying);
    queue->tvClipCreated(movie(2), true);
    for (std::int32_t state : {TvRenderer::kPlaying, TvRenderer::kTransitioning, 3, 4, TvRenderer::kUnknown}) {
        renderer->report(state);
    }
    // A clip reported as failed is neither sent nor queued.
    queue->tvClipCreated(root + "/broken.mp4", false);
    EXPECT_EQ(renderer->sentMovies().size(), 1u);
    EXPECT_EQ(queue->readyMovies(), std::vector<std::string>{root + "/2.mp4"});
    // The only STOPPED was the ignored first, so movie 1 is never counted as ended and its file
    // stays.
    EXPECT_TRUE(fs::exists(root + "/1.mp4"));
    EXPECT_EQ(returns.load(), 0);
}

TEST_F(TvMovieQueueTest, TheBrowserComesBackWhenTheLastMovieIsReportedNotWhenItIsPlayed) {
    renderer->report(TvRenderer::kPlaying);
    queue->tvClipCreated(movie(1), true);
    EXPECT_EQ(returns.load(), 0);
    lastMovie = true;
    queue->tvClipCreated(movie(2), true);
    // The return callback runs as the last movie is reported, even though neither movie has
    // reached the renderer.
    EXPECT_EQ(returns.load(), 1);
    EXPECT_EQ(renderer->sentMovies().size(), 0u);  // both still wait for the renderer
}

TEST_F(TvMovieQueueTest, MoviesFromTheExportThreadAndStopsFromTheEventThreadAreEachSentOnceInOrder) {
    constexpr int kMovies = 200;
    auto serial = platform::DispatchQueue::makeSerial("tv-movie-queue-test");
    struct Case {
        const char* name;
        TvMovieQueue::Executor sendAfterStop;
    } cases[] = {{"sent on the reporting thread", nullptr},
                 {"sent on a queue of its own", [serial](std::function<void()> send) { serial->async(std::move(send)); }}};
    // 200 movies from this thread against a thread flooding STOPPED and PLAYING reports. Comparing
    // the whole list at the end proves each movie was sent once, in order, under both executors.
    for (const auto& c : cases) {
        auto fresh = std::make_shared<FakeRenderer>();
        auto freshQueue = TvMovieQueue::create(fresh, nullptr, nullptr, c.sendAfterStop);
        std::vector<std::string> paths;
        for (int i = 0; i < kMovies; ++i) paths.push_back(movie(i));
        fresh->report(TvRenderer::kPlaying);
        std::atomic<bool> done{false};
        std::thread events([&] {
            while (!done) {
                fresh->report(TvRenderer::kStopped);
                fresh->report(TvRenderer::kPlaying);
            }
        });
        for (const auto& path : paths) {
            freshQueue->tvClipCreated(path, true);
            std::this_thread::yield();  // let the renderer report between movies
        }
        done = true;
        events.join();
        // Drain what is left, one STOPPED per movie (and the first, ignored).
        for (int i = 0; i < 2 * kMovies + 2 && fresh->sentMovies().size() < paths.size(); ++i) {
            serial->sync([] {});
            fresh->report(TvRenderer::kStopped);
            serial->sync([] {});
        }
        EXPECT_EQ(fresh->sentMovies(), paths) << c.name << ": " << freshQueue->readyMovies().size() << " still ready";
    }
}

}  // namespace

namespace {

TEST_F(TvMovieQueueTest, AMovieWaitingForARendererBusyWithOtherMediaIsSentWhenThatStops) {
    // The renderer is busy with media this queue never sent, so movie 1 waits.
    renderer->report(TvRenderer::kPlaying);  // something not sent from here
    queue->tvClipCreated(movie(1), true);
    EXPECT_TRUE(queue->isObservingState());
    renderer->report(TvRenderer::kStopped);  // the first STOPPED is still ignored
    // The ignored STOPPED belonged to the other media, yet it still used up the flag; only this
    // second one sends movie 1.
    renderer->report(TvRenderer::kStopped);
    EXPECT_EQ(renderer->sentMovies(), std::vector<std::string>{root + "/1.mp4"});
}

}  // namespace

namespace {

TEST_F(TvMovieQueueTest, TheNextMovieIsSentOffTheThreadThatReportedTheStop) {
    std::vector<std::function<void()>> deferred;
    // The executor stores each send instead of running it, so the test decides when the hand-over
    // happens.
    auto deferring = TvMovieQueue::create(renderer, nullptr, nullptr,
                                          [&](std::function<void()> send) { deferred.push_back(std::move(send)); });
    deferring->tvClipCreated(movie(1), true);
    renderer->report(TvRenderer::kStopped);  // ignored
    renderer->report(TvRenderer::kPlaying);
    deferring->tvClipCreated(movie(2), true);
    renderer->report(TvRenderer::kStopped);
    // The report returns with nothing sent; the hand-over waits on its own queue.
    EXPECT_EQ(renderer->sentMovies().size(), 1u);
    ASSERT_EQ(deferred.size(), 1u);
    // A movie reported meanwhile, with the renderer stopped, joins that hand-over
    // instead of being sent and then deleted by it.
    deferring->tvClipCreated(movie(3), true);
    EXPECT_EQ(renderer->sentMovies().size(), 1u);
    // Running the stored send delivers movie 2 and deletes movie 1; movie 3, reported in between,
    // stays ready for the next stop.
    deferred.front()();
    EXPECT_EQ(renderer->sentMovies().back(), root + "/2.mp4");
    EXPECT_FALSE(fs::exists(root + "/1.mp4"));
    EXPECT_TRUE(fs::exists(root + "/2.mp4"));
    EXPECT_EQ(deferring->readyMovies(), std::vector<std::string>{root + "/3.mp4"});
}

}  // namespace
