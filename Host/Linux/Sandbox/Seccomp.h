// The seccomp filter of a confined application: an allow list of reviewed system-call groups
// (SystemCallGroups.h), narrowed where a call is safe only with some arguments.
#pragma once

#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "SandboxProfile.h"
#include "SystemCallGroups.h"

namespace veyla::sandbox {

// Calls that were reviewed and refused with EPERM: metadata written by path, which Landlock does
// not check (chmod of a file the application may neither read nor write). Their descriptor forms
// stay allowed; utimensat is refused only with a path.
const std::vector<std::string>& metadataCallsByPath();

// Loads the filter into the calling thread (no-new-privileges must be set), for good: every call
// outside allowedGroups(rules, conditions) fails with ENOSYS, those of metadataCallsByPath with
// EPERM, listen with EACCES without a TCP bind rule, setsid with EPERM. Within the groups: ioctl
// TIOCSTI, TIOCLINUX, TIOCNOTTY, TIOCSCTTY, TIOCSPGRP and TIOCCONS fail with EPERM; prlimit64,
// setpriority, the sched_set* calls and ioprio_set with EPERM unless they name the caller (pid or
// who 0); clone with EPERM when it asks for a new namespace;
// socket(2) with EACCES for every kind that rules.sockets does not hold, socketpair(2) for all but
// stream and sequenced-packet pairs.
Status loadSeccompFilter(const SandboxRules& rules, const FilterConditions& conditions = {});

}  // namespace veyla::sandbox
