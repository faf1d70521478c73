// Which processes run with Veyla, and where their containers are. The runtime records each process
// in "HOME/Library/Veyla/Running/PID.plist" with its start time (field 22 of /proc/PID/stat) and the
// boot identifier, so a record outlives its process harmlessly: a later process with the same pid has
// another start time and is not taken for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Error.h"

namespace veyla::sandbox {

struct ProcessStart {
    std::uint64_t startTime = 0;  // clock ticks after boot
    uid_t owner = 0;              // owner of /proc/PID (the effective user id)
};

// The start time of a running process; POSIX ESRCH when there is no such process.
Result<ProcessStart> processStartOf(pid_t pid);

// The kernel's identifier of this boot (/proc/sys/kernel/random/boot_id), "" when unreadable.
std::string bootIdentifier();

// "HOME/Library/Veyla/Running".
std::string registryFolder(const std::string& home);

// How the runtime left the process: confined with Landlock, or, on a kernel without it and with the
// administrator's leave, unconfined. Records of older runtimes say neither.
enum class Confinement { kUnknown, kLandlock, kUnconfined };

// A file by device and inode, as stat shows it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct ProcessRecord {
    std::string containerPath;
    Confinement confinement = Confinement::kUnknown;
    std::string bundlePath;                  // "BundlePath"; empty in records of older runtimes
    std::optional<FileIdentity> executable;  // the sealed copy the launcher executes ("ExecutableDevice", "ExecutableInode")
};

// Records pid (with its start time) as running with Veyla in containerPath, atomically, and drops
// the records of processes that have ended. The record also names the bundle and, for a process the
// launcher executes from a copy in memory, that copy: /proc/PID/exe then shows no bundle.
Status registerProcess(const std::string& home, pid_t pid, const std::string& containerPath,
                       Confinement confinement = Confinement::kUnknown, const std::string& bundlePath = {},
                       std::optional<FileIdentity> executable = std::nullopt);

// The record of pid. Looks in the caller's home, then in the account home of the process's owner.
// A process without a record of its own that executes the very copy an ancestor's record names (a
// fork of a launched program) has that ancestor's record. POSIX ESRCH: no such process (also when
// it ends while being looked at); ENOTSUP: no record for this very process.
Result<ProcessRecord> registeredProcess(pid_t pid);

// The container path of registeredProcess.
Result<std::string> registeredContainerPath(pid_t pid);

}  // namespace veyla::sandbox
