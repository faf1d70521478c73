// Namespaces of a confined application's own, where the kernel lets the process make them: an IPC
// namespace (no other process's System V objects or POSIX message queues), and a mount namespace
// whose /dev/shm is a new tmpfs (POSIX semaphores and shared memory without the user's shared
// folder). A process without the privilege makes them inside a user namespace of its own that maps
// only its own user and group. The seccomp filter holds without them.
#pragma once

#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"

namespace veyla::sandbox {

inline constexpr const char* kSharedMemoryFolder = "/dev/shm";

struct PrivateNamespaces {
    bool user = false;
    bool mount = false;
    bool ipc = false;
    FileDescriptor sharedMemory;  // the new /dev/shm (O_PATH), for its Landlock rule; invalid without one
    // "user", "mount", "ipc": those made.
    std::vector<std::string> names() const;
};

// Makes the namespaces for the calling process, which must have no thread but the main one. What
// the kernel refuses to make (no privilege, unprivileged user namespaces turned off, mounts refused
// inside them) is left out: no namespaces, or no /dev/shm of its own, is no error. An error is a
// user namespace made whose ids could not be mapped, from which the process must not go on.
Result<PrivateNamespaces> enterPrivateNamespaces();

}  // namespace veyla::sandbox
