#include "Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "TextFile.h"

namespace veyla {

namespace {
// Never destroyed: work abandoned on a background thread may still log while the process exits and
// runs its static destructors.
std::mutex& gLogMutex = *new std::mutex;
std::string& gProgramName = *new std::string;

std::string processName() {
    auto comm = readTextFile("/proc/self/comm", 256);
    auto lines = comm ? textLines(*comm) : std::vector<std::string_view>{};
    std::string name = lines.empty() ? std::string() : std::string(lines.front());
    return name.empty() ? "nolt" : name;
}
}  // namespace

void setLogProgramName(std::string name) {
    std::lock_guard lock(gLogMutex);
    gProgramName = std::move(name);
}

void logMessage(std::string_view message) {
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard lock(gLogMutex);
    if (gProgramName.empty()) gProgramName = processName();
    std::string line = format("%s.%03d %s[%d] ", stamp, static_cast<int>(tv.tv_usec / 1000), gProgramName,
                              static_cast<int>(getpid()));
    line.append(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace veyla
