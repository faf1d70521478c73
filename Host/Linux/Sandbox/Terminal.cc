/*
 * Detects a start on a terminal without job control and, only then, forks under a supervisor.
 */
#include "Terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include "Foundation/FileDescriptor.h"
#include "Linux/Processes/Supervisor.h"

namespace veyla::sandbox {

bool runsOnTerminalWithoutJobControl() {
    if (getpgrp() == getpid() || getsid(0) == getpid()) return false;
    // Opening /dev/tty fails without a controlling terminal, and O_NOCTTY keeps the probe from
    // acquiring one.
    FileDescriptor terminal(open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(terminal);
}

Status superviseOutsideJobControl() {
    if (!runsOnTerminalWithoutJobControl()) return {};
    return processes::forkUnderSupervisor();
}

}  // namespace veyla::sandbox
