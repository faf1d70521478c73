// Starting a program for another user, detached from the caller: the one way the host and the tool
// start code that someone else chose.
#pragma once

#include <sys/types.h>

#include <optional>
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
    // Each an argument list whose first word is the program (absolute, or looked up along PATH).
    // The first is started; when it does not exit with 0, the next, and so on; the last is executed
    // in place of the detached process.
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> environment;
    std::optional<Account> account;  // none: the caller's ids
    std::vector<int> descriptors;
    // Waited: the caller's child, which it must wait for (waitForExit), killed if the caller dies
    // first (the kernel watches the calling thread: start it from a thread that outlives it). Not waited: nobody's child here (started through a middle process that leaves at once),
    // outliving the caller.
    bool waited = true;
};

// Starts it; the child's process id when waited, 0 otherwise. Fails with the errno of the step that
// failed in the child (ids, /dev/null, descriptors, exec of the first program) or of fork.
Result<pid_t> startDetached(const DetachedStart& start);

// Waits for child, retrying on EINTR: its wait status.
Result<int> waitForExit(pid_t child);

}  // namespace veyla::processes
