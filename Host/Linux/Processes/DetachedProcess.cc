/*
 * Starts a program in a session of its own, with /dev/null as its standard streams, default signal
 * handling, only the chosen descriptors and, if asked, another user's ids. startDetached prepares
 * the argument lists, forks and reads a close-on-exec status pipe: end of file means that the
 * start went through, a step with its errno that the child gave up. A waited child must be
 * collected with waitForExit, as runDetached does; otherwise a middle process is forked and reaped
 * here. Accounts are looked up before the fork, since such lookups may allocate.
 */
#include "DetachedProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "Foundation/FileDescriptor.h"
#include "Linux/LinuxHost.h"

namespace veyla::processes {

namespace {

// The steps of the child, reported with their errno through the status pipe when one fails.
enum Step : int {
    // The parent's initial report value; the child does not send it.
    kStepNone,
    kStepFork,
    kStepIds,
    kStepRootKept,
    kStepNull,
    kStepDescriptors,
    kStepParentGone,
    kStepDirectory,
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
    default: return "cannot execute it";
    }
}

std::vector<gid_t> groupsOf(const passwd& entry) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // On a short buffer getgrouplist returns -1 and puts the needed number in count: with 70
    // groups the first call fails, the list grows to 70 and the second call fills it. If that
    // fails too, only the account's own group remains.
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    if (groups.empty()) groups.push_back(entry.pw_gid);
    return groups;
}

// Name and home are copied into strings, so the Account outlives the lookup buffer that entry
// points into.
Account accountOf(const passwd& entry) {
    return Account{entry.pw_uid, entry.pw_gid, groupsOf(entry), entry.pw_name, entry.pw_dir ? entry.pw_dir : "/"};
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

// The detached process, in the child of fork: only async-signal-safe calls from here on.
[[noreturn]] void becomeDetached(const DetachedStart& start, const std::vector<Argv>& commands, const Argv& environment,
                                 int* keep, std::size_t keepCount, int statusPipe, pid_t parent) {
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

    // Blocked and ignored signals are both inherited through execve, so without this the program
    // could start deaf to signals that the caller had blocked or ignored.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &standard, nullptr);  // KILL, STOP: refused, fine

    // Opened without close-on-exec: if 0 was free, null is 0 itself, dup2 onto the same number
    // changes nothing, and the flag would close standard input at exec. For the same reason null
    // is closed below only when it lies above 2.
    int null = open("/dev/null", O_RDWR);
    if (null < 0) fail(statusPipe, kStepNull);
    for (int fd = 0; fd <= 2; ++fd)
        if (dup2(null, fd) < 0) fail(statusPipe, kStepNull);
    if (null > 2) close(null);

    if (start.account) {
        const Account& account = *start.account;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups or gid.
        if (setgroups(account.groups.size(), account.groups.data()) != 0 || setgid(account.gid) != 0 ||
            setuid(account.uid) != 0)
            fail(statusPipe, kStepIds);
        uid_t r = 0, e = 0, s = 0;
        gid_t rg = 0, eg = 0, sg = 0;
        if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) fail(statusPipe, kStepIds);
        // The saved ids count as well, since a process can switch back to a saved id later.
        if (r != account.uid || e != account.uid || s != account.uid || rg != account.gid || eg != account.gid ||
            sg != account.gid)
            fail(statusPipe, kStepIds);
        // Tries to become root again, which must fail. If it succeeds, errno holds nothing useful,
        // so EPERM is set for the report.
        if (account.uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
            errno = EPERM;
            fail(statusPipe, kStepRootKept);
        }
    }
    if (start.waited) {
        // Set after the ids change, which clears it; a parent gone before that is caught here.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(statusPipe, kStepParentGone);
        // When the parent has ended, the child has been handed to another process, and no death
        // signal would come any more.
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
    // With commands A, B and C, A and B each run in a child and C replaces this process. Closing
    // the pipe first gives the parent its end of file, so startDetached returns without waiting
    // for A.
    if (commands.size() > 1) {
        // The alternatives run one after the other; from here no failure is reported.
        close(statusPipe);
        statusPipe = -1;
        for (std::size_t i = 0; i + 1 < commands.size(); ++i) {
            pid_t child = fork();
            if (child == 0) {
                execvpe(commands[i].get()[0], commands[i].get(), envp);
                _exit(127);
            }
            int status = 0;
            if (child > 0) {
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
                // An exit with 0 ends the chain; another exit code, death by a signal or a failed
                // fork moves on to the next command.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) _exit(0);
            }
        }
    }
    execvpe(commands.back().get()[0], commands.back().get(), envp);
    // Reached only when execvpe returns, that is, when it failed. After a chain of alternatives
    // statusPipe is -1, and the exit code 127 is the only trace.
    fail(statusPipe, kStepExecute);
}

}  // namespace

