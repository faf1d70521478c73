// The system calls a confined application may make, in named groups that were each reviewed: the
// seccomp filter allows these and nothing else (any other call fails with ENOSYS, so programs take
// their fallbacks). Some calls of a group are safe only with some arguments; the filter narrows
// those (see Seccomp.h).
#pragma once

#include <string>
#include <vector>

#include "SandboxProfile.h"

namespace veyla::sandbox {

struct SystemCallGroup {
    const char* name;                // "@file-system"
    const char* why;                 // why an application may make these calls
    std::vector<const char*> calls;  // by libseccomp's names; calls this architecture lacks are skipped
};

// Every group the runtime knows, those given only under a condition included.
const std::vector<SystemCallGroup>& systemCallGroups();

// What decides the groups of one application beyond its rules.
struct FilterConditions {
    bool ownIPCNamespace = false;  // the process has an IPC namespace of its own
};

// The names of the groups an application with these rules is given: all but "@network-server"
// (listen) without a TCP bind rule, "@ipc" (System V and POSIX message queues) without an IPC
// namespace of its own, and "@sanitizer" (ptrace, for the leak checker) outside sanitizer builds.
std::vector<std::string> allowedGroups(const SandboxRules& rules, const FilterConditions& conditions);

}  // namespace veyla::sandbox
