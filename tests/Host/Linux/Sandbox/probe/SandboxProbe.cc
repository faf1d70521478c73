// A small application for the confinement tests: it takes on its sandbox like any application, then
// tries each operation named by its arguments and prints one line for each, "OP ARG: ok" or
// "OP ARG: ERRNO-NAME", so one run can show a whole profile. Operations:
//   read:PATH list:PATH write:PATH mkdir:PATH rmdir:PATH unlink:PATH
//   connect:PORT bind:PORT (TCP on 127.0.0.1; bind:0 takes any port)
//   sh:SCRIPT (runs /bin/sh -c SCRIPT as a child; its line ends in "exit N")
//   wait (prints "waiting", then waits for the end of standard input)
// SANDBOX_PROBE_SETTINGS names the runtime settings to use instead of the system's.
// SANDBOX_PROBE_WITHOUT_LANDLOCK makes the Landlock system calls fail with ENOSYS, as on a kernel
// built without it, before the sandbox is entered.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
        DIR* dir = opendir(path);
        if (!dir) return errno;
        closedir(dir);
        return 0;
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
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(path)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = (op == "connect" ? connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                                  : bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) == 0
                     ? 0
                     : errno;
        close(fd);
        return rc;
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
    const char* settings = std::getenv("SANDBOX_PROBE_SETTINGS");
    veyla::sandbox::initializeApplicationSandbox(settings ? settings : veyla::sandbox::kRuntimeSettingsPath);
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
        std::printf("%s %s: %s%s\n", op.c_str(), arg.c_str(), rc == 0 ? "ok" : strerrorname_np(rc), detail.c_str());
        std::fflush(stdout);
    }
    return 0;
}
