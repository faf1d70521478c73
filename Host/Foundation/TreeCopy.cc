// Copying a tree: what the policy keeps of each item, made again below a destination folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "FileIO.h"
#include "FileTree.h"
#include "FileTreeInternals.h"

namespace veyla {

namespace {

using filetree::changedMeanwhile;
using filetree::described;
using filetree::FolderChain;
using filetree::joined;
using filetree::kFolderFlags;
using filetree::sameItem;

// The most one round of the copy takes, and so the most that passes between two calls of
// options.chunk or in one write through the gate. It is also the size of the buffer.
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Copies up to limit bytes of file.in from where it stands to the start of file.out (fewer when the
// original ends first); the length of the copy. A sparse original's holes are found with SEEK_DATA
// and SEEK_HOLE and left holes; the kernel copies the data where it can. Each write runs through
// throughGate, after options.chunk.
Result<std::uint64_t> copyRuns(const FileContent& file, std::uint64_t limit, const CopyOptions& options,
                               const std::function<Status(const std::function<void()>&)>& throughGate,
                               const std::function<Error(int)>& cannotRead, const std::function<Error(int)>& cannotWrite) {
    const int in = file.in, out = file.out;
    auto readFailure = [&](int errnum) { return failure(cannotRead(errnum)); };
    auto writeFailure = [&](int errnum) { return failure(cannotWrite(errnum)); };
    // The source may have been positioned past its start to keep only a tail, while the copy
    // always begins at 0. Byte done of the copy is therefore byte start + done of the source.
    const off_t start = lseek(in, 0, SEEK_CUR);
    if (start < 0) return readFailure(errno);
    // Holes are looked for only where the blocks say there are some.
    bool holes = static_cast<std::uint64_t>(file.opened.st_blocks) * 512 < static_cast<std::uint64_t>(file.opened.st_size);
    // Tried first; once it fails or copies nothing, the rest of this file goes through the buffer.
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    std::uint64_t done = 0, written = 0;  // the copy's length so far, and how much of it is data
    while (done < limit) {
        off_t inAt = start + static_cast<off_t>(done);
        std::uint64_t dataLeft = limit - done;
        if (holes) {
            const off_t data = lseek(in, inAt, SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                // Nothing but a hole up to the end: the copy is as long as the original now is.
                struct stat now {};
                if (fstat(in, &now) != 0) return readFailure(errno);
                // The hole counts only up to limit, as data does.
                if (now.st_size > inAt) done += std::min<std::uint64_t>(static_cast<std::uint64_t>(now.st_size - inAt), limit - done);
                break;
            }
            if (data < 0) {
                holes = false;  // a file system that cannot tell: everything is data
                continue;
            }
            if (data > inAt) {
                // Moving done on without writing leaves the hole in the copy, because the next
                // write lands beyond it. After a hole of 4096 bytes at the start, done is 4096 and
                // written still 0.
                done += std::min<std::uint64_t>(static_cast<std::uint64_t>(data - inAt), limit - done);
                continue;
            }
            const off_t hole = lseek(in, inAt, SEEK_HOLE);
            // The run stops where the next hole begins, so that the hole is not filled with zeros.
            // If no hole is reported past inAt, dataLeft stays as it was.
            if (hole > inAt) dataLeft = std::min<std::uint64_t>(dataLeft, static_cast<std::uint64_t>(hole - inAt));
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft, kCopyChunk));
        // This can be asked more than once for the same range: an interrupted kernel copy, or the
        // change to the buffer, begins the round again with done unchanged.
        if (options.chunk)
            if (auto allowed = options.chunk(FileChunk{file, done, want}); !allowed) return failure(allowed.error());
        off_t outAt = static_cast<off_t>(done);
        ssize_t n = 0;
        int error = 0;
        if (kernelCopy) {
            // errno is kept inside the gated call, because the gate may make calls of its own
            // before it returns. The offsets are passed explicitly and worked out anew from done
            // in each round, so neither file's own position matters.
            auto open = throughGate([&] { n = copy_file_range(in, &inAt, out, &outAt, want, 0), error = errno; });
            if (!open) return failure(open.error());
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                written = done;
                continue;
            }
            if (n < 0 && error == EINTR) continue;
            // These errors concern the destination, so they are reported as a failed write. The
            // errors left out of the next test mean that the kernel cannot copy between these two
            // files, and the buffer is tried instead.
            if (n < 0 && (error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS)) return writeFailure(error);
            if (n < 0 && error != EXDEV && error != ENOSYS && error != EINVAL && error != EOPNOTSUPP && error != EPERM)
                return readFailure(error);
            // The end, or a file system that copies nothing this way: reading says which.
            kernelCopy = false;
            continue;
        }
        if (!buffer) buffer.reset(new char[kCopyChunk]);
        n = pread(in, buffer.get(), want, inAt);
        if (n < 0) {
            if (errno == EINTR) continue;
            return readFailure(errno);
        }
        // The source has ended, perhaps before limit; done is then the length of the copy.
        if (n == 0) break;
        // pwrite may take fewer bytes than offered, so the rest is offered again from put. Each
        // attempt passes the gate anew.
        for (ssize_t put = 0; put < n;) {
            ssize_t w = 0;
            auto open = throughGate([&] {
                w = pwrite(out, buffer.get() + put, static_cast<std::size_t>(n - put), outAt + put), error = errno;
            });
            if (!open) return failure(open.error());
            if (w < 0) {
                if (error == EINTR) continue;
                return writeFailure(error);
            }
            put += w;
        }
        done += static_cast<std::uint64_t>(n);
        written = done;
    }
    if (done > written) {
        // A copy that ends in a hole gets its length here.
        int cut = 0, error = 0;
        // With 4096 bytes of data and then a hole up to 10000, written is 4096 and done 10000, and
        // the file is extended to 10000 without any block being written.
        auto open = throughGate([&] { cut = ftruncate(out, static_cast<off_t>(done)), error = errno; });
        if (!open) return failure(open.error());
        if (cut != 0) return writeFailure(error);
    }
    return done;
}

// Copies one tree. Paths are made only for errors: in a deep tree a path is as long as the tree is
// deep, and making one for each item would make the copy quadratic.
class Copier {
public:
    explicit Copier(const CopyOptions& options) : options_(options) {}

