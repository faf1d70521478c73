// The host's one way of starting a program for someone else: what it refuses before starting, the
// errors of a start that fails in the child, what the child gets of its caller (from the spawn
// probe's record), and a waited program that goes with its caller.
#include "Linux/Processes/DetachedProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Foundation/Format.h"
#include "support/TestSupport.h"

namespace {

using veyla::processes::DetachedStart;
using veyla::processes::startDetached;
using veyla::processes::waitForExit;

TEST(DetachedProcess, WhatCannotBeStartedIsAnErrorThatSaysWhy) {
    struct Case {
        const char* name;
        DetachedStart start;
        std::string message;
    };
    const Case cases[] = {
        {"a program that is not there", {.commands = {{"/nonexistent/program"}}},
         "cannot start /nonexistent/program: cannot execute it: No such file or directory"},
        {"no program", {.commands = {}}, "cannot start a program: no program given: Invalid argument"},
        {"a standard stream handed down", {.commands = {{"/bin/true"}}, .descriptors = {1}},
         "cannot start /bin/true: a descriptor to hand down is not open: Bad file descriptor"},
        {"a descriptor that is not open", {.commands = {{"/bin/true"}}, .descriptors = {1000}},
         "cannot start /bin/true: a descriptor to hand down is not open: Bad file descriptor"},
        {"streams shared across a change of user",
         {.commands = {{"/bin/true"}}, .account = veyla::processes::Account{65534, 65534, {65534}, "", "/"},
          .shareStandardStreams = true},
         "cannot start /bin/true: standard streams are shared only with a program that keeps the caller's ids: "
         "Invalid argument"},
        // A name is looked up along the PATH of the program's environment, not the caller's.
        {"a name not on the program's PATH", {.commands = {{"sh", "-c", "exit 0"}}, .environment = {"PATH=/nonexistent"}},
         "cannot start sh: cannot execute it: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = startDetached(c.start);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().localizedDescription, c.message);
    }
    // And a program that runs gives its own exit status.
    auto started = startDetached({.commands = {{"/bin/sh", "-c", "exit 3"}}});
    ASSERT_TRUE(started.has_value()) << started.error().localizedDescription;
    auto status = waitForExit(*started);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
}

// The relay of a program's output: lines handed as they come, a long line cut, a last line without
// its newline kept, and what passes the bound told, not shown.
TEST(DetachedProcess, OutputIsRelayedInBoundedLines) {
    using veyla::processes::kRelayBytes;
    using veyla::processes::kRelayLineBytes;
    const std::string longLine(kRelayLineBytes + 10, 'x');
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        {"lines, the last without its newline", "one\n\ntwo", {"one", "", "two"}},
        // What is left of the long line is its 10 bytes and its newline.
        {"a line longer than the line bound", longLine + "\nnext\n", {longLine.substr(0, kRelayLineBytes), "next", "(11 more bytes of output not shown)"}},
    };
    // More than the bound in lines of 1,000: what fits, then the note.
    Case flood{"more than the bound", "", {}};
    const std::string thousand(999, 'y');
    for (int i = 0; i < 100; ++i) flood.output += thousand + "\n";
    const std::size_t fit = (kRelayBytes - 1) / 1000;
    for (std::size_t i = 0; i < fit; ++i) flood.lines.push_back(thousand);
    flood.lines.push_back(veyla::format("(%zu more bytes of output not shown)", 100000 - fit * 1000));
    cases.push_back(flood);
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / "output";
        testsupport::writeFile(file, c.output);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        auto started = startDetached({.commands = {{"/bin/cat", file}}, .outputDescriptor = ends[1]});
        close(ends[1]);
        ASSERT_TRUE(started.has_value()) << started.error().localizedDescription;
        std::vector<std::string> lines;
        veyla::processes::relayOutput(ends[0], *started, [&](std::string_view line) { lines.emplace_back(line); });
        close(ends[0]);
        auto status = waitForExit(*started);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(lines, c.lines);
    }
}

// The spawn probe's record: each key with its values, in order.
using Record = std::multimap<std::string, std::string>;
Record readRecord(const std::string& path) {
    Record record;
    std::istringstream lines(testsupport::readFile(path));
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        record.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return record;
}
std::vector<std::string> all(const Record& record, const std::string& key) {
    std::vector<std::string> values;
    for (auto [it, end] = record.equal_range(key); it != end; ++it) values.push_back(it->second);
    return values;
}
std::string one(const Record& record, const std::string& key) {
    auto found = record.find(key);
    return found == record.end() ? "(none)" : found->second;
}

