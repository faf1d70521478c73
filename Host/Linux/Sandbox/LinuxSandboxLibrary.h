// The sandbox library's two questions about a running process.
#pragma once

#include <sys/types.h>

#include "Foundation/Error.h"

namespace veyla::sandbox {

// 1 when the kernel confines pid, 0 when not. The runtime's record of the process decides first:
// confined with Landlock (and /proc/PID/status shows a seccomp filter) is 1, an unconfined run 0.
// Otherwise 1 for a seccomp mode other than 0 or a user namespace other than that of process 1.
// POSIX ESRCH when there is no such process.
Result<int> kernelConfinementOf(pid_t pid);

}  // namespace veyla::sandbox
