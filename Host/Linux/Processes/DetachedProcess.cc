#include "DetachedProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

#include "Foundation/AccountDatabase.h"
#include "Foundation/FileDescriptor.h"
#include "Linux/LinuxHost.h"

namespace veyla::processes {

namespace {

// The steps of the child, reported with their errno through the status pipe when one fails.
enum Step : int {
    kStepNone,
    kStepFork,
    kStepIds,
    kStepRootKept,
    kStepNull,
    kStepDescriptors,
    kStepParentGone,
    kStepDirectory,
    kStepPriority,
    kStepLimits,
    kStepKeyring,
    kStepExecute,
};

const char* stepText(int step) {
    switch (step) {
    case kStepFork: return "cannot fork";
    case kStepIds: return "cannot take on the user's ids";
    case kStepRootKept: return "root could be regained";
    case kStepNull: return "cannot open /dev/null";
    case kStepDescriptors: return "cannot hand down its descriptors";
    case kStepParentGone: return "its parent ended";
    case kStepDirectory: return "cannot enter /";
    case kStepPriority: return "cannot reset its priority";
    case kStepLimits: return "cannot take on the resource limits of process 1";
    case kStepKeyring: return "cannot join a session keyring of its own";
    default: return "cannot execute it";
    }
}

std::vector<gid_t> groupsOf(const AccountEntry& entry) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(entry.name.c_str(), entry.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(entry.name.c_str(), entry.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    if (groups.empty()) groups.push_back(entry.gid);
    return groups;
}

Account accountOf(const AccountEntry& entry) {
    return Account{entry.uid, entry.gid, groupsOf(entry), entry.name, entry.home.empty() ? "/" : entry.home};
}

// Argument lists as execve takes them; made before fork, since the child may not allocate.
struct Argv {
    // The pointers refer to the strings held in words_. Moving an Argv keeps them valid, because
    // the vector hands over its storage, but a copy would still point into the original's words.
    explicit Argv(const std::vector<std::string>& words) : words_(words) {
        for (auto& w : words_) pointers_.push_back(w.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// The value of name in an environment ("NAME=value" entries), or nothing.
std::optional<std::string_view> environmentValue(const std::vector<std::string>& environment, std::string_view name) {
    for (const auto& entry : environment)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return std::string_view(entry).substr(name.size() + 1);
    return std::nullopt;
}

// The paths at which a program is tried, in order: the program itself when it holds a slash; else
// it in each folder of the PATH of the environment the program is given (the system's default path
// when that has none), never along the caller's PATH, which says nothing of what the program's
// user may run. Empty entries (the current folder) are skipped.
std::vector<std::string> pathsToTry(const std::string& program, const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos) return {program};
    std::string search;
    if (auto path = environmentValue(environment, "PATH")) {
        search = *path;
    } else {
        search.resize(confstr(_CS_PATH, nullptr, 0));
        if (!search.empty()) {
            confstr(_CS_PATH, search.data(), search.size());
            search.pop_back();  // the terminating NUL confstr counts
        }
    }
    std::vector<std::string> paths;
    for (std::size_t from = 0; from <= search.size();) {
        std::size_t colon = std::min(search.find(':', from), search.size());
        if (colon > from) paths.push_back(search.substr(from, colon - from) + "/" + program);
        from = colon + 1;
    }
    return paths;
}

// A program to execute: its argument list and where it is tried.
struct Command {
    Command(const std::vector<std::string>& words, const std::vector<std::string>& environment)
        : argv(words), paths(pathsToTry(words.front(), environment)) {}
    Argv argv;
    std::vector<std::string> paths;
};

// Executes command, trying its paths in turn as execvpe does; returns only when none could be
// executed, with errno saying why (EACCES when one was found but refused).
void execute(const Command& command, char* const* envp) {
    bool refused = false;
    for (const auto& path : command.paths) {
        execve(path.c_str(), command.argv.get(), envp);
        if (errno == EACCES) refused = true;
        else if (errno != ENOENT && errno != ENOTDIR) return;
    }
    errno = refused ? EACCES : ENOENT;
}

// What process 1 runs with, read before fork (only when the ids change).
using Limits = std::array<rlimit, RLIM_NLIMITS>;

Result<Limits> limitsOfProcessOne() {
    Limits limits{};
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource)
        if (prlimit(1, static_cast<__rlimit_resource>(resource), nullptr, &limits[static_cast<std::size_t>(resource)]) != 0)
            return failure(Error::posix(errno, "cannot read the resource limits of process 1"));
    return limits;
}

// Expects errno to be that of the failed step. The report is small enough for the pipe to take it
// in one piece, and _exit skips the exit handlers and stdio buffers inherited from the parent. A
// negative statusPipe means that nobody is listening.
[[noreturn]] void fail(int statusPipe, int step) {
    int report[2] = {step, errno};
    if (statusPipe >= 0) (void)!write(statusPipe, report, sizeof report);
    _exit(127);
}

// Closes every descriptor from 3 up but those in keep (sorted).
bool closeAllBut(const int* keep, std::size_t count) {
    // With keep {5, 8} this closes 3 to 4, 6 to 7 and everything from 9 up. An unsorted list would
    // let a later range close a descriptor that should stay.
    unsigned from = 3;
    for (std::size_t i = 0; i < count; ++i) {
        auto fd = static_cast<unsigned>(keep[i]);
        if (fd > from && close_range(from, fd - 1, 0) != 0) return false;
        from = fd + 1;
    }
    return close_range(from, ~0U, 0) == 0;
}

// Priority 0, the normal scheduler and the default I/O priority: what root may hold and no user may
// take must not pass to the user's program. Where the system refuses a reset (no CAP_SYS_NICE), the
// program keeps what is no better than the default (a positive nice value, the batch or idle
// policy), which is accepted.
bool resetPriority() {
    if (setpriority(PRIO_PROCESS, 0, 0) != 0) {
        if (errno != EACCES && errno != EPERM) return false;
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, 0);
        if (errno != 0 || nice < 0) return false;
    }
    sched_param normal{};
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0) {
        if (errno != EPERM) return false;
        int policy = sched_getscheduler(0);
        if (policy != SCHED_BATCH && policy != SCHED_IDLE) return false;
    }
    return syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)) == 0;
}

