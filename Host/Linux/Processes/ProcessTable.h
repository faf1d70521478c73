// What /proc says of the processes that run: the one reading of a process's parent.
#pragma once

#include <sys/types.h>

#include <vector>

namespace veyla::processes {

// The parent of the running process pid, from the field after the command name in /proc/PID/stat
// (which may hold anything, parentheses included); 0 when it is not running or cannot be read.
pid_t parentOf(pid_t pid);

// The running processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid);

}  // namespace veyla::processes