// The limits of a process as the probe records them: "RESOURCE SOFT HARD", one a resource.
std::vector<std::string> limitLines(pid_t pid) {
    std::vector<std::string> lines;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit limit{};
        if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &limit) != 0) ADD_FAILURE() << strerror(errno);
        lines.push_back(std::to_string(resource) + " " + std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max));
    }
    return lines;
}

// Whether this process has the capability numbered bit: some machines' root lacks CAP_SYS_NICE or
// CAP_SYS_RESOURCE (a container's, say).
bool hasCapability(int bit) {
    std::istringstream status(testsupport::readFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> bit) & 1;
    return false;
}
constexpr int kCapSysNice = 23, kCapSysResource = 24;

// Whether the session keyring can be reached here at all (a container runtime's filter may refuse).
bool keyringsReachable() { return syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) >= 0; }

// The limits a program started by a caller with callerLines gets across a change of ids: those of
// process 1, but a hard limit that may not be raised stays the caller's (no more than it had).
std::vector<std::string> limitsAfterReset(const std::vector<std::string>& callerLines) {
    const std::vector<std::string> processOne = limitLines(1);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < processOne.size() && i < callerLines.size(); ++i) {
        std::istringstream one(processOne[i]), caller(callerLines[i]);
        unsigned long long resource = 0, soft = 0, hard = 0, callerSoft = 0, callerHard = 0;
        one >> resource >> soft >> hard;
        caller >> resource >> callerSoft >> callerHard;
        if (!hasCapability(kCapSysResource)) hard = std::min(hard, callerHard);
        soft = std::min(soft, hard);
        lines.push_back(std::to_string(resource) + " " + std::to_string(soft) + " " + std::to_string(hard));
    }
    return lines;
}

