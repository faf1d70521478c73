// The main thread's run loop: the main thread serves what other threads hand it until one of them
// stops the loop. Only "diagnose" uses it; every other command runs on the main thread alone.
#pragma once

#include <functional>

namespace nolt {

// Runs on the calling thread callbacks handed over by perform, in order, until stopMainRunLoop is
// called (from any thread, also before the loop starts: it then returns at once). Callbacks still
// waiting when it stops are dropped. One loop runs at a time; the next one starts unstopped.
void runMainRunLoop();
// Hands a callback to the running (or next) loop.
void performOnMainRunLoop(std::function<void()> callback);
void stopMainRunLoop();

}  // namespace nolt
