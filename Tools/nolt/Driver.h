// The entry point of nolt: "--leaks" re-execution, global options and command dispatch.
#pragma once

namespace nolt {

// Runs the whole program on the process arguments with the host already installed; returns the
// exit status.
int runDriver(int argc, char** argv);

}  // namespace nolt
