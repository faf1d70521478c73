#include "DiagnosticHarvest/HarvestCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "Foundation/FileTree.h"

namespace nolt::harvest {

using veyla::Error;
using veyla::failure;
using veyla::FileDescriptor;
using veyla::OpenFolder;
using veyla::Result;
using veyla::Status;

namespace {

// Folders nested deeper than this are not copied: a planted tree cannot exhaust descriptors or stack.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

const char* kindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return "item of unknown kind";
}


Error errorWithText(int errnum, std::string text, const std::string& path) {
    Error e = Error::posix(errnum, {}, path);
    e.localizedDescription = std::move(text);
    return e;
}

Error cancelled(const std::string& path) {
    return errorWithText(ECANCELED, "the harvest's time ran out while " + path + " was copied", path);
}

bool isCancelled(const CopyLimits& limits) { return limits.cancelled && limits.cancelled->load(); }

// ENOSPC when writing bytes more into out would leave less than the margin free for others. f_bavail
// is what an unprivileged writer may still take: root's writes could eat the reserved blocks too.
Status checkFreeSpace(int out, std::int64_t bytes, const CopyLimits& limits, const std::string& sourcePath) {
    if (limits.freeSpaceMargin <= 0) return {};
    struct statvfs fs {};
    if (::fstatvfs(out, &fs) != 0) return failure(Error::posix(errno, "cannot examine the bundle's disk", sourcePath));
    const auto available = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
    if (available - bytes >= limits.freeSpaceMargin) return {};
    return failure(errorWithText(ENOSPC,
                                 "not enough free space for " + sourcePath + ": " + std::to_string(available) +
                                     " bytes free, " + std::to_string(limits.freeSpaceMargin) + " kept free",
                                 sourcePath));
}

// Copies size bytes from offset of in (fewer when the source ends sooner) to the start of out with
// the toolkit's copier: holes stay holes, and before each run of data the harvest's time and the
// disk's free space are checked; each write goes through the gate.
Status copyBytes(int in, int out, const struct stat& st, off_t offset, off_t size, const CopyLimits& limits,
                 const std::string& sourcePath) {
    if (::lseek(in, offset, SEEK_SET) < 0) return failure(Error::posix(errno, "cannot copy " + sourcePath, sourcePath));
    veyla::CopyOptions options;
    if (limits.gate) options.gate = [gate = limits.gate](const std::function<void()>& write) { return gate->whileOpen(write); };
    options.closed = [](const std::string& path) { return cancelled(path); };
    options.chunk = [&](const veyla::FileChunk&) -> Status {
        if (isCancelled(limits)) return failure(cancelled(sourcePath));
        return checkFreeSpace(out, 0, limits, sourcePath);
    };
    auto copied = veyla::copyFileBytes(veyla::FileContent{in, out, st, sourcePath}, static_cast<std::uint64_t>(size), options);
    if (!copied) return failure(copied.error());
    return {};
}

// Takes amount from a shared count; false, taking nothing, when it does not hold that much.
bool take(std::atomic<std::int64_t>* count, std::int64_t amount) {
    if (!count) return true;
    std::int64_t left = count->load();
    do {
        if (left < amount) return false;
    } while (!count->compare_exchange_weak(left, left - amount));
    return true;
}

void giveBack(std::atomic<std::int64_t>* count, std::int64_t amount) {
    if (count && amount != 0) count->fetch_add(amount);
}

constexpr std::int64_t kBlockBytes = 512;  // the unit of st_blocks
// An inode as the common file systems make it, and the bytes a name takes in its folder besides
// its characters; a link target this long or longer no longer fits in the inode.
constexpr std::int64_t kInodeBytes = 256;
constexpr std::int64_t kFolderEntryBytes = 8;
constexpr std::int64_t kInlineLinkBytes = 60;

std::int64_t roundedUp(std::int64_t bytes, std::int64_t block) { return (bytes + block - 1) / block * block; }

// What making the item (status st) named name takes on disk besides a file's data.
std::int64_t itemBytes(std::string_view name, const struct stat& st, std::int64_t block) {
    std::int64_t bytes = kInodeBytes + kFolderEntryBytes + roundedUp(static_cast<std::int64_t>(name.size()), 4);
    if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && st.st_size >= kInlineLinkBytes)) bytes += block;
    return bytes;
}

// The path of the item being copied, made only when a message or a record needs it: in a deep tree
// making one for every item would cost time as the square of the depth.
using PathOf = std::function<std::string()>;

// ENOSPC when making one more item would leave fewer free inodes than the margin.
Status checkFreeInodes(int destination, const CopyLimits& limits, const PathOf& pathOf) {
    if (limits.freeInodeMargin <= 0) return {};
    struct statvfs fs {};
    if (::fstatvfs(destination, &fs) != 0) return failure(Error::posix(errno, "cannot examine the bundle's disk", pathOf()));
    if (fs.f_files == 0) return {};  // a file system that counts no inodes (btrfs) cannot run out of them
    const auto available = static_cast<std::int64_t>(fs.f_favail);
    if (available - 1 >= limits.freeInodeMargin) return {};
    const std::string path = pathOf();
    return failure(errorWithText(ENOSPC,
                                 "not enough free inodes for " + path + ": " + std::to_string(available) + " free, " +
                                     std::to_string(limits.freeInodeMargin) + " kept free",
                                 path));
}

