#include "Namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>


namespace veyla::sandbox {

namespace {

Status writeProcFile(const char* path, const std::string& text) {
    FileDescriptor fd(open(path, O_WRONLY | O_CLOEXEC));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return failure(Error::posix(errno, std::string("cannot write ") + path + " for the user namespace", path));
    return {};
}

// The user and group the process has outside, and nothing else, so that its files keep their owner.
Status mapOwnIds(uid_t uid, gid_t gid) {
    if (auto denied = writeProcFile("/proc/self/setgroups", "deny"); !denied) return denied;
    if (auto users = writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"); !users) return users;
    return writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

}  // namespace

std::vector<std::string> PrivateNamespaces::names() const {
    std::vector<std::string> made;
    if (user) made.emplace_back("user");
    if (mount) made.emplace_back("mount");
    if (ipc) made.emplace_back("ipc");
    return made;
}

Result<PrivateNamespaces> enterPrivateNamespaces() {
    PrivateNamespaces made;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        if (errno != EPERM) return made;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) return made;  // no unprivileged user namespaces here
        made.user = true;
        if (auto mapped = mapOwnIds(uid, gid); !mapped) return failure(mapped.error());
    }
    made.mount = made.ipc = true;
    // Nothing mounted here may reach the namespace the process came from. Where the kernel (or a
    // security module restricting user namespaces) refuses mounts, the namespaces stay as they are
    // and /dev/shm stays without a rule: the filter and Landlock hold as without them.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return made;
    struct stat st {};
    if (lstat(kSharedMemoryFolder, &st) != 0 || !S_ISDIR(st.st_mode)) return made;  // no /dev/shm to replace
    if (mount("tmpfs", kSharedMemoryFolder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0) return made;
    made.sharedMemory = FileDescriptor(open(kSharedMemoryFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.sharedMemory) return failure(Error::posix(errno, std::string("cannot open ") + kSharedMemoryFolder, kSharedMemoryFolder));
    return made;
}

}  // namespace veyla::sandbox
