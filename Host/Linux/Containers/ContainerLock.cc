/*
 * Takes an exclusive flock on a container folder, backed by a process-wide table keyed by device
 * and inode. Acquiring enters the folder in the table first and then goes for the flock; a failed
 * flock takes the entry out again, and destruction closes the descriptor before erasing it. The
 * table's mutex is held only around table access, never while waiting for the flock, so a wait on
 * one container does not stall others.
 */
#include "ContainerLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <map>
#include <string>
#include <utility>

#include "Foundation/Format.h"
#include "Foundation/TextFile.h"
#include "LinuxContainers.h"

namespace veyla::containers {

namespace {
std::mutex gHeldMutex;
// Containers this process has open for change, with the pid that opened them: a child made by fork
// inherits the table but not the holding.
std::map<std::pair<dev_t, ino_t>, pid_t> gHeld;
}  // namespace

bool processHoldsFlock(pid_t pid, dev_t device, ino_t inode) {
    auto locks = readTextFile("/proc/locks", std::size_t{64} << 20);
    // An unreadable lock table counts as "not held", which sends acquire to the ordinary wait.
    if (!locks) return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters carry "->" and are not holders.
    for (std::string_view line : textLines(*locks)) {
        auto words = textWords(line);
        if (words.size() < 2 || words[1] == "->") continue;
        if (words[1] != "FLOCK" || words.size() < 6 || words[3] != "WRITE") continue;
        long holder = 0;
        auto [end, error] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), holder);
        if (error != std::errc{} || holder != pid) continue;
        unsigned major = 0, minor = 0;
        unsigned long long fileInode = 0;
        // Device numbers are hex and the inode decimal: "08:01:5678" gives major 8, minor 1, inode
        // 5678.
        if (std::sscanf(std::string(words[5]).c_str(), "%x:%x:%llu", &major, &minor, &fileInode) != 3) continue;
        if (major == ::major(device) && minor == ::minor(device) && fileInode == inode) return true;
    }
    return false;
}

Result<std::unique_ptr<ContainerLock>> ContainerLock::acquire(const OpenFolder& container, bool acceptParentHolder) {
    const std::string& containerPath = container.path();
    // A description of its own (not a dup), so that the lock goes exactly when this object does.
    FileDescriptor fd(openat(container.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return failure(Error::posix(errno, "cannot open container " + containerPath, containerPath));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return failure(Error::posix(errno, "cannot examine container " + containerPath, containerPath));
    {
        std::lock_guard guard(gHeldMutex);
        // An existing entry is left as it is, so its pid tells the cases apart: our own pid means
        // a second open here and is refused, another pid was inherited through fork and is
        // overwritten below.
        auto [it, added] = gHeld.try_emplace({st.st_dev, st.st_ino}, getpid());
        if (!added && it->second == getpid()) {
            Error e = Error::osStatus(kAlreadyOpenStatus,
                                      format("container %@ is already open for changes in this process", containerPath));
            e.userInfo[QuFilePathErrorKey] = Value(containerPath);
            return failure(e);
        }
        it->second = getpid();
    }
    // Callers save errno before this runs, since locking and erasing may change it.
    auto release = [&] {
        std::lock_guard guard(gHeldMutex);
        gHeld.erase({st.st_dev, st.st_ino});
    };
    bool byParent = false;
    // The first try does not block, because a parent that holds the lock while waiting for this
    // process would never let a blocking call return.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            int saved = errno;
            release();
            return failure(Error::posix(saved, "cannot lock container " + containerPath, containerPath));
        }
        if (acceptParentHolder && processHoldsFlock(getppid(), st.st_dev, st.st_ino)) {
            // The descriptor is kept but carries no flock; being a separate open description,
            // closing it later leaves the parent's lock in place.
            byParent = true;
        } else {
            while (flock(fd.get(), LOCK_EX) != 0) {
                if (errno == EINTR) continue;
                int saved = errno;
                release();
                return failure(Error::posix(saved, "cannot lock container " + containerPath, containerPath));
            }
        }
    }
    return std::unique_ptr<ContainerLock>(new ContainerLock(std::move(fd), st.st_dev, st.st_ino, byParent));
}

ContainerLock::~ContainerLock() {
    fd_ = FileDescriptor();  // drops the flock before the table says it is free
    std::lock_guard guard(gHeldMutex);
    gHeld.erase({device_, inode_});
}

}  // namespace veyla::containers
