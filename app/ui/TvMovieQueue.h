#pragma once
// The queue of TV movies of a Play on TV job: the engine reports each movie
// of the series as it is finished; the queue hands one at a time to the
// renderer, sends the next when the renderer reports that playback stopped,
// deletes the movies already played, and brings the browser back once the
// last movie has been reported.
//
// Reached from the media export's completion thread (a movie is finished)
// and from the event-callback thread (a state change). Plain C++.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the queue needs of the casting manager.
class TvRenderer {
public:
    // Playback state codes of the renderer.
    static constexpr std::int32_t kUnknown = -1;
    static constexpr std::int32_t kStopped = 0;
    static constexpr std::int32_t kPlaying = 1;
    static constexpr std::int32_t kTransitioning = 2;

    virtual ~TvRenderer() = default;
    virtual std::int32_t state() = 0;
    // The callback hears every state report, on the reporting thread.
    virtual std::uint64_t observeState(std::function<void()> changed) = 0;
    virtual void removeStateObserver(std::uint64_t token) = 0;
    // Sends a movie of the served directory to the connected renderer (blocking).
    virtual void playVideoAtURL(const std::string& moviePath) = 0;
};

class TvMovieQueue : public std::enable_shared_from_this<TvMovieQueue> {
public:
    using Executor = std::function<void(std::function<void()>)>;

    // lastMovieReported: whether the engine has counted every image of the
    // job; returnToBrowserTab is then called (on the reporting thread; it
    // hands over to the main thread itself). sendAfterStop runs the hand-over
    // that a STOPPED starts; none runs it on the reporting thread.
    static std::shared_ptr<TvMovieQueue> create(std::shared_ptr<TvRenderer> renderer,
                                                std::function<bool()> lastMovieReported,
                                                std::function<void()> returnToBrowserTab,
                                                Executor sendAfterStop = nullptr);

    // The engine's per-movie completion in TV mode.
    void tvClipCreated(const std::string& moviePath, bool success);
    // Deletes the movies played so far and sends the next ready one.
    void playNextMovieClip();
    // The body of the state observation.
    void tvStateChanged();

    std::vector<std::string> readyMovies() const;
    std::vector<std::string> plaidMovies() const;
    bool ignoreFirstStoppedTvState() const;
    bool isObservingState() const;

private:
    TvMovieQueue(std::shared_ptr<TvRenderer> renderer, std::function<bool()> lastMovieReported,
                 std::function<void()> returnToBrowserTab, Executor sendAfterStop);

    void observeStateLocked();  // with _mutex held
    void handOver(bool afterStop);

    const std::shared_ptr<TvRenderer> _renderer;
    const std::function<bool()> _lastMovieReported;
    const std::function<void()> _returnToBrowserTab;
    const Executor _sendAfterStop;

    // Serialises hand-overs to the renderer, so movies reach it in the order
    // they leave the queue even when both threads send at once. Taken before
    // _mutex; never held by a state observation while it waits for _mutex.
    std::mutex _sendMutex;
    // Guards the five fields below; every read-and-change of them is made
    // under it, and no call to the renderer is made with it held except the
    // (non-blocking) registration of the observation.
    mutable std::mutex _mutex;
    std::vector<std::string> _readyMovies;
    std::vector<std::string> _plaidMovies;
    bool _ignoreFirstStoppedTvState = true;
    std::optional<std::uint64_t> _observation;
    bool _stopHandoverPending = false;  // a STOPPED's hand-over is queued, not run yet
};
