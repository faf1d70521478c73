/*
 * Restores a container folder to a state its user can work with: as root, entries are given to the
 * owner of the home folder, and in either case the owner gains the permission bits needed to read,
 * write and enter. The client checks the name, opens its way from the home to the containers
 * folder and hands the container to a recursive walk that works through open descriptors. Faults
 * met in the walk don't stop it; they set flags, from which one result code is made at the end.
 */
#include "ContainerRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

class RepairWalk {
public:
    RepairWalk(uid_t owner, bool asRoot) : owner_(owner), asRoot_(asRoot) {}

    // Repairs the entry name of the folder parent, and below it.
    void repair(int parent, const std::string& name, const std::string& path) {
        // O_PATH needs no permission on the item itself, so even a file of mode 0000 can be opened
        // here and repaired. The later steps use this descriptor, so they stay on the same inode
        // if the name is replaced meanwhile.
        Fd item(openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (item.get() < 0) return note(errno, "cannot open", path);
        struct stat st {};
        if (fstat(item.get(), &st) != 0) return note(errno, "cannot examine", path);
        // A file of someone else with more names may be a hard link to a file outside the container:
        // it is left alone, as a symbolic link out would be.
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && st.st_uid != owner_) {
            // Folders are exempt from this test because their link count can exceed 1 through
            // their subfolders alone.
            verboseLog("   %@: left alone, it has other hard links and belongs to user %u", path, static_cast<unsigned>(st.st_uid));
            notPermitted_ = true;
            return;
        }
        if (asRoot_ && st.st_uid != owner_) {
            int flags = AT_EMPTY_PATH | (S_ISLNK(st.st_mode) ? AT_SYMLINK_NOFOLLOW : 0);
            // The empty path with AT_EMPTY_PATH means the item behind the descriptor; a group of
            // -1 leaves the group as it is.
            if (fchownat(item.get(), "", owner_, static_cast<gid_t>(-1), flags) != 0) return note(errno, "cannot change the owner of", path);
            verboseLog("   %@: owner %u -> %u", path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner_));
            ++changed_;
            // A change of owner can clear the set-user-ID and set-group-ID bits, so the mode is
            // read again; working from the old one, the chmod below could put them back.
            if (fstat(item.get(), &st) != 0) return note(errno, "cannot examine", path);
        }
        if (S_ISLNK(st.st_mode)) return;  // a link's own mode means nothing, and it is never followed
        // Without root the owner can't be changed, so a foreign entry makes the result "not
        // permitted" even if its mode is fine. The walk still goes on.
        if (!asRoot_ && st.st_uid != geteuid()) notPermitted_ = true;
        // Bits are only added: a file of 0440 becomes 0640, a folder of 0050 becomes 0750.
        mode_t wanted = st.st_mode | S_IRUSR | S_IWUSR | (S_ISDIR(st.st_mode) ? S_IXUSR : 0);
        if ((wanted & 07777) != (st.st_mode & 07777)) {
            // An O_PATH descriptor cannot be chmod'ed directly; its /proc name reaches exactly that inode.
            std::string self = format("/proc/self/fd/%d", item.get());
            if (chmod(self.c_str(), wanted & 07777) != 0) return note(errno, "cannot change the mode of", path);
            verboseLog("   %@: mode %04o -> %04o", path, static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(wanted & 07777));
            ++changed_;
        }
        if (!S_ISDIR(st.st_mode)) return;
        // Must follow the chmod: for a process that isn't root, listing the folder and reaching
        // its children depend on the bits just added.
        Fd folder(openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return note(errno, "cannot read folder", path);
        for (const auto& child : entryNames(folder.get(), path)) repair(folder.get(), child, appendingPathComponent(path, child));
    }

    // A failure outranks a refusal: one EIO among several EACCES gives kRepairFailed.
    int result() const {
        if (failed_) return kRepairFailed;
        if (notPermitted_) return kRepairNotPermitted;
        return kContainerRepairSuccess;
    }
    unsigned changed() const { return changed_; }

private:
    // The names in folder, read through a duplicate of its descriptor, which stays open for the
    // children while the stream is let go. A listing that fails part way keeps the names read before.
    std::vector<std::string> entryNames(int folder, const std::string& path) {
        std::vector<std::string> names;
        Fd dup(fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!dup) {
            note(errno, "cannot read folder", path);
            return names;
        }
        auto listing = FolderStream::adopt(std::move(dup), path);
        if (!listing) {
            note(static_cast<int>(listing.error().code), "cannot read folder", path);
            return names;
        }
        for (;;) {
            auto entry = listing->next();
            if (!entry) {
                note(static_cast<int>(entry.error().code), "cannot read folder", path);
                break;
            }
            // A successful read without an entry marks the end of the folder.
            if (!*entry) break;
            names.push_back(std::move((*entry)->name));
        }
        return names;
    }

    // Ends work on one entry only, so its siblings are still repaired. An entry that vanishes
    // between listing and opening (ENOENT) counts as a failure.
    void note(int errnum, const char* what, const std::string& path) {
        verboseLog("   %s %@: %s", what, path, Error::posix(errnum).localizedDescription);
        if (errnum == EPERM || errnum == EACCES) notPermitted_ = true;
        else failed_ = true;
    }

    uid_t owner_;
    bool asRoot_;
    bool notPermitted_ = false;
    bool failed_ = false;
    // Owner and mode changes count separately, so one entry can add 2.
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
        // Sorts errors from opening folders; a POSIX code other than ENOENT and EACCES, such as
        // ELOOP, becomes kRepairFailed.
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
        // The status was taken without following links, so a symbolic link under the container's
        // name ends here too, even if it points to a folder.
        if (!S_ISDIR(st.st_mode)) {
            verboseLog("   %@ is not a folder", path);
            return kRepairNoSuchContainer;
        }
        // The target owner is the home's, not the caller's: root repairing the home of user 1000
        // gives entries to 1000.
        RepairWalk walk(homeStat->st_uid, geteuid() == 0);
        walk.repair(containers->fd(), name_, path);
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
