// The sandbox library's two questions about a running process.
#pragma once

#include <sys/types.h>

#include "Foundation/Error.h"

namespace veyla::sandbox {

// 1 when the kernel confines pid: a seccomp mode other than 0 in /proc/PID/status, or a user
// namespace other than that of process 1. 0 when not. POSIX ESRCH when there is no such process.
Result<int> kernelConfinementOf(pid_t pid);

}  // namespace veyla::sandbox
