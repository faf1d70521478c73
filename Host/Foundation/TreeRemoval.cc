// Removing a tree: its entries as they are met, each folder once it is empty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileTree.h"
#include "FileTreeInternals.h"

namespace veyla {

namespace {

// Gives the folder name of parent, whose status is st, its owner's full permissions when the
// caller owns it and lacks them, so that it can be listed and emptied. A failure is left for the
// removal to report.
void openUpOwnFolder(int parent, const char* name, const struct stat& st, uid_t caller) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != caller || (st.st_mode & S_IRWXU) == S_IRWXU) return;
    (void)fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

Status removeTree(const OpenFolder& parent, std::string_view name, const FileTreeOptions& options) {
    const std::string entry(name);
    const std::string path = parent.pathOf(name);
    const uid_t caller = geteuid();
    struct stat st {};
    if (fstatat(parent.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return failure(Error::posixAt(errno, "cannot examine", path));
    }
    auto unlinkEntry = [&]() -> Status {
        if (unlinkat(parent.fd(), entry.c_str(), 0) != 0 && errno != ENOENT) return failure(Error::posixAt(errno, "cannot remove", path));
        return {};
    };
    if (!S_ISDIR(st.st_mode)) return unlinkEntry();
    openUpOwnFolder(parent.fd(), entry.c_str(), st, caller);
    // Something added to a folder while it is emptied leaves it not empty: the first pass lets
    // that go, the second reports it.
    for (int pass = 0; pass < 2; ++pass) {
        FileDescriptor fd(openat(parent.fd(), entry.c_str(), filetree::kFolderFlags));
        if (!fd) {
            if (errno == ENOENT) return {};
            if (errno == ELOOP || errno == ENOTDIR) return unlinkEntry();  // no longer a folder
            return failure(Error::posixAt(errno, "cannot read folder", path));
        }
        OpenFolder top(std::move(fd), path);
        WalkHooks hooks;
        hooks.visit = [&top, caller](const TreeEntry& item) -> Result<WalkStep> {
            const std::string child(item.name);
            if (S_ISDIR(item.status.st_mode)) {
                openUpOwnFolder(item.folder, child.c_str(), item.status, caller);
                return WalkStep::proceed;
            }
            if (unlinkat(item.folder, child.c_str(), 0) != 0 && errno != ENOENT)
                return failure(Error::posixAt(errno, "cannot remove", top.pathOf(item.relative)));
            return WalkStep::proceed;
        };
        hooks.leave = [&top, pass](const TreeEntry& item, int) -> Status {
            const std::string child(item.name);
            if (unlinkat(item.folder, child.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !(errno == ENOTEMPTY && pass == 0))
                return failure(Error::posixAt(errno, "cannot remove", top.pathOf(item.relative)));
            return {};
        };
        Status walked = walkTree(top, options, hooks);
        if (!walked && !options.keepGoing) return walked;
        if (unlinkat(parent.fd(), entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return walked;
        if (errno != ENOTEMPTY || pass == 1 || !walked) {
            int saved = errno;
            return walked ? failure(Error::posixAt(saved, "cannot remove", path)) : walked;
        }
    }
    return {};
}

}  // namespace veyla