// Runs start from a caller made to hold all a program could inherit: a controlling terminal as its
// standard streams, a session keyring with a key "caller-secret" (where keyrings can be reached;
// else its keyring is "none"), a raised (as root with CAP_SYS_NICE) or lowered priority, the batch scheduler, the idle I/O class, every soft limit raised to its hard one and a
// file limit lowered, a blocked, an ignored and a handled signal, a descriptor left open across
// exec (9, handed down where the start names -1), and a working directory of its own. The caller
// waits for the program (or, not waited, for record) and reports what it had, in the probe's form:
// sid, keyring, terminal, nice, limit lines, and "planted" when a key of the probe reached it.
Record runFromLoadedCaller(DetachedStart start, const std::string& folder, const std::string& record) {
    const std::string report = folder + "/caller";
    pid_t caller = fork();
    if (caller == 0) {
        auto bail = [](int code) { _exit(code); };
        setsid();
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) bail(10);
        const std::string terminalName = ptsname(master);
        int terminal = open(terminalName.c_str(), O_RDWR);
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) bail(11);
        for (int fd = 0; fd <= 2; ++fd) dup2(terminal, fd);
        if (terminal > 2) close(terminal);
        long keyring = keyringsReachable() ? syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) : -1;
        if (keyringsReachable() &&
            (keyring < 0 || syscall(SYS_add_key, "user", "caller-secret", "root's", 6, KEY_SPEC_SESSION_KEYRING) < 0))
            bail(12);
        int nice = -10;
        if (setpriority(PRIO_PROCESS, 0, nice) != 0 && setpriority(PRIO_PROCESS, 0, nice = 3) != 0) bail(13);
        sched_param normal{};
        if (sched_setscheduler(0, SCHED_BATCH, &normal) != 0) bail(14);
        if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0) bail(15);
        for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
            auto which = static_cast<__rlimit_resource>(resource);
            rlimit limit{};
            getrlimit(which, &limit);
            if (resource == RLIMIT_NOFILE) {
                rlimit one{};
                prlimit(1, RLIMIT_NOFILE, nullptr, &one);
                limit.rlim_max = one.rlim_max == 100 ? 101 : 100;
            }
            limit.rlim_cur = limit.rlim_max;
            if (setrlimit(which, &limit) != 0) bail(16);
        }
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        struct sigaction ignore {}, handle {};
        ignore.sa_handler = SIG_IGN;
        handle.sa_handler = [](int) {};
        sigaction(SIGHUP, &ignore, nullptr);
        sigaction(SIGTERM, &handle, nullptr);
        int leaked = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (leaked < 0 || dup2(leaked, 9) != 9 || chdir(folder.c_str()) != 0) bail(17);
        for (int& fd : start.descriptors)
            if (fd == -1) fd = 9;
        bool ran = false;
        if (auto started = startDetached(start)) {
            if (start.waited) {
                auto status = waitForExit(*started);
                ran = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
            } else {
                // The probe plants its key before it renames its whole record into place.
                for (int i = 0; i < 400 && !ran; ++i) {
                    ran = access(record.c_str(), F_OK) == 0;
                    if (!ran) usleep(25000);
                }
            }
        }
        long planted = syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", "probe-planted", 0);
        std::ofstream out(report);
        out << "sid " << getsid(0) << "\n" << "keyring " << (keyring >= 0 ? std::to_string(keyring) : "none") << "\n"
            << "terminal " << terminalName << "\n"
            << "nice " << nice << "\n";
        for (const auto& line : limitLines(0)) out << "limit " << line << "\n";
        if (planted >= 0) out << "planted seen\n";
        out.close();
        _exit(ran ? 0 : 20);
    }
    int status = 0;
    for (int i = 0; i < 1200 && waitpid(caller, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (waitpid(caller, &status, WNOHANG) == 0) {
        kill(caller, SIGKILL);
        waitpid(caller, &status, 0);
        ADD_FAILURE() << "the caller did not end";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "caller status " << status;
    return readRecord(report);
}

// The child's contract, once: each case starts the probe from the loaded caller above and checks
// every line of its record against what that case promises.
TEST(DetachedProcess, TheProgramGetsNothingOfItsCallerButWhatItIsHanded) {
    const passwd* nobody = getpwnam("nobody");
    const bool root = geteuid() == 0 && nobody;
    testsupport::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    // The probe's folder is writable by the user it runs as: it records next to itself.
    const std::string bin = dir / "bin";
    std::filesystem::create_directory(bin);
    chmod(bin.c_str(), 0777);
    const std::string probe = bin + "/probe";
    std::filesystem::copy_file(SPAWN_PROBE_PATH, probe);
    chmod(probe.c_str(), 0755);
    const std::string record = probe + ".record";

    struct Case {
        const char* name;
        bool asNobody;  // else with the caller's ids
        bool share;
        bool waited;
        std::vector<std::vector<std::string>> commands;
    };
    const Case cases[] = {
        {"another user's program, waited", true, false, true, {{probe}}},
        // As the reveal starts its programs: the first that fails, the next found along the PATH
        // of the program's environment (not the caller's), nobody's child.
        {"another user's program, not waited, by name", true, false, false, {{"/nonexistent/program"}, {"probe"}}},
        {"the caller's own program with its streams", false, true, true, {{probe}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asNobody && !root) continue;  // needs root to change ids
        std::filesystem::remove(record);
        DetachedStart start{.commands = c.commands, .environment = {"PATH=" + bin}, .descriptors = {-1},
                            .waited = c.waited, .shareStandardStreams = c.share};
        if (c.asNobody) start.account = *veyla::processes::accountForUser(nobody->pw_uid, nobody->pw_gid);
        const Record caller = runFromLoadedCaller(start, dir.path(), record);
        ASSERT_TRUE(std::filesystem::exists(record));
        const Record got = readRecord(record);

        // A session of its own, without the caller's terminal as controlling terminal.
        EXPECT_EQ(one(got, "sid"), one(got, "pid"));
        EXPECT_NE(one(got, "sid"), one(caller, "sid"));
        EXPECT_EQ(one(got, "tty"), "none");
        EXPECT_EQ(one(got, "cwd"), "/");
        EXPECT_EQ(one(got, "SigBlk"), "0000000000000000");
        EXPECT_EQ(one(got, "SigIgn"), "0000000000000000");
        // Streams on /dev/null or the caller's; the handed folder at its number; nothing else.
        const std::string stream = c.share ? one(caller, "terminal") : "/dev/null";
        EXPECT_EQ(all(got, "fd"), (std::vector<std::string>{"0 " + stream, "1 " + stream, "2 " + stream, "9 " + dir.path()}));
        if (c.asNobody) {
            const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
            EXPECT_EQ(one(got, "uids"), uid + "," + uid + "," + uid);
            EXPECT_EQ(one(got, "gids"), gid + "," + gid + "," + gid);
            EXPECT_NE(one(got, "tiocsti"), "pushed");
            // What root held is reset: priority, scheduler, I/O class (none, or the one derived from
            // nice 0), the limits of process 1, and a keyring of its own that neither shows root's key
            // nor lets a key reach root's.
            // A positive nice value this root may not lower stays: it is no better than the default.
            const bool keptNice = std::stoi(one(caller, "nice")) > 0 && !hasCapability(kCapSysNice);
            EXPECT_EQ(one(got, "nice"), keptNice ? one(caller, "nice") : "0");
            EXPECT_EQ(one(got, "sched"), std::to_string(SCHED_OTHER));
            EXPECT_TRUE(one(got, "ioprio") == "0" || one(got, "ioprio") == std::to_string(IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4)))
                << one(got, "ioprio");
            EXPECT_EQ(all(got, "limit"), limitsAfterReset(all(caller, "limit")));
            if (one(caller, "keyring") != "none") {
                EXPECT_NE(one(got, "keyring"), one(caller, "keyring"));
                EXPECT_EQ(one(got, "keys").find("caller-secret"), std::string::npos) << one(got, "keys");
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(one(got, "planted")[0]))) << one(got, "planted");
                EXPECT_EQ(one(caller, "planted"), "(none)");
            } else {
                EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(one(got, "keyring")[0]))) << one(got, "keyring");
            }
        } else {
            // Its own ids: nothing to reset, the caller's priority, limits and keyring stay.
            const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
            EXPECT_EQ(one(got, "uids"), uid + "," + uid + "," + uid);
            EXPECT_EQ(one(got, "gids"), gid + "," + gid + "," + gid);
            EXPECT_EQ(one(got, "nice"), one(caller, "nice"));
            EXPECT_EQ(all(got, "limit"), all(caller, "limit"));
            if (one(caller, "keyring") != "none") {
                EXPECT_EQ(one(got, "keyring"), one(caller, "keyring"));
            }
        }
    }
}

