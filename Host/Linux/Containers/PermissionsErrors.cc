#include "PermissionsErrors.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "Foundation/AccountDatabase.h"
#include "Foundation/Format.h"
#include "Foundation/Paths.h"
#include "Interfaces/ContainerStore.h"
#include "LinuxContainers.h"

namespace veyla::containers {

namespace {

std::string ownerText(uid_t uid) {
    if (auto entry = accountEntryOfUser(uid); entry && *entry) return format("%s (%u)", (*entry)->name, static_cast<unsigned>(uid));
    return format("%u", static_cast<unsigned>(uid));
}

std::string groupText(gid_t gid) {
    if (auto name = groupNameOf(gid)) return format("%s (%u)", *name, static_cast<unsigned>(gid));
    return format("%u", static_cast<unsigned>(gid));
}

std::string typeText(mode_t mode) {
    if (S_ISDIR(mode)) return "folder";
    if (S_ISREG(mode)) return "file";
    if (S_ISLNK(mode)) return "link";
    return "special";
}

Dictionary componentDetails(const std::string& path) {
    Dictionary entry;
    entry["Path"] = Value(path);
    struct stat st {};
    // lstat examines a link itself instead of its target, which is what lets typeText answer
    // "link".
    if (lstat(path.c_str(), &st) != 0) {
        entry["Error"] = Value(Error::posix(errno).localizedDescription);
        return entry;
    }
    entry["Owner"] = Value(ownerText(st.st_uid));
    entry["Group"] = Value(groupText(st.st_gid));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: 041777 becomes
    // "1777".
    entry["Mode"] = Value(format("%04o", static_cast<unsigned>(st.st_mode & 07777)));
    entry["Type"] = Value(typeText(st.st_mode));
    return entry;
}

}  // namespace

std::optional<std::string> errorPath(const Error& error) {
    if (auto it = error.userInfo.find(QuURLErrorKey); it != error.userInfo.end() && it->second.isString()) {
        std::string url = it->second.string().str();
        if (url.starts_with("file://")) url = url.substr(7);
        return url;
    }
    if (auto it = error.userInfo.find(QuFilePathErrorKey); it != error.userInfo.end() && it->second.isString())
        return it->second.string().str();
    return std::nullopt;
}

bool isPermissionsError(const Error& error) {
    return error.domain == QuPOSIXErrorDomain && (error.code == EACCES || error.code == EPERM) && errorPath(error).has_value();
}

Error recordPermissionsError(const std::string& home, const Error& error, const std::string& item) {
    Error recorded = error;
    std::string path = standardizePath(item);
    std::string standardHome = standardizePath(home);
    const std::string top = !standardHome.empty() && pathIsInside(path, standardHome) ? standardHome : std::string(1, '/');
    // With top "/home/u" and path "/home/u/Library/X" the array gets "/home/u", "/home/u/Library"
    // and the whole path; when path equals top, the loop adds nothing.
    Array components;
    components.emplace_back(componentDetails(top));
    // Each deeper component is the path up to the next separator after top.
    for (std::size_t slash = path.find('/', top.size() + (top == "/" ? 0 : 1)); path != top;
         slash = path.find('/', slash + 1)) {
        if (slash == std::string::npos) {
            components.emplace_back(componentDetails(path));
            break;
        }
        if (slash > top.size()) components.emplace_back(componentDetails(path.substr(0, slash)));
    }
    recorded.userInfo[kVeylaContainerErrorsHasPermissionsDataKey] = Value(true);
    recorded.userInfo[kPermissionsDataKey] = Value(std::move(components));
    return recorded;
}

std::string realPathForPath(const std::string& path) {
    std::string standard = standardizePath(path);
    char resolved[PATH_MAX];
    if (!standard.empty() && realpath(standard.c_str(), resolved)) return resolved;
    return standard;
}

bool isNonRepairableError(const Error& error, const std::string& home) {
    // Has to come first: it guarantees that errorPath has a value to dereference below.
    if (!isPermissionsError(error)) return true;
    std::string path = realPathForPath(*errorPath(error));
    if (!pathIsInside(path, realPathForPath(home))) return true;
    // The nearest part of the path that exists tells the file system.
    std::string probe = path;
    struct statvfs fs {};
    // statvfs fails on a missing path, so the probe climbs one folder at a time; if even "/" or
    // "." fails, the error is not ruled out as repairable.
    while (statvfs(probe.c_str(), &fs) != 0) {
        if (probe == "/" || probe == ".") return false;
        probe = deletingLastPathComponent(probe);
    }
    return (fs.f_flag & ST_RDONLY) != 0;
}

}  // namespace veyla::containers
