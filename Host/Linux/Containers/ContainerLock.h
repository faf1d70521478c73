// The exclusive lock of a changeable container: flock on the container folder itself, held from
// opening to release. A second open for change in the same process is refused instead of waiting
// for itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/OpenFolder.h"

namespace veyla::containers {

class ContainerLock {
public:
    // Waits until the lock on the open container folder is ours. With acceptParentHolder, a lock
    // held by the parent process is taken as ours (the parent is waiting for this process). Fails with
    // a POSIX error carrying the path when the folder cannot be opened, or kAlreadyOpenStatus.
    static Result<std::unique_ptr<ContainerLock>> acquire(const OpenFolder& container, bool acceptParentHolder);
    ~ContainerLock();
    ContainerLock(const ContainerLock&) = delete;
    ContainerLock& operator=(const ContainerLock&) = delete;

    // True when the lock is the parent's, not taken by this process.
    bool heldByParent() const { return heldByParent_; }

private:
    ContainerLock(FileDescriptor fd, dev_t device, ino_t inode, bool heldByParent)
        : fd_(std::move(fd)), device_(device), inode_(inode), heldByParent_(heldByParent) {}
    FileDescriptor fd_;  // closing it drops the flock
    dev_t device_;
    ino_t inode_;
    bool heldByParent_;
};

// True when /proc/locks shows an exclusive flock on (device, inode) owned by process pid.
bool processHoldsFlock(pid_t pid, dev_t device, ino_t inode);

}  // namespace veyla::containers