// Takes one item from the bundle's count and the source's; E2BIG naming the count that is used up.
Status takeItem(const CopyLimits& limits, const PathOf& pathOf) {
    if (!take(limits.entries, 1)) {
        const std::string path = pathOf();
        return failure(errorWithText(E2BIG, path + " is not copied: the bundle holds as many items as it takes", path));
    }
    if (!take(limits.sourceEntries, 1)) {
        giveBack(limits.entries, 1);
        const std::string path = pathOf();
        return failure(errorWithText(E2BIG, path + " is not copied: as many items of its owner as are taken are copied", path));
    }
    return {};
}

// Admits the item (status st) at path into the destination: the inodes kept free, its place in the
// counts and what it takes besides its data.
Status admitItem(int destination, std::string_view name, const struct stat& st, std::int64_t block,
                 const CopyLimits& limits, const PathOf& pathOf) {
    if (Status inodes = checkFreeInodes(destination, limits, pathOf); !inodes) return inodes;
    if (Status item = takeItem(limits, pathOf); !item) return item;
    if (!take(limits.budget, itemBytes(name, st, block))) {
        giveBack(limits.entries, 1);
        giveBack(limits.sourceEntries, 1);
        const std::string path = pathOf();
        return failure(errorWithText(EFBIG, "the bundle has no room left for " + path + " within its limit", path));
    }
    return {};
}

// True when the item (status st) at path is a further name of a file already copied: it takes its
// place among the items, and onLink is told instead of a copy being made.
Result<bool> isCopiedAlready(const struct stat& st, const CopyLimits& limits, const PathOf& pathOf) {
    if (!limits.copiedFiles || !S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
    auto first = limits.copiedFiles->nameOf(st.st_dev, st.st_ino);
    if (!first) return false;
    if (Status item = takeItem(limits, pathOf); !item) return failure(item.error());
    if (limits.onLink) limits.onLink(LinkedName{pathOf(), *first});
    return true;
}

// Fills out, the copy of the regular file in (its status when opened: st), within the limits: its
// last maxFileBytes bytes, holes kept, charged to the budget by the disk it takes (block: the
// disk's allocation unit).
Status copyContent(int in, int out, const struct stat& st, const std::string& path, std::int64_t block,
                   const CopyLimits& limits) {
    // A sparse file is judged by the blocks it takes, not its length: a sparse report of a terabyte
    // that costs its owner nothing must not cost the bundle a terabyte either. Any other copy takes
    // its length in whole blocks, and a file that holds anything at least one.
    const std::int64_t allocated = static_cast<std::int64_t>(st.st_blocks) * kBlockBytes;
    const bool sparse = allocated < st.st_size;
    const off_t kept = limits.maxFileBytes > 0 ? std::min<off_t>(st.st_size, limits.maxFileBytes) : st.st_size;
    const std::int64_t dense = roundedUp(kept, block);
    const std::int64_t cost =
        sparse ? std::min<std::int64_t>(dense, roundedUp(allocated, block) + static_cast<std::int64_t>(kCopyChunk)) : dense;
    if (!take(limits.budget, cost))
        return failure(errorWithText(EFBIG, "the bundle has no room left for " + path + " within its limit", path));
    Status copied = checkFreeSpace(out, cost, limits, path);
    if (copied) copied = copyBytes(in, out, st, st.st_size - kept, kept, limits, path);
    if (!copied) {
        giveBack(limits.budget, cost);
        return copied;
    }
    // What a sparse copy really took is charged; the rest of the reservation goes back (or more is
    // taken, the budget then going below nothing, which refuses the next copy).
    if (struct stat copy {}; sparse && limits.budget && ::fstat(out, &copy) == 0) {
        const std::int64_t taken = std::max<std::int64_t>(roundedUp(static_cast<std::int64_t>(copy.st_blocks) * kBlockBytes, block),
                                                          kept > 0 ? block : 0);
        giveBack(limits.budget, cost - taken);
    }
    if (limits.copiedFiles && st.st_nlink > 1) limits.copiedFiles->add(st.st_dev, st.st_ino, path);
    if (kept < st.st_size && limits.onCut) limits.onCut(Cut{path, st.st_size, allocated, kept});
    return {};
}

// The copier's policy for the harvest: links as links, special files refused by kind, no set-id
// bit, each file through copyContent, every write through the gate, and everything that can be
// copied copied.
veyla::CopyOptions copyOptions(const std::string& top, int destination, std::int64_t block, const CopyLimits& limits) {
    veyla::CopyOptions options;
    options.links = veyla::LinkPolicy::copy;
    options.modeMask = S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX;  // no set-user-id or set-group-id bit
    options.walk.keepGoing = true;
    // A folder nested too deep is not entered, so a planted tree cannot make the copy endless.
    options.walk.maxDepth = kMaxDepth;
    options.walk.tooDeep = [](const std::string& path) { return errorWithText(ELOOP, path + " is nested too deep to be copied", path); };
    options.refusal = [](const std::string& path, mode_t mode) {
        return errorWithText(EINVAL, path + " is a " + kindName(mode) + ", which is not read", path);
    };
    options.content = [&limits, block](const veyla::FileContent& file) {
        return copyContent(file.in, file.out, file.opened, file.source, block, limits);
    };
    if (limits.gate) options.gate = [gate = limits.gate](const std::function<void()>& write) { return gate->whileOpen(write); };
    options.closed = [](const std::string& path) { return cancelled(path); };
    options.include = [&limits, top, destination, block](const veyla::TreeEntry& entry) -> Result<bool> {
        // Nothing new is started once the harvest's time is up (the folder being copied is named).
        const std::string_view relative = entry.relative;
        if (isCancelled(limits)) {
            const auto slash = relative.rfind('/');
            return failure(cancelled(slash == std::string_view::npos ? top : top + "/" + std::string(relative.substr(0, slash))));
        }
        // A folder the walk's depth bound refuses takes nothing.
        if (S_ISDIR(entry.status.st_mode) && entry.depth >= kMaxDepth) return true;
        const PathOf pathOf = [&] { return top + "/" + std::string(relative); };
        auto copiedAlready = isCopiedAlready(entry.status, limits, pathOf);
        if (!copiedAlready) return failure(copiedAlready.error());
        if (*copiedAlready) return false;
        if (Status admitted = admitItem(destination, entry.name, entry.status, block, limits, pathOf); !admitted)
            return failure(admitted.error());
        return true;
    };
    return options;
}

}  // namespace

