// The main thread's run loop: "diagnose" keeps the main thread in it while the work runs on a
// background worker, and the work stops it when it is done. Every other command runs on the main
// thread alone.
#pragma once

namespace nolt {

// Blocks the calling thread until stopMainRunLoop is called (from any thread; a stop that came
// first makes it return at once). The loop is then ready to run again.
void runMainRunLoop();
void stopMainRunLoop();

}  // namespace nolt
