// A process that supervises the one it forks: it stays as the parent the caller's shell knows,
// forwards the signals sent to it, and ends, after whatever its child left, as the child ended.
#include "Linux/Processes/Supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Foundation/FileDescriptor.h"
#include "Foundation/FileTree.h"

namespace veyla::processes {

namespace {

volatile sig_atomic_t supervisedChild = 0;

void forward(int signal) {
    if (supervisedChild > 0) kill(static_cast<pid_t>(supervisedChild), signal);
}

// The children of this process, from the parent field of each /proc/PID/stat.
std::vector<pid_t> childrenOfSelf() {
    std::vector<pid_t> children;
    auto processes = listFolder("/proc");
    if (!processes) return children;
    const pid_t self = getpid();
    for (const auto& entry : *processes) {
        char* end = nullptr;
        long pid = std::strtol(entry.name.c_str(), &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64], stat[512] = {};
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
        ssize_t n = fd ? read(fd.get(), stat, sizeof stat - 1) : -1;
        if (n <= 0) continue;
        const char* rest = std::strrchr(stat, ')');  // the command name may hold anything
        char state = 0;
        int parent = 0;
        if (rest && std::sscanf(rest + 1, " %c %d", &state, &parent) == 2 && parent == self) children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

[[noreturn]] void superviseAndExit(pid_t child) {
    supervisedChild = child;
    // The terminal's own signals reach the child in the same process group; the others are sent
    // to this process, which the shell knows, and go on to the child.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction relay {};
    relay.sa_handler = forward;
    sigemptyset(&relay.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT, SIGWINCH}) sigaction(sig, &relay, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    supervisedChild = 0;
    // What the application left behind became this process's children: none outlives it.
    for (;;) {
        auto left = childrenOfSelf();
        for (pid_t pid : left) kill(pid, SIGKILL);
        pid_t reaped = waitpid(-1, nullptr, left.empty() ? WNOHANG : 0);
        if (reaped < 0 && errno == ECHILD) break;
        if (reaped == 0) usleep(1000);  // one not listed yet, as it was reparented meanwhile
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        prctl(PR_SET_DUMPABLE, 0);
        kill(getpid(), WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

Status forkUnderSupervisor() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return failure(Error::posix(errno, "cannot become the subreaper of the application"));
    const pid_t parent = getpid();
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return failure(Error::posix(errno, "cannot start the application under its supervisor"));
    if (child > 0) superviseAndExit(child);
    // The application does not outlive its supervisor either.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    return {};
}

}  // namespace veyla::processes
