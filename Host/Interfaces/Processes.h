// What the tool requires of the host to start a program for a user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "Foundation/Error.h"

namespace veyla {

// The ids a program runs as: the account of uid, with its group and supplementary groups from the
// account database; gid alone when the database has no account for uid.
struct UserIds {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A program started detached from the caller, so that code chosen by another user gets nothing of
// the caller's: a session of its own (no controlling terminal), standard input, output and error on
// /dev/null, no descriptor but those handed down, every signal at its default and none blocked, the
// working directory "/"; run with other ids, also priority 0, the normal scheduler and I/O
// priority, the resource limits of process 1 and a session keyring of its own.
struct DetachedProgram {
    // The program (a path, or a name looked up along the PATH of environment), then its arguments.
    std::vector<std::string> command;
    // The program's whole environment.
    std::vector<std::string> environment;
    // Run with these ids (root cannot be regained); none: with the caller's.
    std::optional<UserIds> user;
    // Descriptors (3 and above) open in the program at the same numbers; the caller keeps its own.
    std::vector<int> descriptors;
    // Standard input, output and error shared with the caller instead of /dev/null: only for a
    // program that keeps the caller's ids (refused with other ones).
    bool shareStandardStreams = false;
    // When set (and the streams are not shared): the program's standard output and error go into a
    // pipe whose lines are handed here as they come, without their newlines (bounded: a flood is cut
    // and said to be), until the program has exited. The caller escapes what it shows.
    std::function<void(std::string_view line)> relayLine;
};

class ProcessService {
public:
    virtual ~ProcessService() = default;
    // Starts the program and waits for it; it is ended should the caller die first. The wait status
    // (as waitpid gives it), or why it could not be started.
    virtual Result<int> runDetached(const DetachedProgram& program) = 0;
};

}  // namespace veyla
