#pragma once
// The casting manager as the TV movie queue of the application needs it: hand
// a movie to the connected renderer, ask where it is, hear its state reports.
// Declared here, below the application, so that the casting layer implements
// it (DeviceManagerTvRenderer) without knowing the queue.
#include <chrono>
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
        // No address of this computer reaches the renderer (no route to it,
        // or only loopback): the renderer could not fetch the movie.
        Unreachable,
    };

    // How the renderer took a question: a refusal (a SOAP fault) is an
    // answer, so the renderer is there.
    enum class Reply { Answered, Refused, Unanswered };
    struct Status {
        Reply reply = Reply::Unanswered;
        std::int32_t state = kUnknown;  // when answered
        // Its CurrentTransportStatus is ERROR_OCCURRED (when answered).
        bool error = false;
    };
    struct Position {
        Reply reply = Reply::Unanswered;
        // How far into its track the renderer is, when it says.
        std::optional<std::chrono::milliseconds> time;
        // It holds a medium that is not the movie asked about.
        bool otherMedium = false;
    };

    virtual ~TvRenderer() = default;
    // The callback hears every state report with its code, on the reporting thread.
    virtual std::uint64_t observeState(std::function<void(std::int32_t)> changed) = 0;
    virtual void removeStateObserver(std::uint64_t token) = 0;
    // Sends a movie of the served directory to the connected renderer (blocking).
    virtual Sent playVideoAtURL(const std::string& moviePath) = 0;
    // Asks the renderer for its transport state (blocking).
    virtual Status transportStatus() = 0;
    // Asks the renderer where it is in the movie (blocking).
    virtual Position position(const std::string& moviePath) = 0;
    // Stops the renderer (blocking).
    virtual Reply stop() = 0;
    // The bytes of the movie the renderer has been sent so far.
    virtual std::uint64_t bytesServed(const std::string& moviePath) = 0;
};
