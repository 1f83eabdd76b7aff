#include "app/TvMovieQueue.h"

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

std::string TvMovieQueue::messageFor(JobEnd end) {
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
        _unanswered = 0;
        stale.swap(_readyMovies);
        // A movie of the earlier job still out stays on the renderer until
        // the first hand-over of this job replaces it.
        if (_current) {
            _played.push_back(_current->path);
            _current.reset();
        }
        ++_watchdogGeneration;
        observeLocked();
    }
    deleteFiles(stale);
    return job;
}

void TvMovieQueue::tvClipCreated(const std::string& moviePath, bool success, std::uint64_t job) {
    if (!success) {
        std::cout << "ERROR: Slideshow generation failed at " << moviePath << std::endl;
        return;
    }
    std::cout << "Created a clip at " << moviePath << std::endl;
    const bool last = _options.lastMovieReported && _options.lastMovieReported();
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
    const TvRenderer::Sent result = _renderer->playVideoAtURL(path);

    std::vector<std::string> deletions;
    std::optional<JobEnd> ended;
    bool retry = false;
    {
        std::lock_guard lock(_mutex);
        if (!_current || _current->path != path) return;  // replaced by a new job meanwhile
        _current->sending = false;
        _current->length = length;
        switch (result) {
        case TvRenderer::Sent::Ok:
            // The renderer has been given this movie: those before it are done with.
            deletions.swap(_played);
            _current->refusals = 0;
            scheduleWatchdogLocked();
            break;
        case TvRenderer::Sent::NoServer:
            ended = JobEnd::NoServer;
            break;
        case TvRenderer::Sent::NoRenderer:
            ended = JobEnd::NoRenderer;
            break;
        case TvRenderer::Sent::Unanswered:
        case TvRenderer::Sent::Refused:
            // A TV restarting (perhaps at a new address) gets a few more tries.
            if (++_current->refusals >= _options.unansweredLimit) {
                ended = result == TvRenderer::Sent::Refused ? JobEnd::Refused : JobEnd::RendererGone;
            } else {
                _current->phase = Phase::ToSend;
                retry = true;
            }
            break;
        }
    }
    deleteFiles(deletions);
    if (ended) endJob(*ended);
    if (retry && _options.after) {
        std::weak_ptr<TvMovieQueue> weak = weak_from_this();
        _options.after(_options.pollInterval, [weak] {
            if (auto queue = weak.lock())
                queue->run([weak] {
                    if (auto again = weak.lock()) again->handOver();
                });
        });
    }
}

void TvMovieQueue::scheduleWatchdogLocked() {
    if (!_options.after) return;
    const std::uint64_t generation = ++_watchdogGeneration;
    std::weak_ptr<TvMovieQueue> weak = weak_from_this();
    _options.after(_options.pollInterval, [weak, generation] {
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
    const std::optional<std::int32_t> answer = _renderer->transportState();

    std::optional<JobEnd> ended;
    bool sendNext = false;
    {
        std::lock_guard lock(_mutex);
        if (generation != _watchdogGeneration || !_jobActive || !_current || _current->path != path) return;
        const auto now = _options.now();
        bool played = false;
        if (!answer) {
            if (++_unanswered >= _options.unansweredLimit) ended = JobEnd::RendererGone;
        } else {
            _unanswered = 0;
            if (isUnderway(*answer) && _current->phase == Phase::Sent) {
                _current->phase = Phase::Started;
                _current->since = now;
            } else if (isOver(*answer) && _current->phase == Phase::Started) {
                played = true;  // its STOPPED never reached us
            } else if (*answer == TvRenderer::kPausedPlayback) {
                _current->since = now;  // paused on the TV: its time starts anew
            }
        }
        // Overdue only by what an answer shows: a renderer that does not
        // answer is judged by the count above, not moved past.
        if (answer && !played && now - _current->since > _current->length + _options.margin) {
            std::cout << "WARNING: The TV did not report the end of " << path << "; sending the next movie"
                      << std::endl;
            played = true;
        }
        if (played)
            playedLocked(sendNext, ended);
        else if (!ended)
            scheduleWatchdogLocked();
    }
    if (ended) endJob(*ended);
    if (sendNext) handOver();
}

void TvMovieQueue::playedLocked(bool& sendNext, std::optional<JobEnd>& ended) {
    // Its file stays until the renderer has been given the next movie or the job ends.
    _played.push_back(_current->path);
    _current.reset();
    ++_watchdogGeneration;
    _unanswered = 0;
    if (!_readyMovies.empty()) {
        if (!_handOverPending) {
            _handOverPending = true;
            sendNext = true;
        }
    } else if (_allReported) {
        ended = JobEnd::Finished;
    }
}

void TvMovieQueue::tvStateChanged(std::int32_t state) {
    std::optional<JobEnd> ended;
    bool sendNext = false;
    {
        std::lock_guard lock(_mutex);
        if (!_jobActive || !_current || _current->phase == Phase::ToSend) return;
        if (isUnderway(state)) {
            if (_current->phase == Phase::Sent) {
                _current->phase = Phase::Started;
                _current->since = _options.now();
            }
        } else if (isOver(state)) {
            if (_current->phase == Phase::Started) {
                if (_current->sending)
                    _current->phase = Phase::Sent;  // before Play was answered: the change-over, not the end
                else
                    playedLocked(sendNext, ended);
            }
        } else if (state == TvRenderer::kPausedPlayback) {
            _current->since = _options.now();
        }
    }
    // The report comes on the event-callback thread, which has not answered
    // the renderer's NOTIFY yet: the next hand-over runs elsewhere.
    std::weak_ptr<TvMovieQueue> weak = weak_from_this();
    if (sendNext)
        run([weak] {
            if (auto queue = weak.lock()) queue->handOver();
        });
    if (ended)
        run([weak, end = *ended] {
            if (auto queue = weak.lock()) queue->endJob(end);
        });
}

void TvMovieQueue::endJob(JobEnd end) {
    std::vector<std::string> deletions;
    {
        std::lock_guard lock(_mutex);
        if (!_jobActive) return;
        _jobActive = false;
        deletions.swap(_played);
        for (auto& path : _readyMovies) deletions.push_back(std::move(path));
        _readyMovies.clear();
        if (_current) deletions.push_back(_current->path);
        _current.reset();
        ++_watchdogGeneration;
    }
    deleteFiles(deletions);
    if (end == JobEnd::Finished)
        std::cout << "Played every movie of the series on TV" << std::endl;
    else
        std::cout << "ERROR: " << messageFor(end) << std::endl;
    if (_options.jobEnded) _options.jobEnded(end, messageFor(end));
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
