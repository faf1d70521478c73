// Forking under a supervisor: for a program that must keep a parent the shell knows.
#pragma once

#include "Foundation/Error.h"

namespace veyla::processes {

// Forks: returns in the child, which the kernel kills should its parent die; the parent, subreaper
// of what the child leaves, forwards the signals sent to it (the terminal's own reach the child in
// its process group), waits for the child, then kills and reaps whatever the child left, and ends
// as the child ended. Must be called before any thread or lock is taken.
Status forkUnderSupervisor();

}  // namespace veyla::processes
