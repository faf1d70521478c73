// Starting a program for another user, detached from the caller: the one way the host and the tool
// start code that someone else chose.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Interfaces/Processes.h"

namespace veyla::processes {

// An account as the child takes it on.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the account's own group included
    std::string name;           // empty when the database has no account for uid
    std::string home;
};

// The account of uid; with no entry in the database, uid with fallbackGid as its only group.
Result<Account> accountForUser(uid_t uid, gid_t fallbackGid);
// The account of that name, or an error when there is none.
Result<Account> accountNamed(const std::string& name);

// What to start. The child gets what DetachedProgram says (see Interfaces/Processes.h).
struct DetachedStart {
    // Each an argument list whose first word is the program: a path, or a name looked up along the
    // PATH of environment (the system's default path when it has none), never the caller's.
    // The first is started; when it does not exit with 0, the next, and so on; the last is executed
    // in place of the detached process.
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> environment;
    // None: the caller's ids. Given: before the change the child also gets priority 0, the normal
    // scheduler, the default I/O priority and the resource limits of process 1, and after it a
    // session keyring of its own, so nothing root holds passes to the user's program.
    std::optional<Account> account;
    std::vector<int> descriptors;
    // Waited: the caller's child, which it must wait for (waitForExit), killed if the caller dies
    // first (the kernel watches the calling thread: start it from a thread that outlives it). Not waited: nobody's child here (started through a middle process that leaves at once),
    // outliving the caller.
    bool waited = true;
    // Standard input, output and error stay the caller's instead of /dev/null; refused with an
    // account, since across a change of user the program gets nothing of the caller's.
    bool shareStandardStreams = false;
    // Standard output and error on this descriptor (the write end of a pipe the caller reads, 3 or
    // above) instead of /dev/null; standard input stays on /dev/null. -1: none.
    int outputDescriptor = -1;
};

// Starts it; the child's process id when waited, 0 otherwise. Fails with the errno of the step that
// failed in the child (priority, limits, ids, keyring, /dev/null, descriptors, exec of the first
// program) or of fork.
Result<pid_t> startDetached(const DetachedStart& start);

// Waits for child, retrying on EINTR: its wait status.
Result<int> waitForExit(pid_t child);

// At most this much of a program's output is relayed, in lines of at most kRelayLineBytes.
inline constexpr std::size_t kRelayBytes = 64 * 1024;
inline constexpr std::size_t kRelayLineBytes = 4096;

// Reads output (the read end of a started program's output pipe) until child has exited, handing
// each line, without its newline, to line: up to kRelayBytes in all, a longer line cut at
// kRelayLineBytes; what is left out is read all the same (the program never blocks on a full pipe)
// and told in one last line "(N more bytes of output not shown)". Reading stops once child has
// exited and what it wrote is read: a child of its own holding the pipe keeps nobody waiting.
// Does not reap child.
void relayOutput(int output, pid_t child, const std::function<void(std::string_view)>& line);

}  // namespace veyla::processes
