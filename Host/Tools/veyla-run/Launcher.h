// veyla-run: confines a program that was not written for the sandbox. It verifies the bundle's
// signature, performs the runtime's entry for the bundle's identity in its own process, and then
// executes the verified main executable in that same process (same pid, so the process record holds).
#pragma once

namespace veyla::launcher {

// Exit statuses besides the program's own: the runtime's 77 (refused) and 71 (other failures), and
// 64 for bad usage.
inline constexpr int kExitUsage = 64;

// veyla-run [--] APP [ARGUMENTS...]. Returns only when the program was not executed: the status to
// exit with, its cause written on standard error ("veyla-run: ..."). With VEYLA_EXIT_AFTER_INIT in
// the environment the process ends with 0 once the sandbox is entered, and nothing is executed.
int runLauncher(int argc, char** argv);

}  // namespace veyla::launcher
