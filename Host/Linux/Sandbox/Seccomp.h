// The seccomp filter of a confined application: system calls it may not make at all, the terminal
// ioctls that push input into a terminal, and the sockets it may make.
#pragma once

#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "SandboxProfile.h"

namespace veyla::sandbox {

// System calls the filter denies with EPERM (ptrace is left out of sanitizer builds, whose leak
// checker needs it). io_uring is among them: its operations (sockets included) bypass the filter.
const std::vector<std::string>& deniedSystemCalls();

// Loads the filter into the calling thread (no-new-privileges must be set), for good: the calls of
// deniedSystemCalls, and ioctl TIOCSTI and TIOCLINUX fail with EPERM; socket(2) fails with EACCES
// for every kind that rules.sockets does not hold, socketpair(2) for all but stream and
// sequenced-packet pairs.
Status loadSeccompFilter(const SandboxRules& rules);

}  // namespace veyla::sandbox
