#pragma once
// The queue of TV movies of a Play on TV job. The engine reports each movie
// of the series as it is finished; the queue hands one at a time to the
// renderer and follows that movie through its own life. Each hand-over
// attempt starts a fresh record of where the movie is (one phase): what the
// renderer said during an attempt it refused or did not answer, or before it
// answered Play, belongs to the change-over or to the movie before.
//
// A movie counts as played only when, after Play was answered, the renderer
// was seen PLAYING or its position moved forward through the movie, and our
// server has sent it some of the file: a renderer still showing the movie
// before has not played this one. TRANSITIONING is a sign of life, not of
// play. A movie is over when the renderer rests (STOPPED, NO_MEDIA_PRESENT)
// after it played: an event hints at it and the queue's own fresh question
// confirms it, since events may come late and a late one may belong to the
// movie before. Resting with the status ERROR_OCCURRED, or after nothing but
// TRANSITIONING, ends the movie at once as not played; a STOPPED before any
// sign of the movie (the initial event, the STOPPED many renderers report as
// they take a new URI) ends nothing, unless the renderer has read the whole
// file and rests at least the movie's length after Play (a movie shorter than
// the poll), or shows no progress at all for a while (it could not play it).
//
// The watchdog: while a movie is out the queue asks the renderer every poll
// interval, off the event thread, where it is: its transport state and
// status, its position and how much of the file our server has sent it. An
// overdue movie (its length plus a margin) is left alone while the position
// or the reading still moves; one that has not moved for a while is stuck.
// No renderer holds the series: a movie whose position went back to the
// start after its end (a renderer repeating it) or that has been out for
// twice its length plus the margin is over too. The renderer is told to Stop,
// and the next movie goes once it has left PLAYING (or after a short wait);
// one that ignores Stop and takes none of the next movie ends the job. A
// renderer that answers nothing for a while is gone and ends the job; one
// that refuses a question (a SOAP fault) is there, and is followed by its
// events and the movie's length. The job ends as finished only when every
// movie was seen playing and its end seen; otherwise the owner is told, in
// words for the user, how many the TV did not play. A job whose engine run
// fails or is cancelled ends with it. No job waits for ever, and no file is
// deleted before the renderer is done with it (or the job is over).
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
        NotTaken,      // the TV kept the movie before, ignoring Stop, and took none of the next
        // Ended with the engine's run, which tells the user itself: the
        // messages of these two are empty.
        RunFailed,  // a movie of the series could not be made
        Cancelled,  // the user cancelled the job
    };

    struct Options {
        // Called when the last movie of a job has been reported (the window
        // goes back to the browser); it hands over to the main thread itself.
        std::function<void()> returnToBrowserTab;
        // Called once per job when it ends, with the user's words for a
        // failure (empty when it finished, or when the engine's run failed or
        // was cancelled: its owner tells of those); on a worker thread.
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
    // has ended or been replaced is deleted at once. A movie that could not be
    // made ends the run, and the job with it (RunFailed): nothing more is
    // sent, and the movies still waiting are deleted.
    void tvClipCreated(const std::string& moviePath, bool success, std::uint64_t job, bool last);
    // The user cancelled the job: it ends (Cancelled), the renderer is told to
    // Stop the movie it has of it, and the job's files are deleted after that.
    // Nothing for a job that has ended or been replaced.
    void cancelJob(std::uint64_t job);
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
    // Where the movie out is, in this hand-over attempt.
    enum class Phase {
        ToSend,    // to be handed over (again)
        Sending,   // the play sequence is under way: Play not answered yet
        Sent,      // Play answered, not seen playing yet
        Playing,   // seen playing
        Stopping,  // over or stuck: Stop sent, waiting for the renderer to leave PLAYING
    };
    struct Out {
        std::string path;
        std::chrono::milliseconds length{0};
        std::uint64_t size = 0;
        int refusals = 0;  // of this movie, in a row
        // The record of one attempt, made afresh by every hand-over.
        Phase phase = Phase::ToSend;
        Clock::time_point answered;  // Play was answered
        Clock::time_point since;     // answered, seen playing, or resumed
        Clock::time_point movedAt;   // the position or the reading last moved (or answered)
        Clock::time_point stopSent;
        std::uint64_t servedBefore = 0;                     // of the file, before this attempt
        std::uint64_t served = 0;                           // in this attempt, at the last look
        std::optional<std::chrono::milliseconds> position;  // the last one read, of this movie
        Clock::time_point positionAt;
        bool transitioned = false;  // TRANSITIONING seen since Play was answered
        bool endReached = false;    // its position reached its end while it played
        bool played = false;        // for a movie being stopped: whether its end was reached
        // The last event since Play was answered: a hint a question confirms,
        // and what counts when the renderer's state cannot be read.
        std::optional<std::int32_t> event;

        // Of the file's bytes sent in all (our server's count), those of this attempt.
        std::uint64_t servedIn(std::uint64_t bytes) const { return bytes > servedBefore ? bytes - servedBefore : 0; }
    };
    enum class Verdict { Wait, Played, NotPlayed, Stop, NotTaken };

    TvMovieQueue(std::shared_ptr<TvRenderer> renderer, Options options);

    void run(Work work);
    void handOver();
    void watchdog(std::uint64_t generation);
    Verdict judgeLocked(Out& out, const TvRenderer::Status& status, const TvRenderer::Position& position,
                        std::uint64_t bytes, Clock::time_point now);
    void startPlayingLocked(Out& out, Clock::time_point now);
    void scheduleWatchdogLocked(std::chrono::milliseconds delay);
    void doneLocked(bool played, bool& sendNext, std::optional<JobEnd>& ended);
    bool silentTooLongLocked(Clock::time_point now) const;
    // Ends the job (the given one only, when named) and reports its end once.
    void endJob(JobEnd end, std::optional<std::uint64_t> job = std::nullopt);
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
    // A movie of this job ended with the renderer still PLAYING after Stop;
    // cleared when the renderer plays a movie it was given.
    bool _stopIgnored = false;
    // The renderer's last sign of life (an answer, a refusal or an event).
    Clock::time_point _lastAnswer;
    std::uint64_t _watchdogGeneration = 0;
    // State reports heard while a movie was out, so that a question knows
    // whether one came while it was asked.
    std::uint64_t _events = 0;
    std::optional<std::uint64_t> _observation;
};
