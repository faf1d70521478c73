// Copying items into the diagnostic bundle. The collector runs as root over folders that other users
// can write (their homes), so every step here is made from an open folder and follows no link: a link
// is copied as a link, a folder is walked by descriptor, and only regular files are opened for
// reading. What a user's file costs the bundle is bounded (its tail, its blocks, the bundle's budget
// and the disk's margin), and the harvest's limit stops a copy under way. The walking, copying and
// removing are the file-tree toolkit's (Foundation/FileTree.h); this is the harvest's policy for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "Foundation/Error.h"
#include "Foundation/OpenFolder.h"

namespace nolt::harvest {

// The one way into the bundle for everything that writes there while steps may still run: a write
// runs only while the gate is open, and closing waits for the writes under way, so once close has
// returned nothing writes into the bundle any more (finishing then archives or removes it).
class WriteGate {
public:
    // Runs write and returns true while the gate is open; false, running nothing, once it is closed.
    template <class F>
    bool whileOpen(F&& write) {
        std::shared_lock lock(mutex_);
        if (closed_) return false;
        write();
        return true;
    }
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
    }
    bool isClosed() const {
        std::shared_lock lock(mutex_);
        return closed_;
    }

private:
    mutable std::shared_mutex mutex_;
    bool closed_ = false;
};

// A file copied as its tail only, because it was larger than the per-file limit.
struct Cut {
    std::string path;
    std::int64_t size;       // its length
    std::int64_t allocated;  // the bytes its blocks take on disk (less than size for a sparse file)
    std::int64_t kept;       // the bytes at its end that were copied
};

// A name of a file with several names (hard links) that is not copied: the bundle already holds
// the file under first.
struct LinkedName {
    std::string path;
    std::string first;
};

// The files with several names that a harvest has copied, by device and inode, each with the name
// it was copied under: every further name of one is recorded, not copied again.
class CopiedFiles {
public:
    std::optional<std::string> nameOf(dev_t device, ino_t inode) const {
        std::lock_guard lock(mutex_);
        auto found = names_.find({device, inode});
        if (found == names_.end()) return std::nullopt;
        return found->second;
    }
    // Keeps the first name given for a file.
    void add(dev_t device, ino_t inode, const std::string& path) {
        std::lock_guard lock(mutex_);
        names_.try_emplace({device, inode}, path);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, std::string> names_;
};

// What a harvest may take. A zero limit is no limit.
struct CopyLimits {
    // A longer file keeps its last maxFileBytes bytes (a log's latest part); onCut is told.
    std::int64_t maxFileBytes = 0;
    // The bytes the bundle may still take on disk, shared by every copy. Each item made is charged
    // its inode and its name in its folder (a folder also its first block, a link too long to be
    // kept in its inode a block); a file's data its length rounded up to the disk's block, at least
    // one block when it holds anything, or for a sparse file the blocks its copy really takes (holes
    // cost nothing). A copy reserves before it writes and gives back what it did not use; what does
    // not fit is refused with EFBIG.
    std::atomic<std::int64_t>* budget = nullptr;
    // The items (files, folders, links, and the further names of a file) the bundle, and the source
    // being harvested (one user's reports), may still take: one each; E2BIG once one has none.
    std::atomic<std::int64_t>* entries = nullptr;
    std::atomic<std::int64_t>* sourceEntries = nullptr;
    // The free space (f_bavail: never the blocks kept for root) that must remain on the bundle's
    // file system, checked before each copy and after each chunk; ENOSPC otherwise.
    std::int64_t freeSpaceMargin = 0;
    // The free inodes (f_favail) that must remain, checked before each item is made; ENOSPC
    // otherwise. A file system that counts no inodes is not held to it.
    std::int64_t freeInodeMargin = 0;
    // A file with several names is copied once, under the first name met; each further name is told
    // to onLink and made nowhere, so neither the bundle nor its archive holds the file twice.
    CopiedFiles* copiedFiles = nullptr;
    std::function<void(const LinkedName&)> onLink;
    // Set when the harvest's time is up: a copy under way stops at its next chunk, removes its
    // partial file and fails with ECANCELED; nothing new is started.
    const std::atomic<bool>* cancelled = nullptr;
    // Every write into the destination goes through it when given.
    WriteGate* gate = nullptr;
    std::function<void(const Cut&)> onCut;
};

// Copies the entry name of source to destinationName in destination, where nothing may stand yet
// (EEXIST otherwise; an empty destinationName names destination itself, which stands). A link is
// made anew with the same target text; a regular file gets the bytes it held when it was opened
// (one that grows meanwhile is cut at that size); a folder gets everything in it, what can be copied
// being copied when some of it cannot (the first failure is returned). FIFOs, sockets and devices
// are never opened: they fail with EINVAL naming their kind. Copies keep their permission bits and
// modification times but no set-user-id or set-group-id bit, and a sparse file's holes stay holes.
// A failed file copy leaves no partial file behind. limits bound what the copy takes (above); a
// file that limits.copiedFiles holds already is not copied (onLink is told), which is success.
veyla::Status copyItem(const veyla::OpenFolder& source, const std::string& name, const veyla::OpenFolder& destination,
                       const std::string& destinationName, const CopyLimits& limits = {});

// Removes the entry name of parent with everything in it. Walks by descriptor and follows no link,
// also when the tree changes meanwhile: a folder swapped for a link is removed as the link. Goes on
// past what cannot be removed and returns the first failure.
veyla::Status removeItem(const veyla::OpenFolder& parent, const std::string& name);

// Gives the entry name of parent and everything in it to owner, modes unchanged. Each item is changed
// through its own descriptor (a link itself, never what it leads to), and a folder is given only
// after everything in it, so the new owner cannot write in a folder the walk is still inside and
// lead it elsewhere. Goes on past what cannot be changed and returns the first failure.
veyla::Status giveToOwner(const veyla::OpenFolder& parent, const std::string& name, veyla::FileOwner owner);

}  // namespace nolt::harvest