// The limits of process 1, what a login starts from before PAM sets its own. A hard limit the
// system will not raise (no CAP_SYS_RESOURCE) stays lower, which gives the program nothing more.
bool takeOnLimits(const Limits& limits) {
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit wanted = limits[static_cast<std::size_t>(resource)];
        auto which = static_cast<__rlimit_resource>(resource);
        if (setrlimit(which, &wanted) == 0) continue;
        if (errno != EPERM) return false;
        rlimit now{};
        if (getrlimit(which, &now) != 0) return false;
        wanted.rlim_max = std::min(wanted.rlim_max, now.rlim_max);
        wanted.rlim_cur = std::min(wanted.rlim_cur, wanted.rlim_max);
        if (setrlimit(which, &wanted) != 0) return false;
    }
    return true;
}

// A new anonymous session keyring, the user's own: the caller's (root's, with its keys) stays
// behind. Where the keyring calls are closed to this process altogether (no key support, or a
// filter that refuses them), the program can reach no keyring, so nothing is shared.
bool leaveCallersKeyring() {
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) return true;
    int why = errno;
    if ((why == ENOSYS || why == EPERM || why == EACCES) &&
        syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) < 0 && errno == why)
        return true;
    errno = why;
    return false;
}

// The detached process, in the child of fork: only async-signal-safe calls from here on. Every
// signal is blocked on entry (by the caller, before fork), so no handler of the caller runs here.
[[noreturn]] void becomeDetached(const DetachedStart& start, const std::vector<Command>& commands, const Argv& environment,
                                 const Limits* limits, int* keep, std::size_t keepCount, int statusPipe, pid_t parent) {
    // Handlers back to their defaults first, then nothing blocked, so a signal that arrives in
    // between meets a default action, never a handler of the caller's.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &standard, nullptr);  // KILL, STOP: refused, fine
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Out of the way of 0, 1 and 2, which get /dev/null below.
    if (statusPipe <= 2) {
        int moved = fcntl(statusPipe, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(-1, kStepDescriptors);
        statusPipe = moved;
    }
    if (!start.waited) {
        // The middle process leaves at once: the program is nobody's child here.
        pid_t worker = fork();
        // From here on the worker holds the status pipe; the middle process drops its copy by
        // leaving, so the parent's read depends on the worker alone.
        if (worker < 0) fail(statusPipe, kStepFork);
        if (worker > 0) _exit(0);
    }
    setsid();  // a session of its own: no controlling terminal, no signal from root's terminal

    int null = open("/dev/null", O_RDWR);
    if (null < 0) fail(statusPipe, kStepNull);
    for (int fd = 0; fd <= 2; ++fd) {
        // Shared streams stay the caller's; one the caller has closed gets /dev/null all the same.
        if (start.shareStandardStreams && fcntl(fd, F_SETFD, 0) == 0) continue;
        int to = fd > 0 && start.outputDescriptor >= 0 ? start.outputDescriptor : null;
        if (dup2(to, fd) < 0) fail(statusPipe, kStepNull);
    }
    if (null > 2) close(null);

    if (start.account) {
        const Account& account = *start.account;
        // Reset while root: afterwards the user could not lower them.
        if (!resetPriority()) fail(statusPipe, kStepPriority);
        if (limits && !takeOnLimits(*limits)) fail(statusPipe, kStepLimits);
        if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
            setuid(account.uid) != 0)
            fail(statusPipe, kStepIds);
        uid_t r = 0, e = 0, s = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) fail(statusPipe, kStepIds);
        if (r != account.uid || e != account.uid || s != account.uid || rg != account.gid || eg != account.gid ||
            sg != account.gid)
            fail(statusPipe, kStepIds);
        if (account.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
            errno = EPERM;
            fail(statusPipe, kStepRootKept);
        }
        // Joined as the user, so that the new keyring is the user's.
        if (!leaveCallersKeyring()) fail(statusPipe, kStepKeyring);
    }
    if (start.waited) {
        // Set after the ids change, which clears it; a parent gone before that is caught here.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(statusPipe, kStepParentGone);
        if (getppid() != parent) {
            errno = ESRCH;
            fail(statusPipe, kStepParentGone);
        }
    }
    if (chdir("/") != 0) fail(statusPipe, kStepDirectory);

    // The status pipe stays (close-on-exec) until the program runs.
    keep[keepCount] = statusPipe;
    // closeAllBut needs ascending order. The slot at keepCount is the spare one that startDetached
    // appended, so nothing is allocated here.
    std::sort(keep, keep + keepCount + 1);
    if (!closeAllBut(keep, keepCount + 1)) fail(statusPipe, kStepDescriptors);
    // Clears close-on-exec so that these descriptors reach the program. The flag belongs to this
    // process's own descriptor table, so the caller's descriptors keep theirs.
    for (int fd : start.descriptors)
        if (fcntl(fd, F_SETFD, 0) != 0) fail(statusPipe, kStepDescriptors);

    char* const* envp = environment.get();
    if (commands.size() > 1) {
        // The alternatives run one after the other; from here no failure is reported.
        close(statusPipe);
        statusPipe = -1;
        for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
            pid_t child = fork();
            if (child == 0) {
                execute(commands[i], envp);
                _exit(127);
            }
            int status = 0;
            if (child > 0) {
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) _exit(0);
            }
        }
    }
    execute(commands.back(), envp);
    fail(statusPipe, kStepExecute);
}

}  // namespace

