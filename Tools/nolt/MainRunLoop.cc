/*
 * Blocks one thread on a condition variable until another sets a flag under the shared mutex.
 */
#include "MainRunLoop.h"

#include <condition_variable>
#include <mutex>

namespace nolt {

namespace {

std::mutex gMutex;
std::condition_variable gStopped;
bool gStopRequested = false;

}  // namespace

void runMainRunLoop() {
    std::unique_lock lock(gMutex);
    // The predicate also keeps spurious wakeups from returning.
    gStopped.wait(lock, [] { return gStopRequested; });
    gStopRequested = false;
}

void stopMainRunLoop() {
    {
        std::lock_guard lock(gMutex);
        gStopRequested = true;
    }
    gStopped.notify_all();
}

}  // namespace nolt
