// A process that supervises the one it forks: it stays as the parent the caller's shell knows,
// forwards the signals sent to it, and ends, after whatever its child left, as the child ended.
#include "Linux/Processes/Supervisor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Linux/Processes/ProcessTable.h"

namespace veyla::processes {

namespace {

volatile sig_atomic_t supervisedChild = 0;

void forward(int signal) {
    if (supervisedChild > 0) kill(static_cast<pid_t>(supervisedChild), signal);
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
        auto left = childrenOf(getpid());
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
