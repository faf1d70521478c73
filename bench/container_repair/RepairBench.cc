// Times "nolt container repair all" in a prepared home against the applications' own launches: each
// repair starts its application once to rebuild the profile, so the tool's own share of a repair is
// the difference. Each launch on its own is timed as the repair has it: its container's profile
// dropped first (not timed), so that it records a new one.
// Usage: container_repair_bench NOLT HOME RUNS
// HOME holds Applications/Scrivlo-<i>.app and one container of each (run.sh makes them).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Foundation/FileTree.h"
#include "PropertyList/PropertyList.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "container_repair_bench: %s\n", message.c_str());
    std::exit(1);
}

// Processor time (user and system) of the last child run waited for, with its own waited children,
// and the peak resident memory of the largest of them.
double gChildProcessorMs = 0;
long gChildPeakKiB = 0;
// Processor time of the last child alone, without the children it waited for: read from
// /proc/PID/stat while it is a zombie, in clock ticks.
double gChildOwnProcessorMs = 0;

long gChildOwnPeakKiB = 0;

long ownPeakKiB(pid_t child) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(child) + "/status").c_str(), "re");
    if (!file) return 0;
    char line[256];
    long peak = 0;
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::strtol(line + 6, nullptr, 10);
    std::fclose(file);
    return peak;
}

double ownProcessorMs(pid_t child) {
    char text[1024] = {};
    std::FILE* file = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "re");
    if (!file) fail("cannot read the child's /proc stat");
    std::size_t size = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const char* after = std::strrchr(text, ')');
    if (!after || after + 2 > text + size) fail("cannot parse the child's /proc stat");
    // After the name: the state is the first field, utime the 12th, stime the 13th.
    std::istringstream fields(after + 2);
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs program with envp, standard output to outPath (or /dev/null), and returns its exit status.
int run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath,
        bool samplePeak = false) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail("cannot start " + args[0]);
    // With samplePeak, the child's own peak resident memory (VmHWM, which only grows) is sampled
    // every 10 ms until it has ended (the children it starts have their own); a short child is
    // waited for at once, so that the sampling adds nothing to its wall time.
    gChildOwnPeakKiB = 0;
    for (;;) {
        siginfo_t info {};
        const int flags = WEXITED | WNOWAIT | (samplePeak ? WNOHANG : 0);
        if (waitid(P_PID, static_cast<id_t>(child), &info, flags) == 0 && info.si_pid == child) break;
        if (!samplePeak) continue;
        gChildOwnPeakKiB = std::max(gChildOwnPeakKiB, ownPeakKiB(child));
        usleep(10000);
    }
    gChildOwnProcessorMs = ownProcessorMs(child);
    int status = 0;
    rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0) {}
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    gChildProcessorMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    gChildPeakKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t countLines(const std::string& path, const std::string& line) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string text; std::getline(in, text);)
        if (text == line) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: container_repair_bench NOLT HOME RUNS");
    const std::string nolt = argv[1], home = argv[2];
    const int runs = std::max(1, std::atoi(argv[3]));

    struct App {
        std::string executable;
        std::string metadata;  // its container's Container.plist
    };
    std::vector<App> apps;
    const std::string applications = home + "/Applications";
    auto listed = veyla::listFolder(applications);
    if (!listed) fail("cannot list " + applications);
    for (const auto& entry : *listed) {
        const std::string& name = entry.name;
        if (!name.ends_with(".app")) continue;
        // run.sh signs Scrivlo-<i>.app as com.zarvo.Scrivlo.n<i>.
        std::string index = name.substr(8, name.size() - 12);
        apps.push_back({applications + "/" + name + "/Contents/Executables/Scrivlo",
                        home + "/Library/Containers/com.zarvo.Scrivlo.n" + index + "/Container.plist"});
    }
    const std::size_t n = apps.size();
    const std::string report = home + "/../repair-report.txt";

    // Each round times the repair and then the same launches on their own; what a repair costs
    // beyond its launches is taken within each round and the median of the rounds reported, so
    // that a slower or faster stretch of the machine falls on both sides of a difference.
    std::vector<double> repairs, launchesAlone, beyond, repairsCpu, launchesAloneCpu, beyondCpu;
    std::vector<double> repairsOwnCpu;
    long repairPeakKiB = 0, launchPeakKiB = 0, noltPeakKiB = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        int status = run({nolt, "container", "repair", "all"}, {"HOME=" + home}, report, true);
        double repair = millisecondsSince(start);
        double repairCpu = gChildProcessorMs;
        repairsOwnCpu.push_back(gChildOwnProcessorMs);
        noltPeakKiB = std::max(noltPeakKiB, gChildOwnPeakKiB);
        repairPeakKiB = std::max(repairPeakKiB, gChildPeakKiB);
        if (status != 0) fail("nolt container repair all ended with " + std::to_string(status));
        std::size_t completed = countLines(report, "   Repair completed.");
        if (completed != n) fail(std::to_string(completed) + " of " + std::to_string(n) + " repairs completed");

        // The same launches on their own: the environment the repair gives, and HOME, which an
        // application started outside a repair needs to find its container.
        double launches = 0, launchesCpu = 0;
        for (const auto& app : apps) {
            auto metadata = veyla::plist::readDictionaryFile(app.metadata);
            if (!metadata) fail("cannot read " + app.metadata);
            metadata->erase("SandboxProfileData");
            metadata->erase("SandboxProfileDataValidationInfo");
            if (!veyla::plist::writeXMLPropertyListAtomically(veyla::Value(std::move(*metadata)), app.metadata))
                fail("cannot write " + app.metadata);
            start = Clock::now();
            if (run({app.executable}, {"VEYLA_EXIT_AFTER_INIT=", "HOME=" + home}, "") != 0) fail(app.executable + " failed");
            launches += millisecondsSince(start);
            launchesCpu += gChildProcessorMs;
            launchPeakKiB = std::max(launchPeakKiB, gChildPeakKiB);
        }
        repairs.push_back(repair);
        launchesAlone.push_back(launches);
        beyond.push_back(repair - launches);
        repairsCpu.push_back(repairCpu);
        launchesAloneCpu.push_back(launchesCpu);
        beyondCpu.push_back(repairCpu - launchesCpu);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double count = static_cast<double>(n);
    std::printf("%zu containers: wall: repair all %.1f ms, launches alone %.1f ms, beyond the launches %.3f ms a container; "
                "processor: %.1f ms, %.1f ms, beyond %.3f ms a container; "
                "nolt's own processor time %.1f ms, %.3f ms a container; "
                "peak memory: nolt %.2f MiB, with the applications %.2f MiB, a launch alone %.2f MiB\n",
                n, median(repairs), median(launchesAlone), median(beyond) / count, median(repairsCpu), median(launchesAloneCpu),
                median(beyondCpu) / count, median(repairsOwnCpu), median(repairsOwnCpu) / count, static_cast<double>(noltPeakKiB) / 1024, static_cast<double>(repairPeakKiB) / 1024, static_cast<double>(launchPeakKiB) / 1024);
    return 0;
}
