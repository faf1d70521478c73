// Runs one command and prints "WALL_NS CPU_NS MAXRSS_KIB STATUS" on standard output.
//
//   bench_measure [--cwd DIR] [--out FILE] [--env NAME=VALUE]... -- PROGRAM [ARGS...]
//
// bench/run calls it once a sample, alternating the peers of a benchmark. It forks from this small
// process rather than from the Python driver because a child's peak resident memory (ru_maxrss)
// keeps the high-water mark of the process it was forked from. The command's output goes to
// /dev/null, or to FILE; its standard error always to /dev/null.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

long long nanoseconds(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

long long nanoseconds(const timeval& t) { return t.tv_sec * 1'000'000'000LL + t.tv_usec * 1000LL; }

int usage() {
    std::fputs("usage: bench_measure [--cwd DIR] [--out FILE] [--env NAME=VALUE]... -- PROGRAM [ARGS...]\n", stderr);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    const char* cwd = nullptr;
    const char* out = "/dev/null";
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "--cwd") == 0) cwd = argv[++i];
        else if (std::strcmp(argv[i], "--out") == 0) out = argv[++i];
        else if (std::strcmp(argv[i], "--env") == 0) {
            if (putenv(argv[++i]) != 0) return 71;
        } else return usage();
    }
    if (i >= argc) return usage();
    char** command = argv + i;

    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) {
        std::perror("bench_measure: fork");
        return 71;
    }
    if (child == 0) {
        int output = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (output < 0 || null < 0 || dup2(output, 1) < 0 || dup2(null, 2) < 0) _exit(126);
        if (cwd && chdir(cwd) != 0) _exit(126);
        execv(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("bench_measure: wait4");
            return 71;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%lld %lld %ld %d\n", nanoseconds(end) - nanoseconds(start),
                nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime), usage.ru_maxrss, code);
    return 0;
}
