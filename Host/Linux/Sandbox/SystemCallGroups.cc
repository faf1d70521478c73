/*
 * Keeps one fixed table that sorts system calls into named groups, each with the reason an
 * application may use it, and picks the groups that one application is given. The selection walks
 * the table in order and returns only names, so a caller finds the calls themselves by looking
 * each name up in the table again. Most of the table goes to every application; the rest depends
 * on a rule, on a property of the process or on the kind of build. Limits on arguments are not
 * expressed here: an entry says only that the call may be let through in some form.
 */
#include "SystemCallGroups.h"

#include <algorithm>

namespace veyla::sandbox {

// A group added here goes to every application unless allowedGroups also tests for its name, so a
// new entry widens every sandbox by default. Several reasons lean on another layer: path calls are
// listed because Landlock decides each access, and so fchmod and fchown are present while chmod
// and chown by path are left out. Check that the reason still holds before moving a call between
// groups.
const std::vector<SystemCallGroup>& systemCallGroups() {
    // Built on the first call, once even when several threads arrive together, and const
    // afterwards. The returned reference can therefore be kept and read without a lock.
    static const std::vector<SystemCallGroup> groups = {
        {"@default",
         "what a process does to itself alone: memory, threads and futexes, its own ids, clocks, limits, restartable sequences",
         {"exit", "exit_group", "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "msync", "mincore", "mlock", "mlock2", "munlock",
          "mlockall", "munlockall", "mseal", "remap_file_pages", "pkey_alloc", "pkey_free", "pkey_mprotect", "map_shadow_stack",
          "get_mempolicy", "set_mempolicy", "set_mempolicy_home_node", "mbind", "futex", "futex_waitv", "futex_wait", "futex_wake",
          "futex_requeue", "set_robust_list", "set_tid_address", "rseq", "membarrier", "arch_prctl", "set_thread_area",
          "get_thread_area", "prctl", "restart_syscall", "getpid", "gettid", "getppid", "getpgrp", "getpgid", "getsid", "getuid",
          "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups", "capget", "uname", "sysinfo", "getcpu", "getrandom",
          "time", "gettimeofday", "clock_gettime", "clock_getres", "clock_nanosleep", "nanosleep", "getrusage", "times", "umask",
          "getrlimit", "setrlimit", "personality"}},
        {"@credentials",
         "changing among the user and group ids the process already has; without capabilities it can reach no other",
         {"setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid", "setfsuid", "setfsgid", "setgroups", "capset"}},
        {"@signal",
         "signals and timers; Landlock's signal scope (ABI 6) keeps every signal inside the sandbox",
         {"rt_sigaction", "rt_sigprocmask", "rt_sigpending", "rt_sigsuspend", "rt_sigtimedwait", "rt_sigreturn", "rt_sigqueueinfo",
          "rt_tgsigqueueinfo", "sigaltstack", "kill", "tkill", "tgkill", "pause", "alarm", "setitimer", "getitimer", "timer_create",
          "timer_settime", "timer_gettime", "timer_getoverrun", "timer_delete"}},
        {"@basic-io",
         "reading, writing, moving between and closing descriptors it holds, which Landlock checked when they were opened",
         {"read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "preadv2", "pwritev2", "close", "close_range",
          "dup", "dup2", "dup3", "lseek", "pipe", "pipe2", "sendfile", "splice", "tee", "vmsplice", "copy_file_range", "ioctl", "fcntl",
          "flock", "fsync", "fdatasync", "sync_file_range", "syncfs", "sync", "readahead", "fadvise64", "fallocate", "ftruncate",
          "io_setup", "io_destroy", "io_submit", "io_cancel", "io_getevents", "io_pgetevents"}},
        {"@io-event",
         "waiting for descriptors and events of its own",
         {"poll", "ppoll", "select", "pselect6", "epoll_create", "epoll_create1", "epoll_ctl", "epoll_wait", "epoll_pwait",
          "epoll_pwait2", "eventfd", "eventfd2", "timerfd_create", "timerfd_settime", "timerfd_gettime", "signalfd", "signalfd4"}},
        {"@file-system",
         "opening, making, moving, removing and listing by path, where Landlock decides each access; reading metadata (stat, readlink, "
         "getxattr: see the limits); metadata written only through a descriptor Landlock let it open (fchmod, fchown, fsetxattr, "
         "utimensat without a path)",
         {"open", "openat", "openat2", "creat", "stat", "fstat", "lstat", "newfstatat", "statx", "access", "faccessat", "faccessat2",
          "getcwd", "chdir", "fchdir", "getdents", "getdents64", "mkdir", "mkdirat", "rmdir", "unlink", "unlinkat", "rename",
          "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "readlink", "readlinkat", "truncate", "mknod", "mknodat",
          "statfs", "fstatfs", "fchmod", "fchown", "fsetxattr", "fgetxattr", "flistxattr", "fremovexattr", "getxattr", "lgetxattr",
          "listxattr", "llistxattr", "utimensat", "memfd_create"}},
        {"@process",
         "starting, running and waiting for its own processes; no new namespaces (clone's namespace flags fail, clone3 and unshare "
         "are not allowed, and the C library falls back to clone); no new session (setsid fails), which would leave the "
         "terminal's job control",
         {"clone", "fork", "vfork", "execve", "execveat", "wait4", "waitid", "setpgid", "pidfd_open", "pidfd_send_signal"}},
        {"@scheduler",
         "priorities, limits, scheduling, affinity and I/O priority of the process itself only (a pid or who of 0)",
         {"prlimit64", "getpriority", "setpriority", "sched_yield", "sched_get_priority_max", "sched_get_priority_min",
          "sched_setscheduler", "sched_getscheduler", "sched_setparam", "sched_getparam", "sched_setattr", "sched_getattr",
          "sched_setaffinity", "sched_getaffinity", "sched_rr_get_interval", "ioprio_set", "ioprio_get"}},
        {"@network-io",
         "the sockets of the socket table and their use; Landlock decides TCP connect and bind",
         {"socket", "socketpair", "connect", "accept", "accept4", "bind", "getsockname", "getpeername", "sendto", "recvfrom", "sendmsg",
          "recvmsg", "sendmmsg", "recvmmsg", "shutdown", "setsockopt", "getsockopt"}},
        {"@network-server",
         "only with network.server: listen on a socket not yet bound binds a port of its own choosing, which Landlock does not see",
         {"listen"}},
        {"@sandbox",
         "narrowing its own confinement further",
         {"seccomp", "landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"}},
        {"@ipc",
         "only in an IPC namespace of its own, where no other application's or user's objects are: System V shared memory, "
         "semaphores and message queues, POSIX message queues",
         {"shmget", "shmat", "shmdt", "shmctl", "semget", "semop", "semtimedop", "semctl", "msgget", "msgsnd", "msgrcv", "msgctl",
          "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr"}},
        {"@sanitizer",
         "only in sanitizer builds: the leak checker stops the process's threads with ptrace (Landlock keeps tracing inside the "
         "sandbox)",
         {"ptrace"}},
    };
    return groups;
}

// Starts from the whole table and drops what the conditions withhold, keeping table order. With no
// bind rule, default conditions and an ordinary build, 10 of the 13 groups remain; a TCP bind rule
// makes it 11, with "@network-server" between "@network-io" and "@sandbox".
std::vector<std::string> allowedGroups(const SandboxRules& rules, const FilterConditions& conditions) {
    // One bind rule is enough, and an empty rule list gives false. Only listen hangs on this: bind
    // and accept sit in "@network-io" and are given either way.
    bool server = std::any_of(rules.network.begin(), rules.network.end(), [](const NetworkRule& rule) { return rule.access == NetworkAccess::kBindTCP; });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Settled when the program is compiled, so neither rules nor conditions can bring ptrace into
    // an ordinary build.
    constexpr bool sanitizer = true;
#else
    constexpr bool sanitizer = false;
#endif
    std::vector<std::string> names;
    for (const auto& group : systemCallGroups()) {
        // Copied into a std::string because == between the table's const char* and a literal would
        // compare addresses, not characters.
        std::string name = group.name;
        // The names here must match the table's exactly. A conditional group renamed only in the
        // table would no longer be caught by its test and would go to every application.
        if (name == "@network-server" && !server) continue;
        // In a shared IPC namespace these calls would reach objects of other programs, so the
        // group is withheld unless the caller states that the namespace is the process's own.
        if (name == "@ipc" && !conditions.ownIPCNamespace) continue;
        if (name == "@sanitizer" && !sanitizer) continue;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace veyla::sandbox
