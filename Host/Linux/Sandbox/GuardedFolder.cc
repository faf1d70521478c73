/*
 * Judges whether a rule's target would open up one guarded folder. The constructor walks up the
 * directory tree and records the device and inode of each folder it passes; isReachedBy compares
 * an opened target with these, then by path.
 */
#include "GuardedFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "Foundation/FileDescriptor.h"
#include "Foundation/FileIO.h"
#include "Foundation/Paths.h"

namespace veyla::sandbox {

namespace {

std::string kernelPathOf(int fd) {
    return readLink("/proc/self/fd/" + std::to_string(fd)).value_or(std::string());
}

}  // namespace

bool pathReachesFolder(const std::string& path, const std::string& folder) {
    // Both directions count: with /h/a guarded, /h holds it and /h/a/b lies inside it.
    return pathIsInside(folder, path) || pathIsInside(path, folder);
}

GuardedFolder::GuardedFolder(const std::string& folder) {
    std::string existing = standardizePath(folder);
    FileDescriptor at(open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at) realPath_ = kernelPathOf(at.get());
    // For a folder that cannot be opened, realPath_ stays empty and the walk starts at its nearest
    // ancestor that opens.
    while (!at && existing != "/") {
        existing = deletingLastPathComponent(existing);
        at = FileDescriptor(open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // Up through ".." to the root, which is its own parent.
    for (int level = 0; at && level < 4096; ++level) {
        struct stat st {};
        if (fstat(at.get(), &st) != 0) break;
        if (!holders_.empty() && holders_.back() == std::pair{st.st_dev, st.st_ino}) break;
        holders_.emplace_back(st.st_dev, st.st_ino);
        at = FileDescriptor(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
}

bool GuardedFolder::isReachedBy(int fd, const struct stat& st) const {
    for (const auto& holder : holders_)
        if (holder == std::pair{st.st_dev, st.st_ino}) return true;
    // Without a kernel path only the holders can be judged.
    if (realPath_.empty()) return false;
    std::string path = kernelPathOf(fd);
    return !path.empty() && pathIsInside(path, realPath_);
}

}  // namespace veyla::sandbox