// Leaving the caller's session keyring is part of the start: a join that fails fails the start,
// unless no keyring can be reached at all (a filter that refuses every keyring call, as container
// runtimes install), when the program has none of the caller's either.
TEST(DetachedProcess, AKeyringThatCannotBeLeftFailsTheStartUnlessNoneCanBeReached) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the account nobody";
    testsupport::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string bin = dir / "bin";
    std::filesystem::create_directory(bin);
    chmod(bin.c_str(), 0777);
    const std::string probe = bin + "/probe";
    std::filesystem::copy_file(SPAWN_PROBE_PATH, probe);
    chmod(probe.c_str(), 0755);
    struct Case {
        const char* name;
        bool joinOnly;  // refuse only KEYCTL_JOIN_SESSION_KEYRING, else every keyring call
        std::string outcome;
    };
    const Case cases[] = {
        {"every keyring call refused", false, "started"},
        {"only the join refused", true,
         "cannot start " + probe + ": cannot join a session keyring of its own: Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.joinOnly && !keyringsReachable()) continue;  // this machine refuses them all already
        const std::string report = dir / "outcome";
        std::filesystem::remove(report);
        std::filesystem::remove(probe + ".record");
        pid_t caller = fork();
        if (caller == 0) {
            scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
            if (c.joinOnly) {
                seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(keyctl), 1,
                                 SCMP_A0(SCMP_CMP_EQ, KEYCTL_JOIN_SESSION_KEYRING));
            } else {
                for (int call : {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key)})
                    seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0);
            }
            if (seccomp_load(filter) != 0) _exit(10);
            auto started = startDetached({.commands = {{probe}},
                                          .account = *veyla::processes::accountForUser(nobody->pw_uid, nobody->pw_gid)});
            std::string outcome = started ? "started" : started.error().localizedDescription;
            if (started) (void)waitForExit(*started);
            testsupport::writeFile(report, outcome);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(caller, &status, 0), caller);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(testsupport::readFile(report), c.outcome);
        if (c.outcome == "started") {
            // The program can reach no keyring: neither root's nor one of its own.
            EXPECT_EQ(one(readRecord(probe + ".record"), "keyring"), strerror(EPERM));
        }
    }
}

// In its own session, the program no longer gets the signals of the caller's terminal: it is ended
// when the caller dies instead, so that interrupting the caller ends it too.
TEST(DetachedProcess, AWaitedProgramEndsWithItsCaller) {
    testsupport::TempDir dir;
    const std::string pidFile = dir / "pid";
    pid_t caller = fork();
    if (caller == 0) {
        auto started = startDetached({.commands = {{"/bin/sh", "-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile +
                                                                          ".tmp " + pidFile + "; exec /bin/sleep 600"}}});
        if (started) (void)waitForExit(*started);
        _exit(0);
    }
    ASSERT_GT(caller, 0);
    pid_t program = 0;
    for (int i = 0; i < 200 && program == 0; ++i) {
        if (std::filesystem::exists(pidFile)) program = std::stoi(testsupport::readFile(pidFile));
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GT(program, 0);
    EXPECT_NE(getsid(program), getsid(0));
    kill(caller, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        // Gone, or a zombie that whoever adopted it has not reaped yet.
        std::ifstream file("/proc/" + std::to_string(program) + "/stat");
        std::string stat;
        std::getline(file, stat);
        ended = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ended) kill(program, SIGKILL);
    EXPECT_TRUE(ended) << "the program outlived its caller";
}

}  // namespace
