#include "Task.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Foundation/Format.h"

extern char** environ;

namespace nolt {

Task::~Task() {
    // A child nobody waited for is reaped if it has already ended; one still running is left alone.
    std::lock_guard lock(mutex_);
    if (launched_ && !reaped_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    }
}

TaskResult Task::launch() {
    std::lock_guard lock(mutex_);
    if (launched_) return std::unexpected(TaskFailure{QuInvalidArgumentException, "task already launched"});

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launchPath_.c_str()));
    if (arguments_)
        for (const std::string& argument : *arguments_) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standardOutput_ && standardOutput_->isOpen())
        posix_spawn_file_actions_adddup2(&actions, standardOutput_->fileDescriptor(), STDOUT_FILENO);
    if (standardError_ && standardError_->isOpen())
        posix_spawn_file_actions_adddup2(&actions, standardError_->fileDescriptor(), STDERR_FILENO);
    // The child gets its three standard streams and nothing else, even a descriptor that some other
    // thread opened without close-on-exec a moment before.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so the child and whatever it starts can be ended together; no
    // signal blocked by the launching thread is passed on, and SIGPIPE is back to its default.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int error = ::posix_spawn(&pid, launchPath_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return std::unexpected(TaskFailure{QuInvalidArgumentException,
                                           veyla::format("launch path not accessible (%s)", std::strerror(error))});
    pid_ = pid;
    launched_ = true;
    return {};
}

void Task::recordWaitStatus(int status) {
    if (WIFSIGNALED(status)) {
        terminationReason_ = TerminationReason::uncaughtSignal;
        terminationStatus_ = WTERMSIG(status);
    } else {
        terminationReason_ = TerminationReason::exit;
        terminationStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    }
    reaped_ = true;
}

TaskResult Task::waitUntilExit() {
    pid_t pid;
    {
        std::lock_guard lock(mutex_);
        if (!launched_) return std::unexpected(TaskFailure{QuInvalidArgumentException, "task not launched"});
        if (reaped_) return {};
        pid = pid_;
    }
    // Wait without reaping, so the id stays the child's while another thread may still signal it.
    siginfo_t info{};
    int waited;
    do {
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    int waitError = waited < 0 ? errno : 0;

    std::lock_guard lock(mutex_);
    if (reaped_) return {};
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid) {
        // Someone else reaped the child (SIGCHLD ignored, or a wait for any child): its end is lost.
        reaped_ = true;
        return std::unexpected(TaskFailure{QuInternalInconsistencyException,
                                           veyla::format("cannot wait for process %d (%s)", static_cast<int>(pid),
                                                         std::strerror(waitError ? waitError : errno))});
    }
    recordWaitStatus(status);
    return {};
}

bool Task::isRunning() const {
    std::lock_guard lock(mutex_);
    if (!launched_ || reaped_) return false;
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return false;
    return info.si_pid == 0;
}

void Task::terminate() {
    std::lock_guard lock(mutex_);
    if (launched_ && !reaped_) ::kill(pid_, SIGTERM);
}

bool Task::signalProcessGroup(int sig) {
    std::lock_guard lock(mutex_);
    if (!launched_) return false;
    return ::killpg(pid_, sig) == 0;
}

pid_t Task::processIdentifier() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

int Task::terminationStatus() const {
    std::lock_guard lock(mutex_);
    return terminationStatus_;
}

Task::TerminationReason Task::terminationReason() const {
    std::lock_guard lock(mutex_);
    return terminationReason_;
}

}  // namespace nolt
