#pragma once
// The queue of TV movies of a Play on TV job. The engine reports each movie
// of the series as it is finished; the queue hands one at a time to the
// renderer and follows that movie through its own life. A movie is over when
// the renderer shows it ended after it was seen underway (PLAYING or
// TRANSITIONING, or a position that moves): an event hints at it and the
// queue's own fresh question confirms it, since events may come late and a
// late one may belong to the movie before. A STOPPED seen before the movie
// started (the renderer's initial event, the STOPPED many renderers report as
// they take a new URI) ends nothing, unless the renderer has read the whole
// file and rests (a movie shorter than the poll) or shows no progress at all
// for a while (it could not play it).
//
// The watchdog: while a movie is out the queue asks the renderer every poll
// interval, off the event thread, where it is: its transport state, its
// position and how much of the file our server has sent it. An overdue movie
// (its length plus a margin) is left alone while the position or the reading
// still moves; one that has not moved for a while is stuck: the renderer is
// told to Stop, and the next movie goes once it has left PLAYING (or after a
// short wait). A renderer that answers nothing for a while is gone and ends
// the job; one that refuses a question (a SOAP fault) is there, and is
// followed by its events and the movie's length. The job ends as finished
// only when every movie was seen playing and its end seen; otherwise the
// owner is told, in words for the user, how many the TV did not play. No job
// waits for ever, and no file is deleted before the renderer is done with it.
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
        NotPlayed,     // the series went through, but the TV did not play some movies
        Unreachable,   // no address of this computer reaches the TV
    };

    struct Options {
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
        // Granted beyond a movie's length before the watchdog looks at its progress.
        std::chrono::milliseconds margin{std::chrono::seconds(20)};
        // Without a moving position or reading for this long, a movie is stuck.
        std::chrono::milliseconds stallLimit{std::chrono::seconds(10)};
        // How long a stopped renderer gets to leave PLAYING before the next movie.
        std::chrono::milliseconds stopWait{std::chrono::seconds(5)};
        // A renderer that has answered nothing for this long is gone. With
        // questions that give up after 3 s, a TV gone without a word is
        // noticed within 20 s, and one off the network for 8 s is not.
        std::chrono::milliseconds silenceLimit{std::chrono::seconds(14)};
        // The next try after a question or hand-over went unanswered.
        std::chrono::milliseconds retryInterval{std::chrono::seconds(1)};
        // Refused hand-overs of one movie before the job ends.
        int refusalLimit = 3;
    };

    static std::shared_ptr<TvMovieQueue> create(std::shared_ptr<TvRenderer> renderer, Options options);
    ~TvMovieQueue();

    // Starts a new job: movies of an earlier job that are still waiting are
    // dropped (their files deleted) and its end is no longer reported.
    // Returns the job's number for tvClipCreated.
    std::uint64_t beginJob();
    // The engine's per-movie completion in TV mode, with the engine's own word
    // on whether its run has finished with this movie; a movie of a job that
    // has ended or been replaced is deleted at once.
    void tvClipCreated(const std::string& moviePath, bool success, std::uint64_t job, bool last);
    // A state report of the renderer (the body of the state observation).
    void tvStateChanged(std::int32_t state);

    std::vector<std::string> readyMovies() const;
    // The movie out on the renderer, if any.
    std::optional<std::string> currentMovie() const;
    bool isObservingState() const;
    bool isJobActive() const;

    // A sentence for the user about how a job ended (empty when it finished);
    // for NotPlayed, how many movies of how many the TV did not play.
    static std::string messageFor(JobEnd end, int notPlayed = 0, int movies = 0);

private:
    enum class Phase {
        ToSend,
        Sent,      // handed over, not seen underway yet
        Started,   // seen underway
        Stopping,  // stuck: Stop sent, waiting for the renderer to leave PLAYING
    };
    struct Out {
        std::string path;
        Phase phase = Phase::ToSend;
        bool sending = false;       // the play sequence has not been answered yet
        Clock::time_point since;    // sent, seen started, or resumed
        Clock::time_point movedAt;  // the position or the reading last moved (or sent)
        Clock::time_point stopSent;
        std::chrono::milliseconds length{0};
        std::uint64_t size = 0;
        int refusals = 0;
        bool seenPlaying = false;
        bool eventOver = false;                             // an event said it ended; a question confirms
        bool played = false;                                // for a stuck movie: whether its end was reached
        std::optional<std::chrono::milliseconds> position;  // the last one read
        std::uint64_t bytes = 0;                            // served, at the last look
    };

    TvMovieQueue(std::shared_ptr<TvRenderer> renderer, Options options);

    void run(Work work);
    void handOver();
    void watchdog(std::uint64_t generation);
    void scheduleWatchdogLocked(std::chrono::milliseconds delay);
    void doneLocked(bool played, bool& sendNext, std::optional<JobEnd>& ended);
    bool silentTooLongLocked(Clock::time_point now) const;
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
    int _moviesOut = 0;  // of this job, taken to the renderer
    int _notPlayed = 0;  // of those, not seen playing to their end
    std::vector<std::string> _readyMovies;
    std::optional<Out> _current;
    // Done with, and still to delete once the renderer has been given
    // something else (or the job is over).
    std::vector<std::string> _done;
    bool _handOverPending = false;
    // The renderer's last sign of life (an answer, a refusal or an event).
    Clock::time_point _lastAnswer;
    std::uint64_t _watchdogGeneration = 0;
    std::optional<std::uint64_t> _observation;
};