Status copyItem(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                const std::string& destinationName, const CopyLimits& limits) {
    const std::string path = source.pathOf(name);
    if (destinationName.empty()) {
        const std::string to = destination.path();
        return failure(Error::posix(EEXIST, "cannot copy " + path + " to " + to, to));
    }
    if (isCancelled(limits)) return failure(cancelled(path));
    struct stat st {};
    if (::fstatat(source.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(Error::posix(errno, "cannot examine " + path, path));
    const PathOf pathOf = [&path] { return path; };
    auto copiedAlready = isCopiedAlready(st, limits, pathOf);
    if (!copiedAlready) return failure(copiedAlready.error());
    if (*copiedAlready) return {};
    // The disk's allocation unit, which every file's data takes whole.
    struct statvfs fs {};
    std::int64_t block = 4096;
    if (::fstatvfs(destination.fd(), &fs) == 0 && fs.f_frsize > 0) block = static_cast<std::int64_t>(fs.f_frsize);
    if (Status admitted = admitItem(destination.fd(), destinationName, st, block, limits, pathOf); !admitted) return admitted;
    Status copied = veyla::copyTree(source, name, destination, destinationName, copyOptions(path, destination.fd(), block, limits));
    // An item that left nothing behind gives its place back (what failed inside a folder keeps it).
    if (struct stat left {}; !copied && ::fstatat(destination.fd(), destinationName.c_str(), &left, AT_SYMLINK_NOFOLLOW) != 0) {
        giveBack(limits.entries, 1);
        giveBack(limits.sourceEntries, 1);
        giveBack(limits.budget, itemBytes(destinationName, st, block));
    }
    return copied;
}

Status removeItem(const OpenFolder& parent, const std::string& name) {
    veyla::FileTreeOptions options;
    options.keepGoing = true;
    return veyla::removeTree(parent, name, options);
}

Status giveToOwner(const OpenFolder& parent, const std::string& name, veyla::FileOwner owner) {
    const std::string path = parent.pathOf(name);
    auto cannotChange = [](int errnum, const std::string& item) {
        return failure(Error::posix(errnum, "cannot change the owner of " + item, item));
    };
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Status() : failure(Error::posix(errno, "cannot examine " + path, path));
    // A link is given as the link; anything else but a folder by its name without following it.
    if (!S_ISDIR(st.st_mode)) {
        if (::fchownat(parent.fd(), name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
            return cannotChange(errno, path);
        return {};
    }
    auto folder = parent.openFolder(name);
    if (!folder) return failure(folder.error());
    veyla::FileTreeOptions options;
    options.keepGoing = true;
    veyla::WalkHooks hooks;
    hooks.visit = [&](const veyla::TreeEntry& entry) -> Result<veyla::WalkStep> {
        if (S_ISDIR(entry.status.st_mode)) return veyla::WalkStep::proceed;  // given when left
        const std::string child(entry.name);
        if (::fchownat(entry.folder, child.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
            return cannotChange(errno, folder->pathOf(entry.relative));
        return veyla::WalkStep::proceed;
    };
    hooks.leave = [&](const veyla::TreeEntry& entry, int fd) -> Status {
        if (::fchown(fd, owner.uid, owner.gid) != 0) return cannotChange(errno, folder->pathOf(entry.relative));
        return {};
    };
    Status result = veyla::walkTree(*folder, options, hooks);
    if (::fchown(folder->fd(), owner.uid, owner.gid) != 0 && result) result = cannotChange(errno, path);
    return result;
}

}  // namespace nolt::harvest