Result<Account> accountForUser(uid_t uid, gid_t fallbackGid) {
    auto entry = accountEntryOfUser(uid);
    if (!entry) return failure(Error::posix(static_cast<int>(entry.error().code), "cannot look up the account of a user"));
    if (*entry) return accountOf(**entry);
    return Account{uid, fallbackGid, {fallbackGid}, "", "/"};
}

Result<Account> accountNamed(const std::string& name) {
    auto entry = accountEntryNamed(name);
    if (!entry) return failure(Error::posix(static_cast<int>(entry.error().code), "cannot look up the account " + name));
    if (!*entry) return failure(Error::posix(ENOENT, "no account named " + name));
    return accountOf(**entry);
}

Result<pid_t> startDetached(const DetachedStart& start) {
    const std::string program =
        start.commands.empty() || start.commands.front().empty() ? "a program" : start.commands.front().front();
    auto error = [&](int errnum, const char* what) { return failure(Error::posix(errnum, "cannot start " + program + ": " + what)); };
    for (const auto& command : start.commands)
        if (command.empty()) return error(EINVAL, "no program given");
    if (start.commands.empty()) return error(EINVAL, "no program given");
    for (int fd : start.descriptors)
        if (fd <= 2 || fcntl(fd, F_GETFD) < 0) return error(EBADF, "a descriptor to hand down is not open");
    if (start.account && start.shareStandardStreams)
        return error(EINVAL, "standard streams are shared only with a program that keeps the caller's ids");
    if (start.outputDescriptor >= 0 && (start.shareStandardStreams || start.outputDescriptor <= 2 ||
                                        fcntl(start.outputDescriptor, F_GETFD) < 0))
        return error(EBADF, "its output descriptor is not open, or a standard stream");

    // Everything the child needs is made before fork: the caller may have other threads.
    std::vector<Command> commands;
    for (const auto& command : start.commands) commands.emplace_back(command, start.environment);
    Argv environment(start.environment);
    std::optional<Limits> limits;
    if (start.account) {
        auto read = limitsOfProcessOne();
        if (!read) return error(static_cast<int>(read.error().code), "cannot read the resource limits of process 1");
        limits = *read;
    }
    std::vector<int> keep = start.descriptors;
    keep.push_back(-1);  // the status pipe's place
    const pid_t parent = getpid();

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return error(errno, "cannot make a pipe");
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    // Every signal blocked across fork: the child resets the handlers before it takes any.
    sigset_t all, callers;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &callers);
    pid_t child = fork();
    if (child == 0)
        becomeDetached(start, commands, environment, limits ? &*limits : nullptr, keep.data(), keep.size() - 1,
                       writer.get(), parent);
    int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    if (child < 0) return error(forkError, "cannot fork");
    writer = FileDescriptor();

    int report[2] = {kStepNone, 0};
    ssize_t got = 0;
    do {
        got = read(reader.get(), report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (!start.waited || got > 0) (void)waitForExit(child);  // the middle process, or a child that failed
    if (got < 0) return error(errno, "cannot read its start-up report");
    if (got > 0) return error(report[1], stepText(report[0]));
    return start.waited ? child : 0;
}

// The result is the raw wait status, to be taken apart with WIFEXITED and the like: an exit with 1
// arrives as 256 on Linux.
Result<int> waitForExit(pid_t child) {
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) return failure(Error::posix(errno, "cannot wait for a child process"));
    return status;
}

