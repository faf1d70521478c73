#include "MainRunLoop.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace nolt {

namespace {

struct RunLoopState {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> callbacks;
    bool stopped = false;
};

RunLoopState& state() {
    static RunLoopState s;
    return s;
}

}  // namespace

void runMainRunLoop() {
    RunLoopState& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.stopped || !s.callbacks.empty(); });
        if (s.stopped) break;
        auto callback = std::move(s.callbacks.front());
        s.callbacks.pop_front();
        lock.unlock();
        callback();
        lock.lock();
    }
    s.stopped = false;
    s.callbacks.clear();
}

void performOnMainRunLoop(std::function<void()> callback) {
    RunLoopState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.callbacks.push_back(std::move(callback));
    }
    s.wake.notify_one();
}

void stopMainRunLoop() {
    RunLoopState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.stopped = true;
    }
    s.wake.notify_all();
}

}  // namespace nolt