    // Anything but a folder is copied directly. For a folder, the top is made here and its
    // contents come from walkTree: visit copies files and links, enter makes a folder, leave
    // finishes it. An empty relative path stands for the top.
    Status copy(const OpenFolder& from, std::string_view name, const OpenFolder& to, std::string_view destinationName) {
        const std::string sourceName(name), targetName(destinationName);
        source_ = from.pathOf(name);
        destination_ = to.pathOf(destinationName);
        struct stat st {};
        if (fstatat(from.fd(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(Error::posixAt(errno, "cannot examine", source_));
        if (!S_ISDIR(st.st_mode)) return copyItem(TreeEntry{from.fd(), sourceName, {}, st, 0}, to.fd(), targetName);
        FileDescriptor folder(openat(from.fd(), sourceName.c_str(), kFolderFlags));
        if (!folder) return failure(Error::posixAt(errno, "cannot read folder", source_));
        struct stat opened {};
        if (fstat(folder.get(), &opened) != 0) return failure(Error::posixAt(errno, "cannot examine", source_));
        // The name could have been given to another folder between the examination and the
        // opening, so the descriptor must be the item examined.
        if (!sameItem(opened, st)) return failure(changedMeanwhile(source_));
        // The top must be on made_ before the walk starts, since the first entries are put into
        // made_.top().
        if (auto made = makeFolder(to.fd(), targetName, {}, opened); !made) return made;
        OpenFolder top(std::move(folder), source_);
        WalkHooks hooks;
        hooks.visit = [this](const TreeEntry& entry) { return visit(entry); };
        // Each folder entered is pushed on made_ and popped by leave, so made_.top() is always the
        // destination of the folder being walked.
        hooks.enter = [this](const TreeEntry& entry, int) { return makeFolder(made_.top(), std::string(entry.name), entry.relative, entry.status); };
        hooks.leave = [this](const TreeEntry& entry, int) { return leave(entry); };
        Status walked = walkTree(top, options_.walk, hooks);
        // Looked at before the result of the walk, because leave reports success after setting
        // broken_ and visit merely stops the walk.
        if (broken_) return failure(*broken_);
        // With keepGoing, the top still gets its mode and times after a failure, and the failure
        // of the walk is what is returned.
        if (!walked && !options_.walk.keepGoing) return walked;
        auto topFolder = made_.pop([&] { return destination_; });
        if (!topFolder) return failure(topFolder.error());
        Status finished = finishFolder(topFolder->get(), opened, {});
        return walked ? finished : walked;
    }

private:
    std::string sourceOf(std::string_view relative) const { return joined(source_, relative); }
    std::string destinationOf(std::string_view relative) const { return joined(destination_, relative); }
    Error cannot(int errnum, std::string_view what, std::string_view relative, bool ofSource) const {
        return Error::posixAt(errnum, what, ofSource ? sourceOf(relative) : destinationOf(relative));
    }

    // Runs change, a change in the destination, through the gate when there is one.
    template <class F>
    Status throughGate(std::string_view relative, F&& change) const {
        // Without a gate the change runs at once. A gate must run it before returning true: it is
        // passed by reference, and callers read the variables it sets straight afterwards. False
        // means the destination is closed and ends in an error.
        if (!options_.gate) {
            change();
            return {};
        }
        if (options_.gate(std::function<void()>(std::ref(change)))) return {};
        const std::string path = sourceOf(relative);
        if (options_.closed) return failure(options_.closed(path));
        return failure(described(ECANCELED, path + " was not copied: the destination is closed", path));
    }

    Error refused(const TreeEntry& entry, mode_t mode) const {
        if (options_.refusal) return options_.refusal(sourceOf(entry.relative), mode);
        return cannot(ENOTSUP, "cannot copy special file", entry.relative, true);
    }

    Result<WalkStep> visit(const TreeEntry& entry) {
        if (broken_) return WalkStep::stop;
        if (options_.include) {
            auto wanted = options_.include(entry);
            // A failing include is an error of the entry, while a plain no leaves the entry out
            // without one.
            if (!wanted) return failure(wanted.error());
            if (!*wanted) return WalkStep::skip;
        }
        if (S_ISDIR(entry.status.st_mode)) return WalkStep::proceed;  // made when entered
        if (auto copied = copyItem(entry, made_.top(), std::string(entry.name)); !copied) return failure(copied.error());
        return WalkStep::proceed;
    }

    Status leave(const TreeEntry& entry) {
        std::string_view relative = entry.relative;
        auto slash = relative.rfind('/');
        // The folder above "a/b/c" is "a/b"; for a name without a slash it is empty, which stands
        // for the top.
        auto above = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
        auto folder = made_.pop([&] { return destinationOf(above); });
        if (!folder) {
            broken_ = folder.error();  // the copy is no longer where it was made: nothing more goes in
            return {};
        }
        // Mode and times come last: making the entries changes the folder's modification time, and
        // a mode without write permission could keep them from being made.
        return finishFolder(folder->get(), entry.status, relative);
    }

    // Called inside the gate.
    Status giveOwner(int fd, const char* name, const struct stat& st, std::string_view relative) const {
        // Under this policy the item keeps the owner it got when it was made.
        if (options_.owners == OwnerPolicy::creator) return {};
        const FileOwner owner = options_.owners == OwnerPolicy::source ? ownerOf(st) : options_.owner;
        // A name is given only for a symbolic link, which has no descriptor here and must not be
        // followed; files and folders are changed through their descriptor.
        int done = name ? fchownat(fd, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) : fchown(fd, owner.uid, owner.gid);
        if (done != 0) return failure(cannot(errno, "cannot set the owner of", relative, false));
        return {};
    }

    // Keeps the permission, set-user-ID, set-group-ID and sticky bits that the mask lets through.
    // With a mask of 0777, a mode of 04755 becomes 0755.
    mode_t modeOf(const struct stat& st) const { return st.st_mode & 07777 & options_.modeMask; }

    // Makes the folder name in parent, private until its mode is set when it is left, given to its
    // owner by policy, and pushes it on made_.
    Status makeFolder(int parent, const std::string& name, std::string_view relative, const struct stat& source) {
        int made = 0, error = 0;
        if (auto open = throughGate(relative, [&] { made = mkdirat(parent, name.c_str(), S_IRWXU), error = errno; }); !open)
            return open;
        if (made != 0) return failure(cannot(error, "cannot create folder", relative, false));
        // Opening and examining change nothing in the destination, so they stay outside the gate,
        // and only mkdirat and the change of owner pass it.
        FileDescriptor fd(openat(parent, name.c_str(), kFolderFlags));
        if (!fd) return failure(cannot(errno, "cannot open folder", relative, false));
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) return failure(cannot(errno, "cannot examine", relative, false));
        Status given;
        if (auto open = throughGate(relative, [&] { given = giveOwner(fd.get(), nullptr, source, relative); }); !open) return open;
        if (!given) return given;
        // Pushed only when every step has succeeded, so a failure leaves made_ as it was.
        made_.push(std::move(fd), st);
        return {};
    }

    Status finishFolder(int fd, const struct stat& st, std::string_view relative) const {
        int changed = 0, error = 0, flushed = 0, flushError = 0;
        auto open = throughGate(relative, [&] {
            // A failed fchmod does not keep the times and the flush from being done; its error is
            // kept apart and reported first. The flush comes last so that it covers the mode and
            // the times.
            changed = fchmod(fd, modeOf(st)), error = errno;
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)futimens(fd, times);
            if (options_.flush) flushed = fsync(fd), flushError = errno;
        });
        if (!open) return open;
        if (changed != 0) return failure(cannot(error, "cannot set the mode of", relative, false));
        if (flushed != 0) return failure(cannot(flushError, "cannot flush", relative, false));
        return {};
    }

    Status skip(const TreeEntry& entry) const {
        // Leaving an entry out counts as success; the callback is how the caller learns of it.
        if (options_.skipped) options_.skipped(entry);
        return {};
    }

    // Copies the entry (not a folder) into the folder to as name.
    Status copyItem(const TreeEntry& entry, int to, const std::string& name) {
        const struct stat& st = entry.status;
        if (S_ISLNK(st.st_mode)) {
            if (options_.links == LinkPolicy::skip) return skip(entry);
            if (options_.links == LinkPolicy::refuse) return failure(linkNotFollowed(sourceOf(entry.relative)));
            return copyLink(entry, to, name);
        }
        if (S_ISREG(st.st_mode)) return copyFile(entry, to, name);
        if (options_.specialFiles == SpecialFilePolicy::skip) return skip(entry);
        return failure(refused(entry, st.st_mode));
    }

    Status copyLink(const TreeEntry& entry, int to, const std::string& name) {
        const struct stat& st = entry.status;
        const std::string from(entry.name);
        // The path is made only for an error.
        auto target = readLinkAt(entry.folder, from, {});
        // The error of readLinkAt was made with an empty path, so only its code is kept and the
        // path is added here.
        if (!target) return failure(cannot(static_cast<int>(target.error().code), "cannot read link", entry.relative, true));
        int made = 0, error = 0;
        Status given;
        auto open = throughGate(entry.relative, [&] {
            made = symlinkat(target->c_str(), to, name.c_str()), error = errno;
            if (made != 0) return;
            // Owner and times are set on the link by name, without following it. No mode is set,
            // since Linux has none to set for a link. The times are tried even when the owner
            // could not be set.
            given = giveOwner(to, name.c_str(), st, entry.relative);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        });
        if (!open) return open;
        if (made != 0) return failure(cannot(error, "cannot create link", entry.relative, false));
        return given;
    }

    Status copyFile(const TreeEntry& entry, int to, const std::string& name) {
        const std::string from(entry.name);
        const std::string_view relative = entry.relative;
        // The source may have been swapped since it was examined: O_NOFOLLOW refuses a link, and
        // O_NOCTTY keeps a terminal from becoming the controlling one.
        FileDescriptor in(openat(entry.folder, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!in) return failure(cannot(errno, "cannot read", relative, true));
        struct stat opened {};
        // From here on this status is used instead of the entry's, so size, mode, owner and times
        // belong to the file really read.
        if (fstat(in.get(), &opened) != 0) return failure(cannot(errno, "cannot examine", relative, true));
        if (!S_ISREG(opened.st_mode)) {
            // Replaced by something else since it was examined.
            if (options_.specialFiles == SpecialFilePolicy::skip) return skip(entry);
            return failure(refused(entry, opened.st_mode));
        }
        // O_NONBLOCK, which kept a FIFO swapped in from blocking the open, has no effect on a regular
        // file: it stays, sparing a call per file.
        if (options_.content) return copyContent(in.get(), to, name, opened, relative);
        const auto size = static_cast<std::uint64_t>(opened.st_size);
        std::uint64_t limit = options_.cutAtOpenedSize ? size : kUnbounded;
        bool checkGrowth = false;
        if (options_.maxFileSize) {
            const std::uint64_t most = *options_.maxFileSize;
            // A file already too large is refused before anything is made in the destination.
            if (size > most && options_.oversize == OversizePolicy::refuse) return failure(tooLarge(relative));
            // To keep the last 30 bytes of 100, reading starts at 70. Under a policy that neither
            // refuses nor keeps the tail, reading starts at 0 and the limit cuts the end off.
            if (size > most && options_.oversize == OversizePolicy::keepTail &&
                lseek(in.get(), static_cast<off_t>(size - most), SEEK_SET) < 0)
                return failure(cannot(errno, "cannot read", relative, true));
            if (limit > most) {
                // A file that grows past the bound while it is read is still refused: one byte more shows it.
                checkGrowth = options_.oversize == OversizePolicy::refuse;
                // With a bound of 10 the limit becomes 11, and a copy of 11 bytes proves growth.
                // The addition cannot wrap, since most is below limit here.
                limit = checkGrowth ? most + 1 : most;
            }
        }
        return createFilled(to, name, relative, [&](int out) { return fill(in.get(), out, limit, checkGrowth, opened, relative); });
    }

    // The callback decides what is written, and the size bounds in the options are not applied on
    // this way. Owner, mode and times are still set as for a plain copy.
    Status copyContent(int in, int to, const std::string& name, const struct stat& opened, std::string_view relative) {
        return createFilled(to, name, relative, [&](int out) {
            const std::string source = sourceOf(relative);
            if (auto filled = options_.content(FileContent{in, out, opened, source}); !filled) return filled;
            return finishFile(out, opened, relative);
        });
    }

    // Makes the file name in to, private and empty, and has write fill it; removes it when that fails.
    template <class Write>
    Status createFilled(int to, const std::string& name, std::string_view relative, const Write& write) {
        FileDescriptor out;
        int error = 0;
        if (auto open = throughGate(relative, [&] {
                // O_EXCL makes the copy fail rather than write into something already there. The
                // file is readable by its creator alone until finishFile sets the final mode.
                out = FileDescriptor(openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
                error = errno;
            });
            !open)
            return open;
        if (!out) {
            struct stat there {};
            // This look only chooses a clearer message; the creation has failed already.
            if (error == EEXIST && fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode)) {
                const std::string path = destinationOf(relative);
                return failure(described(EEXIST, "cannot create " + path + ": a symbolic link is in its place", path));
            }
            return failure(cannot(error, "cannot create", relative, false));
        }
        Status written = write(out.get());
        if (!written) {
            // The descriptor is closed before the name is removed. The outcome of the removal is
            // dropped, so the caller sees the failure that led to it.
            out = FileDescriptor();
            (void)throughGate(relative, [&] { unlinkat(to, name.c_str(), 0); });
        }
        return written;
    }

    Error tooLarge(std::string_view relative) const {
        const std::string path = sourceOf(relative);
        return described(EFBIG, path + " is larger than " + std::to_string(*options_.maxFileSize) + " bytes", path);
    }

    Status fill(int in, int out, std::uint64_t limit, bool checkGrowth, const struct stat& st, std::string_view relative) {
        const std::string source = sourceOf(relative);
        const FileContent file{in, out, st, source};
        auto copied = copyBytes(file, limit, relative);
        if (!copied) return failure(copied.error());
        // The extra byte was there, so the file passed the bound while being read. The error makes
        // createFilled remove the copy.
        if (checkGrowth && *copied == limit) return failure(tooLarge(relative));
        return finishFile(out, st, relative);
    }

    Result<std::uint64_t> copyBytes(const FileContent& file, std::uint64_t limit, std::string_view relative) {
        // Binds the gate and both error makers to this entry, so that copyRuns needs no knowledge
        // of trees and paths are built only on failure.
        return copyRuns(
            file, limit, options_,
            [&](const std::function<void()>& change) { return throughGate(relative, change); },
            [&](int errnum) { return cannot(errnum, "cannot read", relative, true); },
            [&](int errnum) { return cannot(errnum, "cannot write", relative, false); });
    }

    // Gives the filled copy out the owner, mode and times of the original (status st).
    Status finishFile(int out, const struct stat& st, std::string_view relative) const {
        Status result;
        auto open = throughGate(relative, [&] {
            // The owner goes before the mode, because a change of owner can clear the set-user-ID
            // and set-group-ID bits. Times follow the writing, and the flush ends it. All of it
            // passes the gate as one change.
            if (result = giveOwner(out, nullptr, st, relative); !result) return;
            if (fchmod(out, modeOf(st)) != 0) {
                result = failure(cannot(errno, "cannot set the mode of", relative, false));
                return;
            }
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)futimens(out, times);
            if (options_.flush && fsync(out) != 0) result = failure(cannot(errno, "cannot flush", relative, false));
        });
        return open ? result : open;
    }

    // Held by reference, so the options must outlive the copier.
    const CopyOptions& options_;
    std::string source_, destination_;
    // The destination folders still being filled, the innermost on top.
    FolderChain made_;
    // Set when a destination folder could not be popped; from then on visit copies nothing more.
    std::optional<Error> broken_;
};

}  // namespace

// Copies bytes the same way as the tree copy, holes and gate included, but names file.source in
// every error. Setting owner, mode and times is left to the caller.
Result<std::uint64_t> copyFileBytes(const FileContent& file, std::uint64_t limit, const CopyOptions& options) {
    auto throughGate = [&](const std::function<void()>& change) -> Status {
        if (!options.gate) {
            change();
            return {};
        }
        if (options.gate(change)) return {};
        if (options.closed) return failure(options.closed(file.source));
        return failure(described(ECANCELED, file.source + " was not copied: the destination is closed", file.source));
    };
    return copyRuns(
        file, limit, options, throughGate, [&](int errnum) { return Error::posixAt(errnum, "cannot read", file.source); },
        [&](int errnum) { return Error::posixAt(errnum, "cannot write the copy of", file.source); });
}

Status copyTree(const OpenFolder& from, std::string_view name, const OpenFolder& to, std::string_view destinationName,
                const CopyOptions& options) {
    // Each call has its own copier, since paths, open folders and broken_ belong to one copy.
    return Copier(options).copy(from, name, to, destinationName);
}

}  // namespace veyla
