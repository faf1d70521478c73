// Start-up cost of nolt: runs "nolt help" and /bin/true alternately, many times, and reports the
// mean wall time of each, their ratio, and the peak resident memory of a nolt run.
//
//   startup_bench PATH-TO-NOLT [RUNS]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the program with its output discarded; returns the wall time in seconds and the child's
// peak resident set in KiB.
double runOnce(const char* path, const char* arg, long* maxRssKiB) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(path, path, arg, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto end = std::chrono::steady_clock::now();
    if (maxRssKiB) *maxRssKiB = usage.ru_maxrss;
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH-TO-NOLT [RUNS]\n", argv[0]);
        return 64;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 500;
    double noltTotal = 0, trueTotal = 0;
    long noltPeak = 0, truePeak = 0;
    for (int i = 0; i < runs; ++i) {
        long rss = 0;
        noltTotal += runOnce(argv[1], "help", &rss);
        if (rss > noltPeak) noltPeak = rss;
        trueTotal += runOnce("/bin/true", nullptr, &rss);
        if (rss > truePeak) truePeak = rss;
    }
    std::printf("runs: %d each, alternating\n", runs);
    std::printf("nolt help: %.3f ms mean, peak RSS %ld KiB\n", 1000 * noltTotal / runs, noltPeak);
    std::printf("/bin/true: %.3f ms mean, peak RSS %ld KiB\n", 1000 * trueTotal / runs, truePeak);
    std::printf("ratio: %.2fx (goal: at most 2x); nolt peak memory %.2f MiB (goal: at most 4 MiB)\n",
                noltTotal / trueTotal, noltPeak / 1024.0);
    return 0;
}
