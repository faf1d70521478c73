// A program started for another user that records what it was given, in the file named as its own
// executable with ".record" added, one "key value" line each: its process and session, its ids, its
// working directory, whether it has a controlling terminal and can push input into standard input
// (TIOCSTI), the signals it blocks and ignores, and every open descriptor with what it leads to. Exits with 0.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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

    // The descriptors, read before the record is opened.
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == dirfd(fds)) continue;
            line("fd", name + " " + linkTarget("/proc/self/fd/" + name));
        }
        closedir(fds);
    }
    const std::string record = linkTarget("/proc/self/exe") + ".record";
    FILE* out = std::fopen(record.c_str(), "w");
    if (!out) return 1;
    std::fputs(text.c_str(), out);
    return std::fclose(out) == 0 ? 0 : 1;
}
