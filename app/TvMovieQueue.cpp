#include "app/TvMovieQueue.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

namespace {

bool isUnderway(std::int32_t state) { return state == TvRenderer::kPlaying || state == TvRenderer::kTransitioning; }

bool isOver(std::int32_t state) { return state == TvRenderer::kStopped || state == TvRenderer::kNoMediaPresent; }

}  // namespace

std::shared_ptr<TvMovieQueue> TvMovieQueue::create(std::shared_ptr<TvRenderer> renderer, Options options) {
    return std::shared_ptr<TvMovieQueue>(new TvMovieQueue(std::move(renderer), std::move(options)));
}

TvMovieQueue::TvMovieQueue(std::shared_ptr<TvRenderer> renderer, Options options)
    : _renderer(std::move(renderer)), _options(std::move(options)) {}

TvMovieQueue::~TvMovieQueue() {
    if (_observation) _renderer->removeStateObserver(*_observation);
}

std::string TvMovieQueue::messageFor(JobEnd end, int notPlayed, int movies) {
    switch (end) {
    case JobEnd::Finished:
        return {};
    case JobEnd::NoServer:
        return "Play on TV stopped: the movie server of this computer could not start, so the TV cannot fetch "
               "the movies. Close other programs that serve on TCP port 8080 and try again.";
    case JobEnd::NoRenderer:
        return "Play on TV stopped: no TV is connected. Choose the TV in the list and try again.";
    case JobEnd::RendererGone:
        return "Play on TV stopped: the TV stopped answering. Check that the TV is on and on the same network "
               "as this computer, and that the firewall lets in TCP ports 8080 and 52809 and UDP port 1900.";
    case JobEnd::Refused:
        return "Play on TV stopped: the TV refused the movie. Check that the TV can play MP4 movies from a "
               "media server on the network, then try again.";
    case JobEnd::NotPlayed:
        return "Play on TV ended, but the TV did not play " + std::to_string(notPlayed) + " of the " +
               std::to_string(movies) + (movies == 1 ? " movie" : " movies") +
               ". Check that the TV can play MP4 movies (H.264 video, AAC sound), and look on the TV's own "
               "screen for a message about the movie.";
    case JobEnd::Unreachable:
        return "Play on TV stopped: the TV cannot reach this computer. Connect this computer to the same network "
               "as the TV and try again.";
    case JobEnd::NotTaken:
        return "Play on TV stopped: the TV did not take the next movie. It kept the movie before and did not stop "
               "it when asked; stop it with the TV's own remote control, or switch the TV off and on, then try "
               "again.";
    case JobEnd::RunFailed:
    case JobEnd::Cancelled:
        return {};  // the job's owner tells the user why the run ended
    }
    return {};
}

void TvMovieQueue::run(Work work) {
    if (_options.work)
        _options.work(std::move(work));
    else
        work();
}

