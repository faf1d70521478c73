// Giving up the process's capabilities for good before it is confined: a program that root starts
// must not keep root's powers over files and the system, which no Landlock right takes away.
#pragma once

#include "Foundation/Error.h"

namespace veyla::sandbox {

// Empties the bounding and ambient sets, locks the securebits (uid 0 gains no capability at exec,
// changing ids gives none back, none can be kept or raised into the ambient set) and empties the
// permitted, effective and inheritable sets. The process keeps its user ids: root still runs
// programs, as a user whose only privilege left is owning root's files. Without CAP_SETPCAP (an
// ordinary user's process) the bounding set and securebits cannot be changed and are left: such a
// process holds no capability, and no-new-privileges keeps any exec from granting one. Fails when a
// capability is still held afterwards.
Status dropCapabilities();

// For a process that runs as uid 0 (any of its user ids): a seccomp filter that makes every call
// setting a set-user-id or set-group-id bit fail with EPERM, descriptor forms included. Without
// capabilities uid 0 still owns root's files, and a descriptor Landlock lets it open for reading
// (/usr/bin/...) would let it make a system program set-user-id root for everyone. Changing an
// owner needs CAP_CHOWN (or gives a file to oneself), and the extended attributes that grant
// capabilities need CAP_SETFCAP, which it no longer has. Does nothing for other users.
// No-new-privileges must be set.
Status denySetIdBitsAsRoot();

// For a process of uid 0 (any of its user ids) in a mount namespace of its own (ownMountNamespace):
// the system folders every application may read and execute (/usr, /etc, and /bin, /sbin and the
// /lib folders where they are folders rather than links) become read-only mounts in that namespace,
// with all mounts beneath them, and so do the device files every application may use (/dev/null,
// /dev/zero, /dev/full, /dev/random, /dev/urandom), which it still reads and writes. Owning root's files then lets it change neither their modes nor
// their times nor their extended attributes there (EROFS). Needs CAP_SYS_ADMIN, so it comes before
// the capabilities go. Does nothing for other users, or without such a namespace.
Status makeSystemFoldersReadOnlyAsRoot(bool ownMountNamespace);

// What /proc/self/status and PR_GET_SECUREBITS show of the calling process: the four sets as the
// kernel prints them and the securebits, for reports and tests.
struct CapabilityState {
    unsigned long long effective = 0, permitted = 0, inheritable = 0, bounding = 0, ambient = 0;
    int securebits = 0;
};
Result<CapabilityState> capabilityState();

// The securebits dropCapabilities sets.
int lockedSecurebits();

}  // namespace veyla::sandbox
