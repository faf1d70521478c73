// Listing, walking, copying and removing trees by descriptor, never following a link: the one place
// that reads folders, so that links, special files, owners and depth are handled once. A caller
// states its policy (FileTreeOptions, CopyOptions) instead of writing its own loop.
//
// A walk goes down from each parent's open folder and never looks a path up from the top again, so
// a deep tree costs time linear in its size. It keeps an explicit stack, never recursion, and holds
// a bounded number of folders open: one left closed is opened again as ".." of its child on the way
// back up and checked to be the same folder (device and inode), so a folder moved while it is
// walked ends the walk with an error instead of leading it elsewhere. Errors are POSIX errors
// carrying QuFilePathErrorKey, with texts such as "cannot read folder PATH: Permission denied".
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "FileDescriptor.h"
#include "OpenFolder.h"

namespace veyla {

enum class FileType : std::uint8_t { unknown, regular, folder, link, fifo, socket, characterDevice, blockDevice };

FileType fileTypeOf(mode_t mode);

// One entry of a folder as the system lists it. The type comes from the listing itself where the
// file system gives it (no stat), and is unknown where it does not.
struct FolderEntry {
    std::string name;
    FileType type = FileType::unknown;
};

// An open folder stream, closed when the holder goes: the one way a folder is read.
class FolderStream {
public:
    // Reads folder through a description of its own, so that neither the listing's position nor a
    // lock is shared with folder's descriptor. The folder must be open for reading (not searchOnly).
    static Result<FolderStream> open(const OpenFolder& folder);
    // Reads folder from its start through a close-on-exec duplicate of its descriptor, which needs
    // only read permission where open's reopening needs search permission too. The duplicate
    // shares the listing's position with the folder's descriptor: nothing else may read that
    // descriptor while the stream lives.
    static Result<FolderStream> duplicate(const OpenFolder& folder);
    static Result<FolderStream> duplicate(int fd, const std::string& path);
    // Takes over fd, an open folder reached as path.
    static Result<FolderStream> adopt(FileDescriptor fd, const std::string& path);

