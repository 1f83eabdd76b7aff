#pragma once
// The casting manager as the TV movie queue of the application needs it: hand
// a movie to the connected renderer, ask where it is, hear its state reports.
// Declared here, below the application, so that the casting layer implements
// it (DeviceManagerTvRenderer) without knowing the queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class TvRenderer {
public:
    // Playback state codes of the renderer.
    static constexpr std::int32_t kUnknown = -1;
    static constexpr std::int32_t kStopped = 0;
    static constexpr std::int32_t kPlaying = 1;
    static constexpr std::int32_t kTransitioning = 2;
    static constexpr std::int32_t kPausedPlayback = 3;
    static constexpr std::int32_t kNoMediaPresent = 4;

    // How a hand-over went.
    enum class Sent {
        Ok,
        NoServer,    // no HTTP server runs: the renderer could not fetch the movie
        NoRenderer,  // no renderer is connected
        Unanswered,  // the renderer did not answer
        Refused,     // the renderer answered with an error
    };

    virtual ~TvRenderer() = default;
    // The callback hears every state report with its code, on the reporting thread.
    virtual std::uint64_t observeState(std::function<void(std::int32_t)> changed) = 0;
    virtual void removeStateObserver(std::uint64_t token) = 0;
    // Sends a movie of the served directory to the connected renderer (blocking).
    virtual Sent playVideoAtURL(const std::string& moviePath) = 0;
    // Asks the renderer for its transport state (blocking); none when it
    // does not answer.
    virtual std::optional<std::int32_t> transportState() = 0;
};
