#include "FileMoves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Foundation/FileTree.h"

namespace veyla::containers {

namespace {

// A move's copy: links as links, sockets, pipes and devices refused, every file
// and folder flushed, and, run as root, the owner and group of what is copied kept as a rename would.
CopyOptions moveCopy() {
    CopyOptions options;
    options.links = LinkPolicy::copy;
    options.specialFiles = SpecialFilePolicy::refuse;
    options.owners = geteuid() == 0 ? OwnerPolicy::source : OwnerPolicy::creator;
    options.flush = true;
    return options;
}

// rename that never replaces; for file systems without RENAME_NOREPLACE, a check just before.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st {};
    if (fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fromDir, from.c_str(), toDir, to.c_str());
}

// Removes the temporary copies of moves to the same name that were killed, whichever process made
// them: a process id is reused, so a leftover of another pid would otherwise stay for good.
void removeLeftovers(const OpenFolder& to, const std::string& prefix) {
    auto entries = listFolder(to);
    if (!entries) return;  // the copy will say what is wrong with the folder
    for (const auto& entry : *entries)
        if (entry.name.starts_with(prefix)) (void)removeTree(to, entry.name);
}

}  // namespace

Status moveItem(const OpenFolder& from, const std::string& sourceName, const OpenFolder& to, const std::string& destinationName) {
    const std::string source = from.pathOf(sourceName);
    const std::string destination = to.pathOf(destinationName);
    if (renameNoReplace(from.fd(), sourceName, to.fd(), destinationName) == 0) return {};
    if (errno == EEXIST || errno == ENOTEMPTY)
        return failure(Error::posixAt(EEXIST, "cannot move " + source + ": something is already at", destination));
    if (errno != EXDEV) return failure(Error::posix(errno, "cannot move " + source + " to " + destination, source));

    const std::string prefix = std::string(".").append(destinationName).append(".moving-");
    removeLeftovers(to, prefix);
    const std::string temp = prefix + std::to_string(getpid());
    if (auto copied = copyTree(from, sourceName, to, temp, moveCopy()); !copied) {
        (void)removeTree(to, temp);
        return copied;
    }
    if (auto flushed = to.flush(); !flushed) {
        (void)removeTree(to, temp);
        return flushed;
    }
    if (renameNoReplace(to.fd(), temp, to.fd(), destinationName) != 0) {
        int saved = errno;
        (void)removeTree(to, temp);
        if (saved == EEXIST || saved == ENOTEMPTY)
            return failure(Error::posixAt(EEXIST, "cannot move " + source + ": something is already at", destination));
        return failure(Error::posixAt(saved, "cannot move a copy into place at", destination));
    }
    // The source goes only once the copy's name is on disk: a crash in between leaves both.
    if (auto flushed = to.flush(); !flushed) {
        Error e = flushed.error();
        e.localizedDescription = "copied " + source + " to " + destination + " but could not flush it there, so the original is kept: " +
                                 e.localizedDescription;
        return failure(e);
    }
    if (auto removed = removeTree(from, sourceName); !removed) {
        Error e = removed.error();
        e.localizedDescription = "copied " + source + " to " + destination + " but could not remove the original: " +
                                 e.localizedDescription;
        return failure(e);
    }
    return {};
}

}  // namespace veyla::containers
