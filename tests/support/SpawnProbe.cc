// A program started for another user that records what it was given, in the file named as its own
// executable with ".record" added, one "key value" line each: its process and session, its ids, its
// working directory, whether it has a controlling terminal and can push input into standard input
// (TIOCSTI), the signals it blocks and ignores, its priority, scheduler, I/O priority and resource
// limits, its session keyring with the descriptions of the keys in it (after which, run as a user
// other than root, it plants a key "probe-planted" there), and every open descriptor with what it leads to. Exits with 0.
#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string linkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

int main() {
    std::string text;
    auto line = [&](const std::string& key, const std::string& value) { text += key + " " + value + "\n"; };
    line("pid", std::to_string(getpid()));
    line("sid", std::to_string(getsid(0)));
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    line("uids", std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su));
    line("gids", std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg));
    line("cwd", linkTarget("/proc/self/cwd"));
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    line("tty", tty >= 0 ? "open" : "none");
    if (tty >= 0) close(tty);
    // Signals blocked and ignored, as the kernel shows them.
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char text_line[512];
        while (std::fgets(text_line, sizeof text_line, status)) {
            std::string l = text_line;
            if (l.starts_with("SigBlk:") || l.starts_with("SigIgn:"))
                line(l.substr(0, 6), l.substr(l.find_first_not_of(" \t", 7), 16));
        }
        std::fclose(status);
    }
    char space = ' ';
    line("tiocsti", ioctl(0, TIOCSTI, &space) == 0 ? "pushed" : std::strerror(errno));

    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    line("nice", errno == 0 ? std::to_string(nice) : std::strerror(errno));
    line("sched", std::to_string(sched_getscheduler(0)));
    line("ioprio", std::to_string(syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, 0)));
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        rlimit limit{};
        getrlimit(static_cast<__rlimit_resource>(resource), &limit);
        line("limit", std::to_string(resource) + " " + std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max));
    }
    long keyring = syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    line("keyring", keyring >= 0 ? std::to_string(keyring) : std::strerror(errno));
    std::string keys;
    std::int32_t serials[64];
    long size = syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, serials, sizeof serials);
    for (long i = 0; size > 0 && i < std::min<long>(size, sizeof serials) / 4; ++i) {
        char description[256] = {};
        if (syscall(SYS_keyctl, KEYCTL_DESCRIBE, serials[i], description, sizeof description - 1) < 0) continue;
        // "type;uid;gid;perm;description"
        const char* name = std::strrchr(description, ';');
        if (!keys.empty()) keys.push_back(',');
        keys.append(name ? name + 1 : description);
    }
    line("keys", keys.empty() ? "(none)" : keys);
    // Planted only as another user than root: as root it would land in the keyring of whoever ran it.
    if (getuid() != 0) {
        long planted = syscall(SYS_add_key, "user", "probe-planted", "x", 1, KEY_SPEC_SESSION_KEYRING);
        line("planted", planted >= 0 ? std::to_string(planted) : std::strerror(errno));
    }

    // The descriptors, read before the record is opened.
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == dirfd(fds)) continue;
            line("fd", name + " " + linkTarget("/proc/self/fd/" + name));
        }
        closedir(fds);
    }
    // Written aside and renamed, so that whoever waits for the record never reads half of it.
    const std::string record = linkTarget("/proc/self/exe") + ".record";
    const std::string aside = record + ".partial";
    FILE* out = std::fopen(aside.c_str(), "w");
    if (!out) return 1;
    std::fputs(text.c_str(), out);
    if (std::fclose(out) != 0) return 1;
    return std::rename(aside.c_str(), record.c_str()) == 0 ? 0 : 1;
}
