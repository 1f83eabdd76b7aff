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
            _current = Out{_readyMovies.front()};
            _readyMovies.erase(_readyMovies.begin());
            ++_moviesOut;
        } else if (_current->phase != Phase::ToSend) {
            return;
        }
        _current->phase = Phase::Sent;
        _current->sending = true;
        _current->since = _options.now();
        path = _current->path;
    }
    std::cout << "Playing next movie clip " << path << " on TV" << std::endl;
    const auto length = _options.movieLength ? _options.movieLength(path) : std::chrono::milliseconds(0);
    std::error_code noSize;
    const auto size = std::filesystem::file_size(path, noSize);
    const TvRenderer::Sent result = _renderer->playVideoAtURL(path);
    const std::uint64_t bytes = _renderer->bytesServed(path);

    std::vector<std::string> deletions;
    std::optional<JobEnd> ended;
    std::optional<std::chrono::milliseconds> retry;
    {
        std::lock_guard lock(_mutex);
        if (!_current || _current->path != path) return;  // replaced by a new job meanwhile
        const auto now = _options.now();
        _current->sending = false;
        _current->length = length;
        _current->size = noSize ? 0 : static_cast<std::uint64_t>(size);
        if (result != TvRenderer::Sent::Unanswered) _lastAnswer = now;
        switch (result) {
        case TvRenderer::Sent::Ok:
            // The renderer has been given this movie: those before it are done with.
            deletions.swap(_done);
            _current->refusals = 0;
            _current->movedAt = now;
            _current->bytes = bytes;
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
                _current->phase = Phase::ToSend;
                retry = _options.retryInterval;
            }
            break;
        case TvRenderer::Sent::Refused:
            if (++_current->refusals >= _options.refusalLimit) {
                ended = JobEnd::Refused;
            } else {
                _current->phase = Phase::ToSend;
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

void TvMovieQueue::watchdog(std::uint64_t generation) {
    std::string path;
    {
        std::lock_guard lock(_mutex);
        if (generation != _watchdogGeneration || !_jobActive || !_current || _current->sending ||
            _current->phase == Phase::ToSend)
            return;
        path = _current->path;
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
        if (generation != _watchdogGeneration || !_jobActive || !_current || _current->path != path) return;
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
            // A state we cannot read (a refusal, or a text AVTransport does
            // not define) leaves the decision to the events.
            const bool known = status.reply == TvRenderer::Reply::Answered && status.state != TvRenderer::kUnknown;
            const bool ours = !position.otherMedium;
            bool moved = bytes != out.bytes;
            out.bytes = bytes;
            if (position.reply == TvRenderer::Reply::Answered && position.time && ours) {
                if (out.position && *position.time != *out.position) {
                    moved = true;
                    out.seenPlaying = true;  // a moving position is a movie playing
                }
                out.position = position.time;
            }
            if (moved) out.movedAt = now;
            if (known && isUnderway(status.state)) {
                out.seenPlaying = true;
                out.eventOver = false;  // an end told by a late event, or another movie's
            }
            if (out.seenPlaying && out.phase == Phase::Sent) {
                out.phase = Phase::Started;
                out.since = now;
            }
            if (known && status.state == TvRenderer::kPausedPlayback) out.since = now;  // its time starts anew
            const bool over = known ? isOver(status.state) && ours : out.eventOver;
            const bool stalled = now - out.movedAt >= _options.stallLimit;
            bool done = false, played = false;
            if (out.phase == Phase::Stopping) {
                done = (known ? !isUnderway(status.state) : out.eventOver) || now - out.stopSent >= _options.stopWait;
                played = out.played;
            } else if (over && out.seenPlaying) {
                done = played = true;  // its end, whether or not its event reached us
            } else if (over && out.size > 0 && out.bytes >= out.size && !moved) {
                // Read whole and at rest: a movie shorter than the poll.
                done = played = true;
            } else if (over && stalled) {
                done = true;  // never started, and nothing moves: it could not play it
                std::cout << "WARNING: The TV did not play " << path << "; sending the next movie" << std::endl;
            } else if (now - out.since > out.length + _options.margin && stalled) {
                // Overdue and nothing moves: stuck. The renderer is stopped
                // first, since many ignore a new URI while PLAYING. The movie
                // counts as played when its position had reached the end.
                const auto tolerance = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), out.length / 10);
                out.played = out.seenPlaying && out.position && out.length.count() > 0 &&
                             *out.position + tolerance >= out.length;
                out.phase = Phase::Stopping;
                out.stopSent = now;
                sendStop = true;
                std::cout << "WARNING: The TV is stuck on " << path << "; stopping it before the next movie"
                          << std::endl;
            }
            if (done)
                doneLocked(played, sendNext, ended);
            else if (!sendStop)
                scheduleWatchdogLocked(_options.pollInterval);
        }
    }
    if (sendStop) {
        // Unanswered, the watchdog's next questions judge the silence.
        const TvRenderer::Reply reply = _renderer->stop();
        std::lock_guard lock(_mutex);
        if (_jobActive && _current && _current->path == path && _current->phase == Phase::Stopping) {
            if (reply != TvRenderer::Reply::Unanswered) _lastAnswer = _options.now();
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
    std::optional<std::uint64_t> ask;
    {
        std::lock_guard lock(_mutex);
        if (!_jobActive || !_current || _current->phase == Phase::ToSend) return;
        Out& out = *_current;
        const auto now = _options.now();
        _lastAnswer = now;
        if (isUnderway(state)) {
            if (out.phase == Phase::Stopping) return;
            out.seenPlaying = true;
            out.eventOver = false;
            if (out.phase == Phase::Sent) {
                out.phase = Phase::Started;
                out.since = now;
            }
        } else if (state == TvRenderer::kPausedPlayback) {
            out.since = now;
        } else if (out.sending) {
            // Before Play was answered: the change-over, not the end; the
            // start told before it was the change-over's too, not the movie's.
            if (isOver(state) && out.phase == Phase::Started) {
                out.phase = Phase::Sent;
                out.seenPlaying = false;
            }
        } else if (isOver(state) && (out.phase == Phase::Started || out.phase == Phase::Stopping)) {
            // A hint: the event may be late and belong to the movie before;
            // the renderer is asked at once, and its answer decides.
            out.eventOver = true;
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

void TvMovieQueue::endJob(JobEnd end) {
    std::vector<std::string> deletions;
    int notPlayed = 0, movies = 0;
    {
        std::lock_guard lock(_mutex);
        if (!_jobActive) return;
        _jobActive = false;
        notPlayed = _notPlayed;
        movies = _moviesOut;
        deletions.swap(_done);
        for (auto& path : _readyMovies) deletions.push_back(std::move(path));
        _readyMovies.clear();
        if (_current) deletions.push_back(_current->path);
        _current.reset();
        ++_watchdogGeneration;
    }
    deleteFiles(deletions);
    const std::string message = messageFor(end, notPlayed, movies);
    if (end == JobEnd::Finished)
        std::cout << "Played every movie of the series on TV" << std::endl;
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
