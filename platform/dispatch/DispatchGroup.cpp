/*
 * Counts outstanding work under a mutex: enter raises the count and leave lowers it. When the
 * count reaches zero, every waiter wakes and each stored notification is queued on its queue.
 * async pairs enter and leave around one work item.
 */
#include "platform/dispatch/DispatchGroup.h"

#include "platform/core/Log.h"

namespace platform {

void DispatchGroup::enter() {
    std::lock_guard lock(_mutex);
    ++_count;
}

void DispatchGroup::leave() {
    std::vector<std::pair<DispatchQueue*, DispatchQueue::Work>> ready;
    {
        std::lock_guard lock(_mutex);
        if (_count == 0) {
            // An unbalanced leave would let waiters pass before the work is done.
            Log("DispatchGroup: leave() without a matching enter() ignored");
            return;
        }
        if (--_count > 0) return;
        ready.swap(_notifications);
        _zero.notify_all();
    }
    // These are queued after the mutex is released, so a notification may use the group again.
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void DispatchGroup::async(DispatchQueue& queue, DispatchQueue::Work work) {
    enter();
    queue.async([this, work = std::move(work)] {
        struct Leave {
            DispatchGroup* group;
            ~Leave() { group->leave(); }
        } leaveWhenDone{this};
        work();
    });
}

bool DispatchGroup::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _zero.wait_for(lock, timeout, [this] { return _count == 0; });
}

void DispatchGroup::wait() {
    std::unique_lock lock(_mutex);
    _zero.wait(lock, [this] { return _count == 0; });
}

void DispatchGroup::notify(DispatchQueue& queue, DispatchQueue::Work work) {
    {
        std::lock_guard lock(_mutex);
        // The count is checked under the same lock leave takes, so a notification is either stored
        // before the last leave swaps out the list or queued at once.
        if (_count > 0) {
            _notifications.emplace_back(&queue, std::move(work));
            return;
        }
    }
    queue.async(std::move(work));
}

}  // namespace platform
