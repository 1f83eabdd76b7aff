#include "app/ui/TvMovieQueue.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

std::shared_ptr<TvMovieQueue> TvMovieQueue::create(std::shared_ptr<TvRenderer> renderer,
                                                   std::function<bool()> lastMovieReported,
                                                   std::function<void()> returnToBrowserTab,
                                                   Executor sendAfterStop) {
    return std::shared_ptr<TvMovieQueue>(new TvMovieQueue(std::move(renderer), std::move(lastMovieReported),
                                                          std::move(returnToBrowserTab), std::move(sendAfterStop)));
}

TvMovieQueue::TvMovieQueue(std::shared_ptr<TvRenderer> renderer, std::function<bool()> lastMovieReported,
                           std::function<void()> returnToBrowserTab, Executor sendAfterStop)
    : _renderer(std::move(renderer)),
      _lastMovieReported(std::move(lastMovieReported)),
      _returnToBrowserTab(std::move(returnToBrowserTab)),
      _sendAfterStop(std::move(sendAfterStop)) {}

void TvMovieQueue::tvClipCreated(const std::string& moviePath, bool success) {
    if (!success) {
        std::cout << "ERROR: Slideshow generation failed at " << moviePath << std::endl;
        return;
    }
    std::cout << "Created a clip at " << moviePath << std::endl;
    bool stopBeingHandled;
    {
        std::lock_guard lock(_mutex);
        _readyMovies.push_back(moviePath);
        // A hand-over started by a STOPPED and not run yet takes this movie;
        // a second one now would delete it as played the moment it is sent.
        stopBeingHandled = _stopHandoverPending;
    }
    // While the renderer plays or changes over, the movie waits for its STOPPED.
    std::int32_t state = _renderer->state();
    if (state != TvRenderer::kPlaying && state != TvRenderer::kTransitioning) {
        if (!stopBeingHandled) playNextMovieClip();
    } else {
        // A waiting movie needs an ear for the STOPPED that sends it: without
        // one (the renderer busy with something not sent from here) it would
        // wait for ever.
        std::lock_guard lock(_mutex);
        observeStateLocked();
    }
    if (_lastMovieReported && _lastMovieReported() && _returnToBrowserTab) _returnToBrowserTab();
}

void TvMovieQueue::playNextMovieClip() { handOver(false); }

void TvMovieQueue::handOver(bool afterStop) {
    std::lock_guard sending(_sendMutex);
    std::vector<std::string> played;
    std::optional<std::string> next;
    {
        std::lock_guard lock(_mutex);
        if (afterStop) _stopHandoverPending = false;
        played.swap(_plaidMovies);
        if (!_readyMovies.empty()) {
            next = _readyMovies.front();
            _readyMovies.erase(_readyMovies.begin());
            _plaidMovies.push_back(*next);
            // Registered before the movie is sent, so its STOPPED is not missed.
            observeStateLocked();
        }
    }
    for (const auto& path : played) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    if (!next) return;
    std::cout << "Playing next movie clip " << *next << " on TV" << std::endl;
    _renderer->playVideoAtURL(*next);
}

void TvMovieQueue::observeStateLocked() {
    if (_observation) return;  // one registration at a time
    std::weak_ptr<TvMovieQueue> weak = weak_from_this();
    _observation = _renderer->observeState([weak] {
        if (auto queue = weak.lock()) queue->tvStateChanged();
    });
}

void TvMovieQueue::tvStateChanged() {
    if (_renderer->state() != TvRenderer::kStopped) return;
    std::optional<std::uint64_t> observation;
    {
        std::lock_guard lock(_mutex);
        if (_ignoreFirstStoppedTvState) {
            // The renderer reports STOPPED as it takes up the first movie.
            _ignoreFirstStoppedTvState = false;
            return;
        }
        observation = std::exchange(_observation, std::nullopt);
        if (observation && _sendAfterStop) _stopHandoverPending = true;
    }
    // Two STOPPED reports in flight on two threads move the queue once.
    if (!observation) return;
    _renderer->removeStateObserver(*observation);
    // The STOPPED comes on the event-callback thread, which holds the renderer
    // service's observer lock and has not answered the renderer's NOTIFY yet;
    // sending the next movie from there would wait on SOAP requests to the
    // same renderer under that lock. The hand-over runs elsewhere.
    if (!_sendAfterStop) {
        playNextMovieClip();
        return;
    }
    std::weak_ptr<TvMovieQueue> weak = weak_from_this();
    _sendAfterStop([weak] {
        if (auto queue = weak.lock()) queue->handOver(true);
    });
}

std::vector<std::string> TvMovieQueue::readyMovies() const {
    std::lock_guard lock(_mutex);
    return _readyMovies;
}

std::vector<std::string> TvMovieQueue::plaidMovies() const {
    std::lock_guard lock(_mutex);
    return _plaidMovies;
}

bool TvMovieQueue::ignoreFirstStoppedTvState() const {
    std::lock_guard lock(_mutex);
    return _ignoreFirstStoppedTvState;
}

bool TvMovieQueue::isObservingState() const {
    std::lock_guard lock(_mutex);
    return _observation.has_value();
}
