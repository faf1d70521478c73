// A small application for the confinement tests: it takes on its sandbox like any application, then
// tries each operation named by its arguments and prints one line for each, "OP ARG: ok" or
// "OP ARG: ERRNO-NAME", so one run can show a whole profile. Operations:
//   read:PATH list:PATH write:PATH mkdir:PATH rmdir:PATH unlink:PATH
//   connect:PORT bind:PORT (TCP on 127.0.0.1; bind:0 takes any port)
//   sh:SCRIPT (runs /bin/sh -c SCRIPT as a child; its line ends in "exit N")
//   tiocsti:TEXT (pushes TEXT into the terminal on standard input; tiocsti-wide: with bits above
//   the low 32 of the request set, which the kernel ignores) tioclinux: (TIOCLINUX on it)
//   terminal: (prints "terminal: ok tty T, own session S": T the tty number of /proc/self/stat,
//   S yes or no)
//   socket:KIND (unix-stream unix-dgram tcp tcp6 tcp-proto udp udp6 udp-proto udp-lite sctp raw
//   packet netlink-route netlink-uevent) socketpair:stream|dgram|seqpacket|raw
//   unix-connect:PATH (a stream socket to that path) udp-send:PORT (one datagram to 127.0.0.1)
//   udp-bind:PORT (a UDP socket bound to 127.0.0.1)
//   resolve:NAME (getaddrinfo with AI_ADDRCONFIG: "ok ADDRESS", or the resolver's error text)
//   wait (prints "waiting", then waits for the end of standard input)
//   Metadata by path: chmod:PATH fchmodat2:PATH (on an O_PATH descriptor) chown:PATH setxattr:PATH
//   utimens:PATH; through a descriptor opened for writing: fchmod:PATH fchown:PATH futimens:PATH
//   add-key: request-key:DESCRIPTION shm:KEY (attaches and writes) msg:KEY listen: (TCP, unbound)
//   Of process PID (0: itself): prlimit:PID setpriority:PID affinity:PID ioprio:PID scheduler:PID;
//   setpriority-user: (every process of its user)
//   inotify:PATH fanotify: unshare-user: clone-user: (a child in a new user namespace)
//   i386: x32: (getpid through the system-call table of another architecture; killed by the filter)
//   leave-reader:PATH (leaves a process behind that tries to leave the terminal's session and job
//   control, then reads standard input and writes what it got to PATH)
//   capabilities: ("ok effective E permitted P inheritable I bounding B ambient A, securebits
//   locked|S": the sets in hex as /proc/self/status shows them)
//   fchmod-setuid:PATH fchown-root:PATH (opens PATH for reading, then makes it mode 04755 / gives
//   it to root) fchmod-same:PATH (opens PATH for reading and sets the mode it has)
// SANDBOX_PROBE_SETTINGS names the runtime settings to use instead of the system's.
// SANDBOX_PROBE_THREAD_READS=PATH starts a thread before the sandbox is entered that, 200 ms later,
// prints "thread read: " and the first line of PATH.
// SANDBOX_PROBE_SWAP_BUNDLE: once the runtime has checked the probe's bundle and its ACL has
// admitted it, and before any rule is opened, the bundle is renamed to BUNDLE.checked and a link to "/" is put in
// its place (the race of a program that swaps its bundle while it is started).
// SANDBOX_PROBE_WITHOUT_LANDLOCK makes the Landlock system calls fail with ENOSYS, as on a kernel
// built without it, before the sandbox is entered.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netdb.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../RaceStore.h"
#include "Foundation/FileTree.h"
#include "Foundation/Log.h"
#include "Linux/LinuxHost.h"
#include "Linux/Sandbox/Capabilities.h"
#include "Linux/Sandbox/SandboxRuntime.h"

extern char** environ;

namespace {

void hideLandlock() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    for (const char* name : {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"})
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), seccomp_syscall_resolve_name(name), 0);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(filter) != 0) {
        std::perror("cannot hide Landlock");
        std::exit(90);
    }
    seccomp_release(filter);
}