Result<Account> accountForUser(uid_t uid, gid_t fallbackGid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int result = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (result == 0 && found) return accountOf(*found);
    // A missing entry can show as 0 with found null, or as ENOENT or ESRCH; these lead to the
    // fallback account. Other errors are passed on, so a broken lookup is not mistaken for an
    // unknown user.
    if (result != 0 && result != ENOENT && result != ESRCH) return failure(Error::posix(result, "cannot look up the account of a user"));
    return Account{uid, fallbackGid, {fallbackGid}, "", "/"};
}

Result<Account> accountNamed(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int result = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (result != 0) return failure(Error::posix(result, "cannot look up the account " + name));
    // Unlike accountForUser there is no fallback, because a name without an entry gives no uid to
    // use.
    if (!found) return failure(Error::posix(ENOENT, "no account named " + name));
    return accountOf(*found);
}

Result<pid_t> startDetached(const DetachedStart& start) {
    const std::string program =
        start.commands.empty() || start.commands.front().empty() ? "a program" : start.commands.front().front();
    auto error = [&](int errnum, const char* what) { return failure(Error::posix(errnum, "cannot start " + program + ": " + what)); };
    for (const auto& command : start.commands)
        if (command.empty()) return error(EINVAL, "no program given");
    if (start.commands.empty()) return error(EINVAL, "no program given");
    // 0, 1 and 2 are refused because the child points them at /dev/null; F_GETFD serves only to
    // test that the descriptor is open.
    for (int fd : start.descriptors)
        if (fd <= 2 || fcntl(fd, F_GETFD) < 0) return error(EBADF, "a descriptor to hand down is not open");

    // Everything the child needs is made before fork: the caller may have other threads.
    std::vector<Argv> commands;
    for (const auto& command : start.commands) commands.emplace_back(command);
    Argv environment(start.environment);
    std::vector<int> keep = start.descriptors;
    keep.push_back(-1);  // the status pipe's place
    const pid_t parent = getpid();

    int ends[2];
    // Close-on-exec on the write end turns a successful exec into end of file for the reader.
    if (pipe2(ends, O_CLOEXEC) != 0) return error(errno, "cannot make a pipe");
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    pid_t child = fork();
    if (child < 0) return error(errno, "cannot fork");
    if (child == 0) becomeDetached(start, commands, environment, keep.data(), keep.size() - 1, writer.get(), parent);
    // The parent gives up its own write end, since the read below sees end of file only when no
    // writer is left.
    writer = FileDescriptor();

    int report[2] = {kStepNone, 0};
    ssize_t got = 0;
    do {
        got = read(reader.get(), report, sizeof report);
    } while (got < 0 && errno == EINTR);
    // Reaping here leaves no zombie behind. A waited child that started well is left for the
    // caller to collect.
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

namespace {

class LinuxProcessService : public ProcessService {
public:
    Result<int> runDetached(const DetachedProgram& program) override {
        DetachedStart start;
        start.commands.push_back(program.command);
        start.environment = program.environment;
        start.descriptors = program.descriptors;
        // For the caller's own effective uid no account is set, so the ids stay as they are and no
        // privilege is needed to set groups. For another user, the gid given here matters only
        // when the database has no entry.
        if (program.user && program.user->uid != geteuid()) {
            auto account = accountForUser(program.user->uid, program.user->gid);
            if (!account) return failure(account.error());
            start.account = std::move(*account);
        }
        auto child = startDetached(start);
        if (!child) return failure(child.error());
        // start.waited keeps its default of true, so the value is a real child id; the call blocks
        // until the program ends.
        return waitForExit(*child);
    }
};

}  // namespace

}  // namespace veyla::processes

namespace veyla {
std::shared_ptr<ProcessService> makeLinuxProcessService() { return std::make_shared<processes::LinuxProcessService>(); }
}  // namespace veyla
