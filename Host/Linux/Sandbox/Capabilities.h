// Giving up the process's capabilities for good before it is confined: a program that root starts
// must not keep root's powers over files and the system, which no Landlock right takes away.
#pragma once

#include <string>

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

// For a process of uid 0 (any of its user ids), in the mount namespace of its own it must have
// (ownMountNamespace): the system folders every application may read and execute (/usr, /etc, and
// /bin, /sbin and the /lib folders where they are folders rather than links) are mounted again,
// with all mounts beneath them, read-only and id-mapped so that root's files and group there
// belong to no id: it reads, lists and enters only what any other user may (not /etc/shadow nor
// the SSH host keys), and changes no mode, time or extended attribute there (EROFS). The device
// files every application may use (/dev/null, /dev/zero, /dev/full, /dev/random, /dev/urandom)
// become read-only mounts, which it still reads and writes, and the reviewed files of /proc that
// only root may read (the kernel's figures, the sysctls holding secrets) are covered with /dev/null. Needs CAP_SYS_ADMIN, CAP_SETUID and
// CAP_SETGID, so it comes before the capabilities go, and no other thread. Fails, so that the
// program is refused, where no mount namespace was made or the folders cannot be mounted so.
// Does nothing for other users.
Status makeSystemFoldersReadOnlyAsRoot(bool ownMountNamespace);

// Whether path lies in one of the folders makeSystemFoldersReadOnlyAsRoot mounts again, where a
// program of uid 0 finds root's files and group's belonging to no id.
bool rootsIdsUnmappedAt(const std::string& path);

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
