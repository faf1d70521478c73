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

}  // namespace

Result<FileDescriptor> makeUserNamespace(const std::string& uidMap, const std::string& gidMap) {
    int release[2];
    if (pipe2(release, O_CLOEXEC) != 0) return failure(Error::posix(errno, "cannot make a user namespace"));
    FileDescriptor releaseIn(release[0]), releaseOut(release[1]);
    // Born in the namespace, as fork would make it: it only waits for the parent to be done.
    const pid_t child = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child < 0) return failure(Error::posix(errno, "cannot make a user namespace"));
    if (child == 0) {
        close(release[1]);
        char byte;
        while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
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