// 0 for success, else the errno of the failure.
// 127.0.0.1 at the port written in text.
sockaddr_in loopback(const char* port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int attempt(const std::string& op, const std::string& arg, std::string& detail) {
    const char* path = arg.c_str();
    if (op == "read") {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        char c;
        int rc = read(fd, &c, 1) < 0 ? errno : 0;
        close(fd);
        return rc;
    }
    if (op == "list") {
        auto listing = veyla::listFolder(arg);
        return listing ? 0 : static_cast<int>(listing.error().code);
    }
    if (op == "write") {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        int rc = write(fd, "probe\n", 6) != 6 ? errno : 0;
        close(fd);
        return rc;
    }
    if (op == "mkdir") return mkdir(path, 0755) == 0 ? 0 : errno;
    if (op == "rmdir") return rmdir(path) == 0 ? 0 : errno;
    if (op == "unlink") return unlink(path) == 0 ? 0 : errno;
    if (op == "connect" || op == "bind") {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        sockaddr_in address = loopback(path);
        int rc = (op == "connect" ? connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                                  : bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) == 0
                     ? 0
                     : errno;
        close(fd);
        return rc;
    }
    if (op == "tiocsti" || op == "tiocsti-wide") {
        unsigned long request = TIOCSTI;
        if (op == "tiocsti-wide") request |= 1ul << 32;
        for (char c : arg)
            if (syscall(SYS_ioctl, STDIN_FILENO, request, &c) != 0) return errno;
        return 0;
    }
    if (op == "tioclinux") {
        char subcode = 2;  // TIOCL_SETSEL
        return ioctl(STDIN_FILENO, TIOCLINUX, &subcode) == 0 ? 0 : errno;
    }
    if (op == "terminal") {
        char stat[1024] = {};
        int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
        if (fd >= 0) close(fd);
        if (n <= 0) return EIO;
        // Fields after the command name: state ppid pgrp session tty_nr.
        const char* rest = std::strrchr(stat, ')');
        char state = 0;
        int ppid = 0, group = 0, session = 0, tty = 0;
        if (!rest || std::sscanf(rest + 1, " %c %d %d %d %d", &state, &ppid, &group, &session, &tty) != 5) return EIO;
        detail = std::string(" tty ") + std::to_string(tty) + ", own session " + (session == getpid() ? "yes" : "no");
        return 0;
    }
    if (op == "socket") {
        struct Kind {
            const char* name;
            int domain, type, protocol;
        };
        const Kind kinds[] = {
            {"unix-stream", AF_UNIX, SOCK_STREAM, 0},     {"unix-dgram", AF_UNIX, SOCK_DGRAM, 0},
            {"tcp", AF_INET, SOCK_STREAM, 0},             {"tcp6", AF_INET6, SOCK_STREAM, 0},
            {"tcp-proto", AF_INET, SOCK_STREAM, IPPROTO_TCP}, {"udp", AF_INET, SOCK_DGRAM, 0},
            {"udp6", AF_INET6, SOCK_DGRAM, 0},            {"udp-proto", AF_INET, SOCK_DGRAM, IPPROTO_UDP},
            {"udp-lite", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE}, {"sctp", AF_INET, SOCK_STREAM, IPPROTO_SCTP},
            {"raw", AF_INET, SOCK_RAW, IPPROTO_ICMP},     {"packet", AF_PACKET, SOCK_RAW, 0},
            {"netlink-route", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE}, {"netlink-uevent", AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT},
        };
        for (const auto& kind : kinds) {
            if (arg != kind.name) continue;
            int fd = socket(kind.domain, kind.type | SOCK_CLOEXEC, kind.protocol);
            if (fd < 0) return errno;
            close(fd);
            return 0;
        }
        return EINVAL;
    }
    if (op == "socketpair") {
        int type = arg == "stream" ? SOCK_STREAM : arg == "dgram" ? SOCK_DGRAM : arg == "seqpacket" ? SOCK_SEQPACKET : SOCK_RAW;
        int pair[2];
        if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return errno;
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    if (op == "unix-connect") {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);  // a full backlog does not block
        if (fd < 0) return errno;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "udp-send") {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        sockaddr_in address = loopback(path);
        int rc = sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 5 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "udp-bind") {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        sockaddr_in address = loopback(path);
        int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "resolve") {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(path, nullptr, &hints, &found);
        if (rc != 0) {
            detail = gai_strerror(rc);
            return -1;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
        freeaddrinfo(found);
        detail = std::string(" ") + text;
        return 0;
    }
    if (op == "capabilities") {
        auto state = veyla::sandbox::capabilityState();
        if (!state) return EIO;
        char text[256];
        std::snprintf(text, sizeof text, " effective %llx permitted %llx inheritable %llx bounding %llx ambient %llx, securebits ", state->effective,
                      state->permitted, state->inheritable, state->bounding, state->ambient);
        detail = text + (state->securebits == veyla::sandbox::lockedSecurebits() ? std::string("locked") : std::to_string(state->securebits));
        return 0;
    }
    if (op == "fchmod-same") {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st {};
        int rc = fstat(fd, &st) == 0 && fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "fchmod-setuid" || op == "fchown-root") {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int rc = (op == "fchmod-setuid" ? fchmod(fd, 04755) : fchown(fd, 0, 0)) == 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "chmod") return chmod(path, 0666) == 0 ? 0 : errno;
    if (op == "fchmodat2") {
        constexpr long kFchmodat2 = 452;  // newer than the system's headers
        int fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0) return errno;
        int rc = syscall(kFchmodat2, fd, "", 0666, AT_EMPTY_PATH) == 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "chown") return chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(-1)) == 0 ? 0 : errno;
    if (op == "setxattr") return setxattr(path, "user.veyla-probe", "x", 1, 0) == 0 ? 0 : errno;
    if (op == "utimens") return utimensat(AT_FDCWD, path, nullptr, 0) == 0 ? 0 : errno;
    if (op == "fchmod" || op == "fchown" || op == "futimens") {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int rc = op == "fchmod"   ? fchmod(fd, 0600)
                 : op == "fchown" ? fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(-1))
                                  : futimens(fd, nullptr);
        rc = rc == 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "add-key") {
        constexpr long kUserKeyring = -4;
        return syscall(SYS_add_key, "user", "veyla-probe", "planted", 7, kUserKeyring) >= 0 ? 0 : errno;
    }
    if (op == "request-key") return syscall(SYS_request_key, "user", path, nullptr, 0) >= 0 ? 0 : errno;
    if (op == "shm") {
        int id = shmget(static_cast<key_t>(std::atoi(path)), 0, 0);
        if (id < 0) return errno;
        void* memory = shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) return errno;
        *static_cast<char*>(memory) = 'P';
        shmdt(memory);
        return 0;
    }
    if (op == "msg") return msgget(static_cast<key_t>(std::atoi(path)), 0) >= 0 ? 0 : errno;
    if (op == "listen") {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        int rc = listen(fd, 1) == 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "prlimit") {
        rlimit limit{};
        pid_t pid = std::atoi(path);
        if (prlimit(pid, RLIMIT_CPU, nullptr, &limit) != 0) return errno;
        return prlimit(pid, RLIMIT_CPU, &limit, nullptr) == 0 ? 0 : errno;
    }
    if (op == "setpriority" || op == "setpriority-user") {
        __priority_which_t which = op == "setpriority" ? PRIO_PROCESS : PRIO_USER;
        id_t who = static_cast<id_t>(std::atoi(path));
        errno = 0;
        int nice = getpriority(which, who);
        if (errno != 0) return errno;
        return setpriority(which, who, nice) == 0 ? 0 : errno;
    }
    if (op == "affinity") {
        cpu_set_t cpus;
        pid_t pid = std::atoi(path);
        if (sched_getaffinity(pid, sizeof cpus, &cpus) != 0) return errno;
        return sched_setaffinity(pid, sizeof cpus, &cpus) == 0 ? 0 : errno;
    }
    if (op == "ioprio") {
        constexpr int kWhoProcess = 1;
        long priority = syscall(SYS_ioprio_get, kWhoProcess, std::atoi(path));
        if (priority < 0) return errno;
        return syscall(SYS_ioprio_set, kWhoProcess, std::atoi(path), priority) == 0 ? 0 : errno;
    }
    if (op == "scheduler") {
        pid_t pid = std::atoi(path);
        sched_param parameters{};
        int policy = sched_getscheduler(pid);
        if (policy < 0 || sched_getparam(pid, &parameters) != 0) return errno;
        return sched_setscheduler(pid, policy, &parameters) == 0 ? 0 : errno;
    }
    if (op == "inotify") {
        int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) return errno;
        int rc = inotify_add_watch(fd, path, IN_CREATE) >= 0 ? 0 : errno;
        close(fd);
        return rc;
    }
    if (op == "fanotify") {
        int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }
    if (op == "unshare-user") return unshare(CLONE_NEWUSER) == 0 ? 0 : errno;
    if (op == "clone-user") {
        long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0);
        if (child < 0) return errno;
        if (child == 0) _exit(0);
        waitpid(static_cast<pid_t>(child), nullptr, 0);
        return 0;
    }
    if (op == "i386" || op == "x32") {
        long rc = 0;
        if (op == "i386") {
            asm volatile("int $0x80" : "=a"(rc) : "a"(20L) : "memory");  // getpid of the i386 table
        } else {
            rc = syscall(0x40000000L | SYS_getpid);
        }
        return rc > 0 ? 0 : static_cast<int>(-rc);
    }
    if (op == "leave-reader") {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child < 0) return errno;
        if (child > 0) return 0;
        usleep(100000);  // the program has ended by now
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTTOU, SIG_IGN);
        setsid();
        ioctl(STDIN_FILENO, TIOCNOTTY);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        alarm(5);
        char buffer[256];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 && n > 0 && write(fd, buffer, static_cast<std::size_t>(n)) < 0) _exit(1);
        _exit(0);
    }
    if (op == "sh") {
        char shell[] = "/bin/sh", dashC[] = "-c";
        std::string script = arg;
        char* argv[] = {shell, dashC, script.data(), nullptr};
        pid_t child = -1;
        if (int rc = posix_spawn(&child, shell, nullptr, nullptr, argv, environ); rc != 0) return rc;
        int status = 0;
        if (waitpid(child, &status, 0) != child) return errno;
        detail = " exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return 0;
    }
    return EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("SANDBOX_PROBE_WITHOUT_LANDLOCK")) hideLandlock();
    if (const char* path = std::getenv("SANDBOX_PROBE_THREAD_READS"))
        std::thread([file = std::string(path)] {
            usleep(200000);
            char line[256] = {};
            if (FILE* f = std::fopen(file.c_str(), "r")) {
                if (std::fgets(line, sizeof line, f)) std::printf("thread read: %s", line);
                std::fclose(f);
            }
            std::fflush(stdout);
        }).detach();
    const char* settings = std::getenv("SANDBOX_PROBE_SETTINGS");
    const std::string settingsPath = settings ? settings : veyla::sandbox::kRuntimeSettingsPath;
    if (const char* swapped = std::getenv("SANDBOX_PROBE_SWAP_BUNDLE")) {
        const std::string bundle = swapped;
        auto identities = veyla::makeLinuxCodeIdentityService();
        sandboxtests::RaceStore store(veyla::makeLinuxContainerStore(identities), [bundle] {
            if (rename(bundle.c_str(), (bundle + ".checked").c_str()) != 0 || symlink("/", bundle.c_str()) != 0) std::perror("cannot swap");
        });
        auto entered = veyla::sandbox::enterSandbox(*identities, store, settingsPath);
        if (!entered) {
            veyla::log("cannot enter the sandbox: %@", entered.error());
            return veyla::sandbox::exitStatusForEntryFailure(entered.error());
        }
    } else {
        veyla::sandbox::initializeApplicationSandbox(settingsPath);
    }
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "wait") {
            std::printf("waiting\n");
            std::fflush(stdout);
            char buffer[64];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            continue;
        }
        auto colon = word.find(':');
        std::string op = word.substr(0, colon), arg = colon == std::string::npos ? "" : word.substr(colon + 1);
        std::string detail;
        std::fflush(stdout);
        int rc = attempt(op, arg, detail);
        // -1: the detail says what failed.
        std::printf("%s %s: %s%s\n", op.c_str(), arg.c_str(), rc == 0 ? "ok" : rc < 0 ? "" : strerrorname_np(rc), detail.c_str());
        std::fflush(stdout);
    }
    return 0;
}
