#include "BackgroundQueue.h"

#include <exception>
#include <system_error>
#include <thread>

#include "Foundation/Log.h"

namespace nolt {

void CompletionGroup::enter() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void CompletionGroup::leave() {
    // Notify under the lock: the waiter may drop the last reference to the group as soon as it sees
    // the count reach zero, and the notification must not touch a destroyed condition variable.
    std::lock_guard lock(mutex_);
    if (--outstanding_ == 0) empty_.notify_all();
}

bool CompletionGroup::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return empty_.wait_until(lock, deadline, [this] { return outstanding_ == 0; });
}

void CompletionGroup::wait() {
    std::unique_lock lock(mutex_);
    empty_.wait(lock, [this] { return outstanding_ == 0; });
}

namespace BackgroundQueue {

bool submit(std::function<void()> work, const std::shared_ptr<CompletionGroup>& group) {
    group->enter();
    try {
        // The thread holds the group and the work: both outlive the caller's interest in them.
        std::thread([work = std::move(work), group]() mutable {
            try {
                work();
            } catch (const std::exception& e) {
                veyla::log("Background work ended with an exception: %@", e.what());
            }
            work = nullptr;  // what the work captured goes before the group reports it done
            group->leave();
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        veyla::log("Can't start a background thread: %@", e.what());
        group->leave();
        return false;
    }
}

}  // namespace BackgroundQueue
}  // namespace nolt