void relayOutput(int output, pid_t child, const std::function<void(std::string_view)>& line) {
    std::string pending;       // the line being read
    std::size_t relayed = 0;   // bytes handed on
    std::size_t left = 0;      // bytes read but not shown
    bool cutting = false;      // the rest of the current line is past kRelayLineBytes
    auto take = [&](std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n') {
                if (cutting) {
                    ++left;
                } else {
                    line(pending);
                    relayed += pending.size() + 1;
                }
                pending.clear();
                cutting = relayed >= kRelayBytes;
            } else if (cutting) {
                ++left;
            } else if (relayed + pending.size() + 1 >= kRelayBytes) {
                // The budget is spent: this line and everything after it are left out.
                left += pending.size() + 1;
                pending.clear();
                cutting = true;
            } else {
                pending.push_back(c);
                if (pending.size() == kRelayLineBytes) {
                    line(pending);
                    relayed += pending.size();
                    pending.clear();
                    cutting = true;  // the rest of this line is left out
                }
            }
        }
    };
    char buffer[8192];
    bool exited = false;
    // Once it has exited, what is in the pipe is read, and no more than a pipe's worth or two: a
    // child it left may go on writing.
    std::size_t afterExit = 256 * 1024;
    for (;;) {
        pollfd ready{output, POLLIN, 0};
        int n = poll(&ready, 1, exited ? 0 : 50);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n > 0) {
            ssize_t got = read(output, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // every writer is gone
            take(std::string_view(buffer, static_cast<std::size_t>(got)));
            if (exited && (afterExit -= std::min(afterExit, static_cast<std::size_t>(got))) == 0) break;
            continue;
        }
        if (exited) break;  // exited, and nothing more is waiting in the pipe
        // Exited (still to be reaped by the caller)? Then what it wrote is read, and no more.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            break;  // no child of ours (a waited start always is): nothing to wait for
        }
        exited = info.si_pid == child;
    }
    if (!pending.empty()) line(pending);  // a last line without its newline
    if (left > 0) {
        std::string note = "(";
        note.append(std::to_string(left)).append(" more bytes of output not shown)");
        line(note);
    }
}

namespace {

class LinuxProcessService : public ProcessService {
public:
    Result<int> runDetached(const DetachedProgram& program) override {
        DetachedStart start;
        start.commands.push_back(program.command);
        start.environment = program.environment;
        start.descriptors = program.descriptors;
        start.shareStandardStreams = program.shareStandardStreams;
        if (program.user && program.user->uid != geteuid()) {
            auto account = accountForUser(program.user->uid, program.user->gid);
            if (!account) return failure(account.error());
            start.account = std::move(*account);
        }
        FileDescriptor reader, writer;
        if (program.relayLine && !program.shareStandardStreams) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) return failure(Error::posix(errno, "cannot make a pipe for a program's output"));
            reader = FileDescriptor(ends[0]);
            writer = FileDescriptor(ends[1]);
            start.outputDescriptor = writer.get();
        }
        auto child = startDetached(start);
        writer = FileDescriptor();
        if (!child) return failure(child.error());
        if (reader) relayOutput(reader.get(), *child, program.relayLine);
        return waitForExit(*child);
    }
};

}  // namespace

}  // namespace veyla::processes

namespace veyla {
std::shared_ptr<ProcessService> makeLinuxProcessService() { return std::make_shared<processes::LinuxProcessService>(); }
}  // namespace veyla
