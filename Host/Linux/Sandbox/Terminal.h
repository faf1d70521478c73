// The terminal a confined application was started on. It stays in the terminal's session and
// under the shell's job control (the filter refuses setsid and the ioctls that leave or take the
// terminal), so what it leaves behind cannot read what the user types next. Started on a terminal
// without job control (by `sh -c`, a script), it shares the shell's foreground process group: then
// an unconfined parent stays, and ends every process the application left when the application ends.
#pragma once

#include "Foundation/Error.h"

namespace veyla::sandbox {

// True when the process has a controlling terminal and is not a job of its own (its process group
// is another's) nor a session leader, whose end hangs up the terminal for what it leaves.
bool runsOnTerminalWithoutJobControl();

// With runsOnTerminalWithoutJobControl, forks: returns in the child, which goes on to be the
// application; the parent forwards the signals sent to it, waits for the child, then kills and
// reaps whatever the child left (it is their subreaper), and ends as the child ended. Otherwise
// returns at once. Must be called before any thread or lock is taken.
Status superviseOutsideJobControl();

}  // namespace veyla::sandbox
