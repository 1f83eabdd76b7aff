#pragma once
// The queue of TV movies of a Play on TV job. The engine reports each movie
// of the series as it is finished; the queue hands one at a time to the
// renderer and follows that movie through its own life: it counts as played
// only on a STOPPED (or NO_MEDIA_PRESENT) that comes after the renderer was
// seen PLAYING or TRANSITIONING it, or when the watchdog gives up on it. A
// STOPPED seen before that (the renderer's initial event, the STOPPED many
// renderers report as they take a new URI) moves nothing.
//
// The watchdog: while a movie is out the queue also asks the renderer where
// it is (GetTransportInfo) every poll interval, off the event thread. A
// renderer that never reports the end (no events reach us, or it stays
// PLAYING for ever) costs the movie's length plus a margin, then the next
// movie goes; a renderer that stops answering or refuses the movie ends the
// job, and the owner is told why in words for the user. No job waits for
// ever, and no file is deleted before the renderer is done with it.
//
// Plain C++: the owner gives it an executor for the hand-overs and queries,
// a timer and a clock, so tests run it on their own time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "casting/TvRenderer.h"

class TvMovieQueue : public std::enable_shared_from_this<TvMovieQueue> {
public:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<void()>;

    enum class JobEnd {
        Finished,      // every movie of the series was played
        NoServer,      // the HTTP server is not running
        NoRenderer,    // no TV is connected
        RendererGone,  // the TV stopped answering
        Refused,       // the TV refused the movie
    };

    struct Options {
        // Whether the engine has counted every image of the current job.
        std::function<bool()> lastMovieReported;
        // Called when the last movie of a job has been reported (the window
        // goes back to the browser); it hands over to the main thread itself.
        std::function<void()> returnToBrowserTab;
        // Called once per job when it ends, with the user's words for a
        // failure (empty when it finished); on a worker thread.
        std::function<void(JobEnd, const std::string&)> jobEnded;
        // Runs hand-overs and watchdog queries, never on the event thread;
        // none runs them on the calling thread.
        std::function<void(Work)> work;
        // Runs the work after the delay (the watchdog's timer).
        std::function<void(std::chrono::milliseconds, Work)> after;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // The length of a movie file (zero when unknown).
        std::function<std::chrono::milliseconds(const std::string&)> movieLength;
        std::chrono::milliseconds pollInterval{std::chrono::seconds(3)};
        // Granted beyond a movie's length before the watchdog moves on.
        std::chrono::milliseconds margin{std::chrono::seconds(20)};
        // Polls in a row without an answer (or refused hand-overs) before
        // the renderer counts as gone.
        int unansweredLimit = 3;
    };

    static std::shared_ptr<TvMovieQueue> create(std::shared_ptr<TvRenderer> renderer, Options options);
    ~TvMovieQueue();

    // Starts a new job: movies of an earlier job that are still waiting are
    // dropped (their files deleted) and its end is no longer reported.
    // Returns the job's number for tvClipCreated.
    std::uint64_t beginJob();
    // The engine's per-movie completion in TV mode; a movie of a job that has
    // ended or been replaced is deleted at once.
    void tvClipCreated(const std::string& moviePath, bool success, std::uint64_t job);
    // A state report of the renderer (the body of the state observation).
    void tvStateChanged(std::int32_t state);

    std::vector<std::string> readyMovies() const;
    // The movie out on the renderer, if any.
    std::optional<std::string> currentMovie() const;
    bool isObservingState() const;
    bool isJobActive() const;

    // A sentence for the user about how a job ended (empty when it finished).
    static std::string messageFor(JobEnd end);

private:
    enum class Phase { ToSend, Sent, Started };
    struct Out {
        std::string path;
        Phase phase = Phase::ToSend;
        bool sending = false;     // the play sequence has not been answered yet
        Clock::time_point since;  // sent, or seen started
        std::chrono::milliseconds length{0};
        int refusals = 0;
    };

    TvMovieQueue(std::shared_ptr<TvRenderer> renderer, Options options);

    void run(Work work);
    void handOver();
    void watchdog(std::uint64_t generation);
    void scheduleWatchdogLocked();
    void playedLocked(bool& sendNext, std::optional<JobEnd>& ended);
    void endJob(JobEnd end);
    void observeLocked();
    static void deleteFiles(const std::vector<std::string>& paths);

    const std::shared_ptr<TvRenderer> _renderer;
    const Options _options;

    // Serialises hand-overs, so movies reach the renderer in queue order.
    std::mutex _sendMutex;
    // Guards every field below; never held while the renderer is called
    // (except for the non-blocking registration of the observation).
    mutable std::mutex _mutex;
    std::uint64_t _job = 0;
    bool _jobActive = false;
    bool _allReported = false;
    std::vector<std::string> _readyMovies;
    std::optional<Out> _current;
    // Played, or left behind, and still to delete once the renderer has
    // been given something else (or the job is over).
    std::vector<std::string> _played;
    bool _handOverPending = false;
    int _unanswered = 0;
    std::uint64_t _watchdogGeneration = 0;
    std::optional<std::uint64_t> _observation;
};
