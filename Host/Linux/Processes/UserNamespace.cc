#include "Linux/Processes/UserNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veyla::processes {

namespace {

Status writeMap(pid_t child, const char* file, const std::string& text) {
    const std::string path = "/proc/" + std::to_string(child) + "/" + file;
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return failure(Error::posix(errno, "cannot write the " + std::string(file) + " of a user namespace", path));
    return {};
}

// What the child uses, all in the parent's frame: the child keeps no local of its own, which a
// sanitizer would place in memory the parent uses at the same time.
struct ChildEnds {
    int read, write;
    char byte;
};

// The child: its copy of the write end closed, it reads until the parent closes its own.
int waitForRelease(void* argument) {
    auto* ends = static_cast<ChildEnds*>(argument);
    syscall(SYS_close, ends->write);
    syscall(SYS_read, ends->read, &ends->byte, 1);
    syscall(SYS_exit, 0);
    return 0;
}

}  // namespace

Result<FileDescriptor> makeUserNamespace(const std::string& uidMap, const std::string& gidMap) {
    int release[2];
    if (pipe2(release, O_CLOEXEC) != 0) return failure(Error::posix(errno, "cannot make a user namespace"));
    FileDescriptor releaseIn(release[0]), releaseOut(release[1]);
    // Born in the namespace and sharing this process's memory (nothing is copied), the child only
    // waits for the parent to be done. Every signal is blocked across it, so no handler runs there
    // and its calls cannot be interrupted; it makes system calls only.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    alignas(16) char stack[16 * 1024];
    ChildEnds ends{release[0], release[1], 0};
    const pid_t child = clone(waitForRelease, stack + sizeof stack, CLONE_NEWUSER | CLONE_VM | SIGCHLD, &ends);
    const int cloneError = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) return failure(Error::posix(cloneError, "cannot make a user namespace"));
    Result<FileDescriptor> made = failure(Error::posix(EPERM, "cannot make a user namespace"));
    Status mapped = writeMap(child, "uid_map", uidMap);
    if (mapped) mapped = writeMap(child, "gid_map", gidMap);
    if (!mapped) {
        made = failure(mapped.error());
    } else {
        const std::string path = "/proc/" + std::to_string(child) + "/ns/user";
        FileDescriptor ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        made = ns ? Result<FileDescriptor>(std::move(ns)) : failure(Error::posix(errno, "cannot open " + path, path));
    }
    releaseOut.close();
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return made;
}

}  // namespace veyla::processes