void TvMovieQueue::deleteFiles(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

void TvMovieQueue::observeLocked() {
    if (_observation) return;  // one registration for the queue's life
    std::weak_ptr<TvMovieQueue> weak = weak_from_this();
    _observation = _renderer->observeState([weak](std::int32_t state) {
        if (auto queue = weak.lock()) queue->tvStateChanged(state);
    });
}

std::uint64_t TvMovieQueue::beginJob() {
    std::vector<std::string> stale;
    std::uint64_t job;
    {
        std::lock_guard lock(_mutex);
        job = ++_job;
        _jobActive = true;
        _allReported = false;
        _moviesOut = 0;
        _notPlayed = 0;
        _stopIgnored = false;
        _lastAnswer = _options.now();
        stale.swap(_readyMovies);
        // A movie of the earlier job still out stays on the renderer until
        // the first hand-over of this job replaces it.
        if (_current) {
            _done.push_back(_current->path);
            _current.reset();
        }
        ++_watchdogGeneration;
        observeLocked();
    }
    deleteFiles(stale);
    return job;
}

void TvMovieQueue::tvClipCreated(const std::string& moviePath, bool success, std::uint64_t job, bool last) {
    if (!success) {
        std::cout << "ERROR: Slideshow generation failed at " << moviePath << std::endl;
        std::error_code ignored;
        std::filesystem::remove(moviePath, ignored);
        // The engine's run ends with the movie it could not make: nothing
        // more comes, and the series is not played on without it.
        endJob(JobEnd::RunFailed, job);
        return;
    }
    std::cout << "Created a clip at " << moviePath << std::endl;
    bool send = false;
    {
        std::lock_guard lock(_mutex);
        if (job != _job || !_jobActive) {
            // Its job has ended or a newer one runs: never played.
            std::error_code ignored;
            std::filesystem::remove(moviePath, ignored);
            return;
        }
        _readyMovies.push_back(moviePath);
        if (last) _allReported = true;
        // Busy is judged from what this queue handed over, not from the
        // last evented state, which may be stale or missing.
        if (!_current && !_handOverPending) {
            _handOverPending = true;
            send = true;
            // Nothing was asked of the renderer while the queue waited for
            // the engine: its silence is counted from now.
            _lastAnswer = _options.now();
        }
    }
    if (send) {
        std::weak_ptr<TvMovieQueue> weak = weak_from_this();
        run([weak] {
            if (auto queue = weak.lock()) queue->handOver();
        });
    }
    if (last && _options.returnToBrowserTab) _options.returnToBrowserTab();
}

void TvMovieQueue::cancelJob(std::uint64_t job) { endJob(JobEnd::Cancelled, job); }

bool TvMovieQueue::silentTooLongLocked(Clock::time_point now) const {
    return now - _lastAnswer >= _options.silenceLimit;
}

void TvMovieQueue::handOver() {
    std::lock_guard sending(_sendMutex);
    std::string path;
    {
        std::lock_guard lock(_mutex);
        _handOverPending = false;
        if (!_jobActive) return;
        if (!_current) {
            if (_readyMovies.empty()) return;
            Out next;
            next.path = _readyMovies.front();
            _current = std::move(next);
            _readyMovies.erase(_readyMovies.begin());
            ++_moviesOut;
        } else if (_current->phase != Phase::ToSend) {
            return;
        }
        // A fresh record: nothing seen during an earlier attempt, which the
        // renderer refused or did not answer, counts for this one.
        Out fresh;
        fresh.path = _current->path;
        fresh.refusals = _current->refusals;
        fresh.phase = Phase::Sending;
        *_current = std::move(fresh);
        path = _current->path;
    }
    std::cout << "Playing next movie clip " << path << " on TV" << std::endl;
    const auto length = _options.movieLength ? _options.movieLength(path) : std::chrono::milliseconds(0);
    std::error_code noSize;
    const auto size = std::filesystem::file_size(path, noSize);
    // What the renderer reads of the file from here on is this attempt's.
    const std::uint64_t servedBefore = _renderer->bytesServed(path);
    const TvRenderer::Sent result = _renderer->playVideoAtURL(path);
    const std::uint64_t bytes = _renderer->bytesServed(path);

    std::vector<std::string> deletions;
    std::optional<JobEnd> ended;
    std::optional<std::chrono::milliseconds> retry;
    {
        std::lock_guard lock(_mutex);
        // Replaced by a new job, or ended, meanwhile.
        if (!_current || _current->path != path || _current->phase != Phase::Sending) return;
        Out& out = *_current;
        const auto now = _options.now();
        out.length = length;
        out.size = noSize ? 0 : static_cast<std::uint64_t>(size);
        if (result != TvRenderer::Sent::Unanswered) _lastAnswer = now;
        switch (result) {
        case TvRenderer::Sent::Ok:
            // The renderer has been given this movie: those before it are done with.
            deletions.swap(_done);
            out.refusals = 0;
            out.phase = Phase::Sent;
            out.answered = out.since = out.movedAt = now;
            out.servedBefore = servedBefore;
            out.served = out.servedIn(bytes);
            scheduleWatchdogLocked(_options.pollInterval);
            break;
        case TvRenderer::Sent::NoServer:
            ended = JobEnd::NoServer;
            break;
        case TvRenderer::Sent::NoRenderer:
            ended = JobEnd::NoRenderer;
            break;
        case TvRenderer::Sent::Unreachable:
            ended = JobEnd::Unreachable;
            break;
        case TvRenderer::Sent::Unanswered:
            // A TV restarting (perhaps at a new address) gets more tries
            // while it has not been silent for too long.
            if (silentTooLongLocked(now)) {
                ended = JobEnd::RendererGone;
            } else {
                out.phase = Phase::ToSend;
                retry = _options.retryInterval;
            }
            break;
        case TvRenderer::Sent::Refused:
            if (++out.refusals >= _options.refusalLimit) {
                ended = JobEnd::Refused;
            } else {
                out.phase = Phase::ToSend;
                retry = _options.pollInterval;
            }
            break;
        }
    }
    deleteFiles(deletions);
    if (ended) endJob(*ended);
    if (retry && _options.after) {
        std::weak_ptr<TvMovieQueue> weak = weak_from_this();
        _options.after(*retry, [weak] {
            if (auto queue = weak.lock())
                queue->run([weak] {
                    if (auto again = weak.lock()) again->handOver();
                });
        });
    }
}

void TvMovieQueue::scheduleWatchdogLocked(std::chrono::milliseconds delay) {
    if (!_options.after) return;
    const std::uint64_t generation = ++_watchdogGeneration;
    std::weak_ptr<TvMovieQueue> weak = weak_from_this();
    _options.after(delay, [weak, generation] {
        if (auto queue = weak.lock())
            queue->run([weak, generation] {
                if (auto again = weak.lock()) again->watchdog(generation);
            });
    });
}

void TvMovieQueue::startPlayingLocked(Out& out, Clock::time_point now) {
    out.phase = Phase::Playing;
    out.since = now;
    _stopIgnored = false;  // it takes the movies it is given
}

TvMovieQueue::Verdict TvMovieQueue::judgeLocked(Out& out, const TvRenderer::Status& status,
                                                const TvRenderer::Position& position, std::uint64_t bytes,
                                                Clock::time_point now) {
    using std::chrono::milliseconds;
    // A state we cannot read (a refusal, or a text AVTransport does not
    // define) leaves the decision to the events.
    const bool known = status.reply == TvRenderer::Reply::Answered && status.state != TvRenderer::kUnknown;
    const std::int32_t state = known ? status.state : out.event.value_or(TvRenderer::kUnknown);
    if (known) out.event.reset();  // an end told by a late event, or another movie's
    const bool ours = !position.otherMedium;
    // None of the file sent in this attempt: whatever the renderer shows is
    // not this movie (it may still be on the one before).
    const std::uint64_t served = out.servedIn(bytes);
    const bool fetched = served > 0;
    bool moved = served != out.served;
    out.served = served;
    const auto tolerance = std::min<milliseconds>(std::chrono::seconds(1), out.length / 10);
    bool forward = false, repeated = false;
    if (position.reply == TvRenderer::Reply::Answered && position.time && ours && fetched) {
        const milliseconds at = *position.time;
        if (out.position) {
            forward = at > *out.position;
            // Back towards the start after its end, reached, or reachable
            // since the look before: the renderer plays it again.
            const auto couldHaveReached =
                *out.position + std::chrono::duration_cast<milliseconds>(now - out.positionAt) + tolerance >=
                out.length;
            repeated = at + tolerance < *out.position && out.length.count() > 0 && (out.endReached || couldHaveReached);
            if (at != *out.position) moved = true;
        }
        out.position = at;
        out.positionAt = now;
    }
    if (moved) out.movedAt = now;
    if (out.phase == Phase::Sent && fetched && ours && (state == TvRenderer::kPlaying || forward))
        startPlayingLocked(out, now);
    if (out.phase == Phase::Sent && state == TvRenderer::kTransitioning) out.transitioned = true;
    if (known && state == TvRenderer::kPausedPlayback) out.since = now;  // its time starts anew
    if (out.phase == Phase::Playing && out.position && out.length.count() > 0 &&
        *out.position + tolerance >= out.length)
        out.endReached = true;

    const bool atRest = isOver(state) && ours;
    const bool stalled = now - out.movedAt >= _options.stallLimit;
    if (out.phase == Phase::Stopping) {
        if (!isUnderway(state) && state != TvRenderer::kUnknown)
            return out.played ? Verdict::Played : Verdict::NotPlayed;
        if (now - out.stopSent < _options.stopWait) return Verdict::Wait;
        if (state == TvRenderer::kPlaying) _stopIgnored = true;
        return out.played ? Verdict::Played : Verdict::NotPlayed;
    }
    if (atRest && known && status.error) return Verdict::NotPlayed;     // it could not play it, and says so
    if (atRest && out.phase == Phase::Playing) return Verdict::Played;  // its end, whether or not its event reached us
    // Read whole and at rest, its length after Play: a movie shorter than the poll.
    if (atRest && out.size > 0 && served >= out.size && !moved && out.length.count() > 0 &&
        now - out.answered >= out.length)
        return Verdict::Played;
    // At rest after nothing but a sign of life, or with nothing moving: it
    // could not play it.
    if (atRest && (out.transitioned || stalled)) return Verdict::NotPlayed;
    if (out.phase == Phase::Playing && repeated) {
        out.played = true;
        return Verdict::Stop;
    }
    // Still on the movie before, although told to Stop, or by its own word:
    // this one it has not taken.
    if (out.phase == Phase::Sent && !fetched && stalled && known && state == TvRenderer::kPlaying &&
        (_stopIgnored || position.otherMedium))
        return Verdict::NotTaken;
    const auto outFor = now - out.since;
    if (outFor > 2 * out.length + _options.margin || (outFor > out.length + _options.margin && stalled)) {
        // Stuck, or holding the series: the renderer is stopped first, since
        // many ignore a new URI while PLAYING. The movie counts as played
        // when its position had reached the end.
        out.played = out.phase == Phase::Playing && out.endReached;
        return Verdict::Stop;
    }
    return Verdict::Wait;
}

void TvMovieQueue::watchdog(std::uint64_t generation) {
    std::string path;
    const auto current = [&] {
        return generation == _watchdogGeneration && _jobActive && _current &&
               (path.empty() || _current->path == path) && _current->phase != Phase::ToSend &&
               _current->phase != Phase::Sending;
    };
    std::uint64_t events = 0;
    {
        std::lock_guard lock(_mutex);
        if (!current()) return;
        path = _current->path;
        events = _events;
    }
    const TvRenderer::Status status = _renderer->transportStatus();
    const TvRenderer::Position position =
        status.reply == TvRenderer::Reply::Unanswered ? TvRenderer::Position{} : _renderer->position(path);
    const std::uint64_t bytes = _renderer->bytesServed(path);

    std::optional<JobEnd> ended;
    bool sendNext = false;
    bool sendStop = false;
    {
        std::lock_guard lock(_mutex);
        if (!current()) return;
        Out& out = *_current;
        const auto now = _options.now();
        if (status.reply == TvRenderer::Reply::Unanswered) {
            // Judged by how long the renderer has been silent, not moved past.
            if (silentTooLongLocked(now))
                ended = JobEnd::RendererGone;
            else
                scheduleWatchdogLocked(_options.retryInterval);
        } else {
            _lastAnswer = now;
            Verdict verdict = judgeLocked(out, status, position, bytes, now);
            // A report that came while the renderer was asked (its PLAYING,
            // say, after it answered STOPPED) may be newer than the answer,
            // which then ends nothing: the renderer is asked again at once.
            // (A report that asks a question of its own has ended this one.)
            const bool overtaken = events != _events && verdict != Verdict::Wait;
            if (overtaken) verdict = Verdict::Wait;
            switch (verdict) {
            case Verdict::Wait:
                scheduleWatchdogLocked(overtaken ? std::chrono::milliseconds(0) : _options.pollInterval);
                break;
            case Verdict::Played:
                doneLocked(true, sendNext, ended);
                break;
            case Verdict::NotPlayed:
                std::cout << "WARNING: The TV did not play " << path << "; sending the next movie" << std::endl;
                doneLocked(false, sendNext, ended);
                break;
            case Verdict::Stop:
                out.phase = Phase::Stopping;
                out.stopSent = now;
                sendStop = true;
                std::cout << "WARNING: The TV is stuck on " << path << "; stopping it before the next movie"
                          << std::endl;
                break;
            case Verdict::NotTaken:
                std::cout << "WARNING: The TV kept the movie before and did not take " << path << std::endl;
                ++_notPlayed;
                ended = JobEnd::NotTaken;
                break;
            }
        }
    }
    if (sendStop) {
        // Unanswered, the watchdog's next questions judge the silence.
        const TvRenderer::Reply reply = _renderer->stop();
        std::lock_guard lock(_mutex);
        if (_jobActive && _current && _current->path == path && _current->phase == Phase::Stopping) {
            if (reply != TvRenderer::Reply::Unanswered) _lastAnswer = _options.now();
            // Unless its STOPPED, told while it answered, has asked already.
            if (_watchdogGeneration == generation)
                scheduleWatchdogLocked(std::min(_options.retryInterval, _options.pollInterval));
        }
    }
    if (ended) endJob(*ended);
    if (sendNext) handOver();
}

void TvMovieQueue::doneLocked(bool played, bool& sendNext, std::optional<JobEnd>& ended) {
    if (!played) ++_notPlayed;
    // Its file stays until the renderer has been given the next movie or the job ends.
    _done.push_back(_current->path);
    _current.reset();
    ++_watchdogGeneration;
    if (!_readyMovies.empty()) {
        if (!_handOverPending) {
            _handOverPending = true;
            sendNext = true;
        }
    } else if (_allReported) {
        ended = _notPlayed > 0 ? JobEnd::NotPlayed : JobEnd::Finished;
    }
}

void TvMovieQueue::tvStateChanged(std::int32_t state) {
    std::string path;
    {
        std::lock_guard lock(_mutex);
        if (!_jobActive || !_current || _current->phase == Phase::ToSend) return;
        _lastAnswer = _options.now();
        ++_events;
        // Before Play was answered: the change-over, or the movie before.
        if (_current->phase == Phase::Sending) return;
        path = _current->path;
    }
    // PLAYING counts once the renderer has read some of this movie.
    const std::uint64_t bytes = state == TvRenderer::kPlaying ? _renderer->bytesServed(path) : 0;
    std::optional<std::uint64_t> ask;
    {
        std::lock_guard lock(_mutex);
        if (!_jobActive || !_current || _current->path != path) return;
        Out& out = *_current;
        if (out.phase == Phase::ToSend || out.phase == Phase::Sending) return;  // a new attempt meanwhile
        const auto now = _options.now();
        if (state == TvRenderer::kPlaying) {
            if (out.phase == Phase::Stopping) return;
            out.event = state;
            if (out.phase == Phase::Sent) {
                if (out.servedIn(bytes) > 0)
                    startPlayingLocked(out, now);
                else
                    ask = ++_watchdogGeneration;  // its reading may not have been counted yet
            }
        } else if (state == TvRenderer::kTransitioning) {
            if (out.phase == Phase::Stopping) return;
            out.event = state;
            if (out.phase == Phase::Sent) out.transitioned = true;
        } else if (state == TvRenderer::kPausedPlayback) {
            out.event = state;
            out.since = now;
        } else if (isOver(state)) {
            // A hint: the event may be late and belong to the movie before;
            // the renderer is asked at once, and its answer decides.
            out.event = state;
            ask = ++_watchdogGeneration;
        }
    }
    // The report comes on the event-callback thread, which has not answered
    // the renderer's NOTIFY yet: the question (and the next hand-over) runs
    // elsewhere.
    if (ask) {
        std::weak_ptr<TvMovieQueue> weak = weak_from_this();
        run([weak, generation = *ask] {
            if (auto queue = weak.lock()) queue->watchdog(generation);
        });
    }
}

void TvMovieQueue::endJob(JobEnd end, std::optional<std::uint64_t> job) {
    std::vector<std::string> deletions;
    int notPlayed = 0, movies = 0;
    bool stopRenderer = false;
    {
        std::lock_guard lock(_mutex);
        if (!_jobActive || (job && *job != _job)) return;
        _jobActive = false;
        notPlayed = _notPlayed;
        movies = _moviesOut;
        deletions.swap(_done);
        for (auto& path : _readyMovies) deletions.push_back(std::move(path));
        _readyMovies.clear();
        // A cancelled job's movie is taken off the TV.
        stopRenderer = end == JobEnd::Cancelled && _current && _current->phase != Phase::ToSend;
        if (_current) deletions.push_back(_current->path);
        _current.reset();
        ++_watchdogGeneration;
    }
    if (stopRenderer) {
        // After a hand-over under way, and before its file goes.
        run([renderer = _renderer, deletions] {
            renderer->stop();
            deleteFiles(deletions);
        });
    } else {
        deleteFiles(deletions);
    }
    const std::string message = messageFor(end, notPlayed, movies);
    if (end == JobEnd::Finished)
        std::cout << "Played every movie of the series on TV" << std::endl;
    else if (end == JobEnd::Cancelled)
        std::cout << "Play on TV cancelled" << std::endl;
    else if (end == JobEnd::RunFailed)
        std::cout << "ERROR: Play on TV ended: a movie of the series could not be made" << std::endl;
    else
        std::cout << "ERROR: " << message << std::endl;
    if (_options.jobEnded) _options.jobEnded(end, message);
}

std::vector<std::string> TvMovieQueue::readyMovies() const {
    std::lock_guard lock(_mutex);
    return _readyMovies;
}

std::optional<std::string> TvMovieQueue::currentMovie() const {
    std::lock_guard lock(_mutex);
    if (!_current) return std::nullopt;
    return _current->path;
}

bool TvMovieQueue::isObservingState() const {
    std::lock_guard lock(_mutex);
    return _observation.has_value();
}

bool TvMovieQueue::isJobActive() const {
    std::lock_guard lock(_mutex);
    return _jobActive;
}
