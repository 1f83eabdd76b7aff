#pragma once
// A group of work items: wait for all of them, or be told when all are done.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

class DispatchGroup {
public:
    void enter();
    void leave();
    // enter(), run the work on the queue, leave().
    void async(DispatchQueue& queue, DispatchQueue::Work work);
    // Waits until the count is zero; false when the time-out passed first.
    bool wait(std::chrono::milliseconds timeout);
    void wait();
    // Queues the work on the queue once the count is zero (at once if it is).
    void notify(DispatchQueue& queue, DispatchQueue::Work work);

private:
    std::mutex _mutex;  // guards _count and _notifications
    std::condition_variable _zero;
    long _count = 0;
    std::vector<std::pair<DispatchQueue*, DispatchQueue::Work>> _notifications;
};

}  // namespace platform
