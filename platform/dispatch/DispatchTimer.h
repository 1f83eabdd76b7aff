#pragma once
// A repeating timer that queues its work on a dispatch queue every interval.
// cancel() stops it; after cancel() returns no further firing starts (one that
// already runs may finish). The destructor cancels.
#include <chrono>
#include <memory>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class DispatchTimer {
public:
    DispatchTimer(DispatchQueue& queue, std::chrono::milliseconds interval, DispatchQueue::Work work);
    ~DispatchTimer();  // NOLINT(bugprone-exception-escape): see its definition
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    void start();  // first firing one interval from now
    void cancel();
    bool isRunning() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace platform
