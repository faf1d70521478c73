#include "PermissionRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ContainerLog.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/FileTree.h"
#include "Foundation/Format.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "LinuxContainers.h"

namespace veyla::containers {

namespace {

using Fd = veyla::FileDescriptor;

// Gives every item of a container to the home's owner (as root) and its owner's read and write
// permission (folders also search), from the container folder down, no link followed. Each item is
// changed through an O_PATH descriptor of what was examined; the walk holds a few dozen folders
// open however deep the container is.
class PermissionRepairWalk {
public:
    PermissionRepairWalk(uid_t owner, bool asRoot) : owner_(owner), asRoot_(asRoot) {}

    // Repairs the container folder name of containers, then everything below it.
    void run(int containers, const std::string& name, const std::string& path) {
        struct stat st {};
        if (!repairItem(containers, name, [&] { return path; }, st) || !S_ISDIR(st.st_mode)) return;
        Fd fd(openat(containers, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!fd || fstat(fd.get(), &opened) != 0) {
            note(errno, "cannot read folder", path);
            return;
        }
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            note(ENOENT, "cannot read folder", path);  // replaced since it was repaired
            return;
        }
        OpenFolder top(std::move(fd), path);
        FileTreeOptions options;
        options.keepGoing = true;
        WalkHooks hooks;
        hooks.visit = [&](const TreeEntry& entry) -> Result<WalkStep> {
            struct stat item {};
            const bool repaired = repairItem(entry.folder, std::string(entry.name), [&] { return top.pathOf(entry.relative); }, item);
            return repaired ? WalkStep::proceed : WalkStep::skip;
        };
        hooks.failed = [&](const Error& e) { noteError(e); };
        (void)walkTree(top, options, hooks);
    }

    int result() const {
        if (failed_) return kRepairFailed;
        if (notPermitted_) return kRepairNotPermitted;
        return kContainerRepairSuccess;
    }
    unsigned changed() const { return changed_; }

private:
    // Repairs the entry name of folder; st receives its status. False when it is not to be gone
    // into (a failure, or an item left alone). pathOf() names it in the log.
    template <class PathOf>
    bool repairItem(int folder, const std::string& name, const PathOf& pathOf, struct stat& st) {
        Fd item(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (item.get() < 0) return note(errno, "cannot open", pathOf());
        if (fstat(item.get(), &st) != 0) return note(errno, "cannot examine", pathOf());
        // A file of someone else with more names may be a hard link to a file outside the container:
        // it is left alone, as a symbolic link out would be.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && st.st_uid != owner_) {
            verboseLog("   %@: left alone, it has other hard links and belongs to user %u", pathOf(), static_cast<unsigned>(st.st_uid));
            notPermitted_ = true;
            return false;
        }
        if (asRoot_ && st.st_uid != owner_) {
            int flags = AT_EMPTY_PATH | (S_ISLNK(st.st_mode) ? AT_SYMLINK_NOFOLLOW : 0);
            if (fchownat(item.get(), "", owner_, static_cast<gid_t>(-1), flags) != 0) return note(errno, "cannot change the owner of", pathOf());
            verboseLog("   %@: owner %u -> %u", pathOf(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner_));
            ++changed_;
            if (fstat(item.get(), &st) != 0) return note(errno, "cannot examine", pathOf());
        }
        if (S_ISLNK(st.st_mode)) return true;  // a link's own mode means nothing, and it is never followed
        if (!asRoot_ && st.st_uid != geteuid()) notPermitted_ = true;
        mode_t wanted = st.st_mode | S_IRUSR | S_IWUSR | (S_ISDIR(st.st_mode) ? S_IXUSR : 0);
        if ((wanted & 07777) != (st.st_mode & 07777)) {
            // An O_PATH descriptor cannot be chmod'ed directly; its /proc name reaches exactly that inode.
            std::string self = format("/proc/self/fd/%d", item.get());
            if (chmod(self.c_str(), wanted & 07777) != 0) return note(errno, "cannot change the mode of", pathOf());
            verboseLog("   %@: mode %04o -> %04o", pathOf(), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(wanted & 07777));
            ++changed_;
        }
        return true;
    }

    // False, for repairItem.
    bool note(int errnum, const char* what, const std::string& path) {
        verboseLog("   %s %@: %s", what, path, Error::posix(errnum).localizedDescription);
        classify(errnum);
        return false;
    }
    // A failure of the walk itself, which says what and where.
    void noteError(const Error& e) {
        verboseLog("   %@", e.localizedDescription);
        classify(static_cast<int>(e.code));
    }
    void classify(int errnum) {
        if (errnum == EPERM || errnum == EACCES) notPermitted_ = true;
        else failed_ = true;
    }

    uid_t owner_;
    bool asRoot_;
    bool notPermitted_ = false;
    bool failed_ = false;
    unsigned changed_ = 0;
};

class LinuxContainerRepairClient : public ContainerRepairClient {
public:
    LinuxContainerRepairClient(std::string home, std::string name) : home_(std::move(home)), name_(std::move(name)) {}

    int doRepair() override {
        int result = run();
        debugLog("repair container %@: %@", name_, repairResultText(result));
        return result;
    }

private:
    int run() {
        if (!isValidContainerName(name_)) return kRepairNoSuchContainer;
        std::string path = appendingPathComponent(containersFolder(home_), name_);
        verboseLog("Repairing permissions of container %@", path);
        auto outcome = [](const Error& e) {
            if (e.domain == QuPOSIXErrorDomain && e.code == ENOENT) return kRepairNoSuchContainer;
            if (e.domain == QuPOSIXErrorDomain && e.code == EACCES) return kRepairNotPermitted;
            return kRepairFailed;
        };
        auto home = OpenFolder::open(home_, true);
        if (!home) return outcome(home.error());
        auto homeStat = home->status();
        if (!homeStat) return kRepairFailed;
        // From the home down, no link is followed: a link there could lead the walk anywhere.
        auto containers = home->openFolder("Library/Containers", true);
        if (!containers) {
            verboseLog("   %@", containers.error());
            return outcome(containers.error());
        }
        struct stat st {};
        if (fstatat(containers->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? kRepairNoSuchContainer : errno == EACCES ? kRepairNotPermitted : kRepairFailed;
        if (!S_ISDIR(st.st_mode)) {
            verboseLog("   %@ is not a folder", path);
            return kRepairNoSuchContainer;
        }
        PermissionRepairWalk walk(homeStat->st_uid, geteuid() == 0);
        walk.run(containers->fd(), name_, path);
        verboseLog("   %u changes, result: %@", walk.changed(), repairResultText(walk.result()));
        return walk.result();
    }

    std::string home_;
    std::string name_;
};

}  // namespace

std::string repairResultText(int result) {
    switch (result) {
    case kContainerRepairSuccess: return "success";
    case kRepairNoSuchContainer: return "no such container";
    case kRepairNotPermitted: return "not permitted";
    case kRepairFailed: return "repair failed";
    default: return format("unknown repair result %d", result);
    }
}

std::unique_ptr<ContainerRepairClient> makeContainerRepairClient(std::string home, std::string name) {
    return std::make_unique<LinuxContainerRepairClient>(std::move(home), std::move(name));
}

}  // namespace veyla::containers
