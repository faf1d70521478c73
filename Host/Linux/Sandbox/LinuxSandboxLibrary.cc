#include "LinuxSandboxLibrary.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "Foundation/FileIO.h"
#include "Foundation/Format.h"
#include "Foundation/TextFile.h"
#include "Interfaces/SandboxLibrary.h"
#include "Linux/LinuxHost.h"
#include "ProcessRegistry.h"

namespace veyla {
namespace sandbox {

namespace {

// The words of a uid map, each followed by one space.
std::string normalisedWords(std::string_view text) {
    std::string normalised;
    for (std::string_view word : textWords(text)) {
        normalised += word;
        normalised += ' ';
    }
    return normalised;
}

// Identity of the user namespace of a process: the ns link when we may read it, else its uid map
// (readable by anyone, and shown relative to our own namespace).
Result<std::string> userNamespaceOf(const std::string& proc) {
    auto link = readLink(proc + "/ns/user");
    if (link) return "ns:" + *link;
    const int saved = static_cast<int>(link.error().code);
    if (saved == ENOENT) return failure(Error::posix(ESRCH, "no process " + proc));
    auto map = readTextFile(proc + "/uid_map", 64 * 1024);
    if (!map) return failure(Error::posix(saved, "cannot read " + proc + "/ns/user"));
    return "map:" + normalisedWords(*map);
}

Result<std::string> initialUserNamespace(bool asLink) {
    if (asLink) {
        if (auto link = readLink("/proc/1/ns/user")) return "ns:" + *link;
        return std::string("ns:user:[4026531837]");  // the kernel's fixed number for the initial namespace
    }
    return "map:" + normalisedWords(readTextFile("/proc/1/uid_map", 64 * 1024).value_or(""));
}

class LinuxSandboxLibrary : public SandboxLibrary {
public:
    int sandbox_container_path_for_pid(pid_t pid, char* buffer, std::size_t size) override {
        auto path = registeredContainerPath(pid);
        if (!path) {
            errno = static_cast<int>(path.error().code);
            return -1;
        }
        if (!buffer || path->size() + 1 > size) {
            errno = ERANGE;
            return -1;
        }
        std::memcpy(buffer, path->c_str(), path->size() + 1);
        return 0;
    }

    int sandbox_check(pid_t pid, const char* operation, int filterType) override {
        if (operation || filterType != 0) {
            errno = EINVAL;
            return -1;
        }
        auto confined = kernelConfinementOf(pid);
        if (!confined) {
            errno = static_cast<int>(confined.error().code);
            return -1;
        }
        return *confined;
    }
};

}  // namespace

Result<int> kernelConfinementOf(pid_t pid) {
    if (pid <= 0) return failure(Error::posix(ESRCH, format("no process %d", static_cast<int>(pid))));
    std::string proc = format("/proc/%d", static_cast<int>(pid));
    auto status = readTextFile(proc + "/status", 64 * 1024);
    if (!status) return failure(Error::posix(ESRCH, format("no process %d", static_cast<int>(pid))));
    std::optional<int> seccompMode;
    for (std::string_view line : textLines(*status)) {
        if (!line.starts_with("Seccomp:")) continue;
        auto value = textWords(line.substr(8));
        int mode = 0;
        if (!value.empty()) std::from_chars(value[0].data(), value[0].data() + value[0].size(), mode);
        seccompMode = mode;
        break;
    }
    if (!seccompMode) return failure(Error::posix(ESRCH, format("process %d has ended", static_cast<int>(pid))));
    // The runtime's record of this very process says how it left it. Landlock cannot be seen from
    // outside, so the record stands for it, backed by the seccomp filter the same runtime loaded.
    if (auto record = registeredProcess(pid)) {
        if (record->confinement == Confinement::kUnconfined) return 0;
        if (record->confinement == Confinement::kLandlock && *seccompMode != 0) return 1;
    } else if (record.error().code == ESRCH) {
        return failure(record.error());
    }
    if (*seccompMode != 0) return 1;
    auto ns = userNamespaceOf(proc);
    if (!ns) return failure(ns.error());
    auto initial = initialUserNamespace(ns->starts_with("ns:"));
    if (!initial) return failure(initial.error());
    // Both reads must concern the same, still running process.
    if (access(proc.c_str(), F_OK) != 0) return failure(Error::posix(ESRCH, format("process %d has ended", static_cast<int>(pid))));
    return *ns == *initial ? 0 : 1;
}

}  // namespace sandbox

std::shared_ptr<SandboxLibrary> makeLinuxSandboxLibrary() { return std::make_shared<sandbox::LinuxSandboxLibrary>(); }

}  // namespace veyla
