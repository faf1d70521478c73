#include "ContainerLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "Foundation/FileDescriptor.h"

namespace veyla::containers {

namespace {
std::mutex gLogMutex;
std::string gDebugPath;
std::FILE* gVerboseStream = nullptr;
}  // namespace

void setDebugLogPath(std::string path) {
    std::lock_guard lock(gLogMutex);
    gDebugPath = std::move(path);
}

void setVerboseLogStream(std::FILE* stream) {
    std::lock_guard lock(gLogMutex);
    gVerboseStream = stream;
}

void debugLogMessage(std::string_view message) {
    std::lock_guard lock(gLogMutex);
    if (gDebugPath.empty()) return;
    // Opened for each line, in append mode, so lines of concurrent processes never interleave and a
    // file removed in between is made anew. A log that cannot be written is not the operation's fault.
    FileDescriptor fd(open(gDebugPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = format("%s [%d] %s\n", stamp, static_cast<int>(getpid()), std::string(message));
    ssize_t ignored = write(fd.get(), line.data(), line.size());
    (void)ignored;
}

void verboseLogMessage(std::string_view message) {
    std::lock_guard lock(gLogMutex);
    if (!gVerboseStream) return;
    std::string line(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), gVerboseStream);
    std::fflush(gVerboseStream);
}

}  // namespace veyla::containers
