// The shared concurrent background queue and the completion group the executor waits on.
//
// Every submission gets a thread of its own: a piece of work that hangs must never stop later work
// from starting, so there is no fixed number of workers to run out of. The threads are detached and
// the queue keeps no state of its own, so a late piece still running when the process exits neither
// holds the exit up nor returns into anything that the exit has destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace nolt {

// Counts the pieces of work that belong to it and lets a thread wait until none is left.
class CompletionGroup {
public:
    void enter();
    void leave();
    // True when the group was empty before the deadline; false when the deadline came first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Waits without a limit.
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable empty_;
    int outstanding_ = 0;
};

namespace BackgroundQueue {

// Runs work on a new background thread as a member of group: the group is entered now and left when
// the work returns (or throws; the exception is swallowed, as nothing waits for it). The work never
// runs on the calling thread. False when no thread could be started: the work is not run and the
// group is left at once.
bool submit(std::function<void()> work, const std::shared_ptr<CompletionGroup>& group);

}  // namespace BackgroundQueue
}  // namespace nolt