    // The next entry ("." and ".." left out); nothing at the end.
    Result<std::optional<FolderEntry>> next();
    // The entries not read yet; E2BIG "PATH holds more than N items" as soon as more than
    // maxEntries are read, so a huge folder is never held whole.
    Result<std::vector<FolderEntry>> readToEnd(std::size_t maxEntries = std::numeric_limits<std::size_t>::max());
    // The descriptor of the folder being read, for the *at calls on its entries.
    int fd() const;

private:
    struct Closer {
        void operator()(DIR* stream) const;
    };
    FolderStream(DIR* stream, std::string path) : stream_(stream), path_(std::move(path)) {}
    std::unique_ptr<DIR, Closer> stream_;
    std::string path_;
};

// The entries of folder, in the order the system lists them; E2BIG "PATH holds more than N items"
// as soon as more than maxEntries are read.
Result<std::vector<FolderEntry>> listFolder(const OpenFolder& folder,
                                            std::size_t maxEntries = std::numeric_limits<std::size_t>::max());
// The same for the folder at path (links in path followed, as OpenFolder::open does).
Result<std::vector<FolderEntry>> listFolder(const std::string& path,
                                            std::size_t maxEntries = std::numeric_limits<std::size_t>::max());

// An item met by a walk. Valid for the call it is given to only.
struct TreeEntry {
    int folder;                 // the open folder that holds it
    std::string_view name;      // its name there
    std::string_view relative;  // its path from the walk's top ("a/b/name"; "" for the top itself)
    const struct stat& status;  // its own status (a link's, never its target's)
    std::size_t depth;          // 1 for the entries of the top
};

enum class WalkStep {
    proceed,  // go on; into the entry when it is a folder
    skip,     // go on, but not into this folder
    stop,     // end the walk, successfully
};

struct FileTreeOptions {
    // A folder at this depth or deeper is not entered: ELOOP "PATH is nested more than N folders
    // deep" (with keepGoing, the walk goes on beside it). The top's entries are at depth 1.
    std::size_t maxDepth = std::numeric_limits<std::size_t>::max();
    // What a folder beyond maxDepth says instead, given its path.
    std::function<Error(const std::string& path)> tooDeep;
    // More entries than this in the whole walk: E2BIG "PATH holds more than N items". Entries are
    // counted as their folder is listed, and a listing stops there, so one huge folder is never
    // read whole.
    std::size_t maxEntries = std::numeric_limits<std::size_t>::max();
    // Folders on another mount than the top (another file system, or a bind mount of the same) are
    // visited but not entered.
    bool sameMount = false;
    // Each folder's entries in name order (byte order) rather than the system's.
    bool sorted = false;
    // After a failure on one entry, go on with the others and report the first failure at the end.
    bool keepGoing = false;
    // Asked before each entry; true ends the walk with ECANCELED.
    std::function<bool()> cancelled;
};

struct WalkHooks {
    // Each entry, before a folder is entered (a failure skips the entry; see keepGoing).
    std::function<Result<WalkStep>(const TreeEntry&)> visit;
    // A folder just opened and listed, before its entries; fd is its open descriptor. A failure
    // leaves the folder unwalked (and not left).
    std::function<Status(const TreeEntry&, int fd)> enter;
    // A folder whose entries are all done, with its open descriptor.
    std::function<Status(const TreeEntry&, int fd)> leave;
    // Told of each failure as it happens, a hook's own included (with keepGoing the walk goes on
    // and ends with the first).
    std::function<void(const Error&)> failed;
};

// Walks everything below top, depth first, links never followed.
Status walkTree(const OpenFolder& top, const FileTreeOptions& options, const WalkHooks& hooks);

enum class LinkPolicy {
    copy,    // made again as a link with the same target
    skip,    // left out (skipped is told)
    refuse,  // ELOOP "PATH is a symbolic link, which is not followed here"
};
enum class SpecialFilePolicy {
    refuse,  // ENOTSUP "cannot copy special file PATH"
    skip,    // left out (skipped is told)
};
enum class OwnerPolicy {
    creator,  // what is made belongs to whoever makes it
    source,   // the owner and group of the original
    given,    // CopyOptions::owner
};
enum class OversizePolicy {
    refuse,    // EFBIG "PATH is larger than N bytes"
    keepHead,  // the first maxFileSize bytes
    keepTail,  // the last maxFileSize bytes
};

// A regular file being copied, for CopyOptions::content.
struct FileContent {
    int in;                     // the original, open for reading at its start
    int out;                    // the copy, made empty and private
    const struct stat& opened;  // the original's status when it was opened
    const std::string& source;  // the original's path, for messages
};

// A run of a regular file's bytes about to be written by the copier, for CopyOptions::chunk.
struct FileChunk {
    const FileContent& file;
    std::uint64_t offset;  // where it goes in the copy
    std::uint64_t size;    // at most 1 MiB
};

struct CopyOptions {
    LinkPolicy links = LinkPolicy::copy;
    SpecialFilePolicy specialFiles = SpecialFilePolicy::refuse;
    OwnerPolicy owners = OwnerPolicy::creator;
    FileOwner owner{0, 0};
    // The permission bits kept from the original (07777 & ~(S_ISUID | S_ISGID) drops set-id bits).
    mode_t modeMask = 07777;
    // Copy a file only up to the size it had when opened: a file that grows meanwhile (a log)
    // cannot make the copy run on.
    bool cutAtOpenedSize = false;
    std::optional<std::uint64_t> maxFileSize;
    OversizePolicy oversize = OversizePolicy::refuse;
    // fsync each file and folder made.
    bool flush = false;
    // Fills each regular file's copy in place of the copier, which then sets its owner, mode and
    // times (cutAtOpenedSize, maxFileSize and oversize are the hook's to apply). A failure removes
    // the copy.
    std::function<Status(const FileContent&)> content;
    // Asked before each run of bytes the copier writes (holes of the original, found by
    // SEEK_DATA/SEEK_HOLE, are left holes and are no chunk); a failure ends that file's copy,
    // which is removed. Not asked when content fills the files.
    std::function<Status(const FileChunk&)> chunk;
    // Each change made in the destination (making an item, filling a file when there is no content
    // hook, setting its owner, mode and times, removing a failed copy) runs through it when given,
    // one at a time and never one inside another; false means it ran nothing, the
    // destination being closed to writers, and the copy fails with closed(source path), by default
    // ECANCELED "PATH was not copied: the destination is closed".
    std::function<bool(const std::function<void()>&)> gate;
    std::function<Error(const std::string& path)> closed;
    // What a special file refused says, by default ENOTSUP "cannot copy special file PATH".
    std::function<Error(const std::string& path, mode_t mode)> refusal;
    // Asked for each entry below the top: false leaves it out; a failure is that entry's failure.
    std::function<Result<bool>(const TreeEntry&)> include;
    // Told of each link or special file left out by policy.
    std::function<void(const TreeEntry&)> skipped;
    // Depth, entry bounds, order, keepGoing and cancellation of the walk.
    FileTreeOptions walk;
};

// Copies the entry name of from (a file, folder or link) to destinationName of to, which must not
// exist (EEXIST; nothing is replaced). Modes, times and, by policy, owners are kept; a folder's
// mode is set last, so a folder without write permission is filled first. A file whose copy failed
// is removed; a failure leaves what was copied before it.
Status copyTree(const OpenFolder& from, std::string_view name, const OpenFolder& to, std::string_view destinationName,
                const CopyOptions& options = {});

// Copies up to limit bytes of file.in, from where it stands, to the start of file.out (fewer when the
// original ends first) as copyTree fills a file, for a content hook that keeps a policy of its own
// around the bytes: holes left holes, options.chunk asked before each run of data and each write
// through options.gate (options.closed saying what a closed one means). The copy's length; errors
// "cannot read SOURCE: ..." and "cannot write the copy of SOURCE: ...".
Result<std::uint64_t> copyFileBytes(const FileContent& file, std::uint64_t limit, const CopyOptions& options);

// Removes the entry name of parent and, for a folder, everything in it; nothing there is success.
// Links are removed, never followed. Something added to a folder while it is emptied is removed
// too (one more pass). A folder the caller owns but may not read, search or change (mode 0500, say)
// is made so first, so that it can be emptied; one of someone else is left as it is.
Status removeTree(const OpenFolder& parent, std::string_view name, const FileTreeOptions& options = {});

// Unlinks every entry of the open folder fd but its folders, with system calls only and on a static
// buffer, so that a signal handler may call it (one caller at a time); fd's position is moved.
void removeFilesSignalSafely(int fd);

}  // namespace veyla
