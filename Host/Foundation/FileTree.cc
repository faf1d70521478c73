/*
 * Walks, copies and removes folder trees through descriptors of open folders, so that work on an
 * entry does not depend on resolving its whole path again. Walker lists a folder in full, calls
 * the visit hook for its entries and puts the enter and leave hooks around each folder it goes
 * into; copying and removing are sets of hooks for it. Copier keeps a second FolderChain that
 * grows and shrinks with the walker's, so its deepest folder is where the entry being visited is
 * to be copied.
 */
#include "FileTree.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace veyla {

namespace {

// Folders a walk keeps open at once, at most; deeper ones are opened again on the way back up.
constexpr std::size_t kOpenFolders = 64;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
// O_NOFOLLOW together with O_DIRECTORY makes the open fail when a link or a file has taken the
// folder's place, instead of leading the walk elsewhere.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An error whose whole text is given.
Error described(int errnum, std::string text, const std::string& path) {
    Error e = Error::posix(errnum, {}, path);
    e.localizedDescription = std::move(text);
    return e;
}

Error changedMeanwhile(const std::string& path) {
    return described(ENOENT, path + " changed while it was walked", path);
}

bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Some file systems do not fill in the type and report DT_UNKNOWN, so unknown is an ordinary
// answer; Walker ignores this type and examines each entry itself.
FileType typeOfEntry(unsigned char type) {
    switch (type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::folder;
    case DT_LNK: return FileType::link;
    case DT_FIFO: return FileType::fifo;
    case DT_SOCK: return FileType::socket;
    case DT_CHR: return FileType::characterDevice;
    case DT_BLK: return FileType::blockDevice;
    default: return FileType::unknown;
    }
}

// The entries of the open folder fd, read through a description of its own; path() names it in an
// error (made only then).
template <class PathOf>
Result<std::vector<FolderEntry>> listAt(int fd, const PathOf& path, bool sorted) {
    auto cannotRead = [&](int errnum) { return failure(Error::posixAt(errnum, "cannot read folder", path())); };
    FileDescriptor own(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return cannotRead(errno);
    auto stream = FolderStream::adopt(std::move(own), {});
    if (!stream) return cannotRead(static_cast<int>(stream.error().code));
    std::vector<FolderEntry> entries;
    for (;;) {
        auto entry = stream->next();
        if (!entry) return cannotRead(static_cast<int>(entry.error().code));
        if (!*entry) break;
        entries.push_back(std::move(**entry));
    }
    // std::string compares bytes as unsigned values, so the order does not depend on the locale:
    // "B" comes before "a", and "a10" before "a2".
    if (sorted)
        std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

// Adds a slash only where top lacks one: "/" with "a/b" gives "/a/b", "/x" with "a" gives "/x/a",
// and an empty relative gives top itself.
std::string joined(const std::string& top, std::string_view relative) {
    if (relative.empty()) return top;
    std::string out = top;
    if (out.empty() || out.back() != '/') out += '/';
    out += relative;
    return out;
}

// The open folders from a walk's top down to where it is, holding at most kOpenFolders
// descriptors: the folder below one whose descriptor was let go is opened again as its ".." and
// checked to be the same folder, so that a folder moved meanwhile is found out.
class FolderChain {
public:
    void push(FileDescriptor fd, const struct stat& st) {
        levels_.push_back(Level{std::move(fd), st.st_dev, st.st_ino});
        // The window moves with the depth: pushing the 65th level closes the descriptor at index
        // 0, the 66th the one at index 1. The levels stay in the vector with their device and
        // inode, by which pop recognises the folder again. The level just pushed stays open.
        if (levels_.size() > kOpenFolders) levels_[levels_.size() - 1 - kOpenFolders].fd = FileDescriptor();
    }
    int top() const { return levels_.back().fd.get(); }
    std::size_t size() const { return levels_.size(); }

    // Takes the deepest folder off and returns its descriptor; the one above it is open again.
    // abovePath() names that folder in an error (made only then: a path is as long as the tree is deep).
    template <class PathOf>
    Result<FileDescriptor> pop(const PathOf& abovePath) {
        Level child = std::move(levels_.back());
        levels_.pop_back();
        // With no level above, or one still open, nothing has to be opened again; in a chain that
        // never exceeds 64 levels this is the way taken.
        if (levels_.empty() || levels_.back().fd) return std::move(child.fd);
        Level& above = levels_.back();
        FileDescriptor up(openat(child.fd.get(), "..", kFolderFlags));
        if (!up) return failure(Error::posixAt(errno, "cannot open folder", abovePath()));
        struct stat st {};
        if (fstat(up.get(), &st) != 0) return failure(Error::posixAt(errno, "cannot examine", abovePath()));
        // Had child been moved to another folder meanwhile, its ".." would name that one, and work
        // meant for the old parent would go on there.
        if (st.st_dev != above.device || st.st_ino != above.inode) return failure(changedMeanwhile(abovePath()));
        above.fd = std::move(up);
        return std::move(child.fd);
    }

private:
    struct Level {
        FileDescriptor fd;
        dev_t device;
        ino_t inode;
    };
    std::vector<Level> levels_;
};

// Keeps its own stack in place of recursion, so the depth of a tree costs heap and not call stack.
// frames_, chain_ and relative_ change together: descend pushes a frame and a level and leaves the
// name on relative_, ascend undoes all three. The objects passed to the constructor are held by
// reference and must outlive the walker.
class Walker {
public:
    Walker(const OpenFolder& top, const FileTreeOptions& options, const WalkHooks& hooks)
        : top_(top), options_(options), hooks_(hooks) {}

    Status run() {
        // A duplicate, because the chain closes what it holds while top_ keeps its own descriptor.
        FileDescriptor self(fcntl(top_.fd(), F_DUPFD_CLOEXEC, 0));
        if (!self) return failure(Error::posixAt(errno, "cannot read folder", top_.path()));
        struct stat st {};
        if (fstat(self.get(), &st) != 0) return failure(Error::posixAt(errno, "cannot examine", top_.path()));
        auto entries = listAt(self.get(), [&] { return top_.path(); }, options_.sorted);
        if (!entries) return failure(entries.error());
        chain_.push(std::move(self), st);
        // The top folder gets no hook calls: the loop ends when its frame is done instead of going
        // through ascend.
        frames_.push_back(Frame{std::move(*entries), 0, 0, {}, st});
        while (!ended_) {
            Frame& frame = frames_.back();
            if (frame.next < frame.entries.size()) {
                // Moved out before visit runs: visit may push onto frames_, which can move its
                // elements and leave frame dangling, so frame is not used after this.
                std::string name = std::move(frame.entries[frame.next++].name);
                visit(name);
            } else if (frames_.size() > 1) {
                ascend();
            } else {
                break;
            }
        }
        return result_;
    }

private:
    struct Frame {
        std::vector<FolderEntry> entries;
        std::size_t next;
        std::size_t prefix;  // relative_'s length without this folder's name
        std::string name;
        struct stat status;
    };

    std::string pathOf(std::string_view relative) const { return joined(top_.path(), relative); }

    // Records a failure; the walk ends unless told to go on. False, for descend.
    bool fail(Error e, bool fatal = false) {
        // A later failure does not replace the first, which is what run returns after a walk that
        // kept going.
        if (result_) result_ = failure(std::move(e));
        if (fatal || !options_.keepGoing) ended_ = true;
        return false;
    }

    void visit(const std::string& name) {
        if (options_.cancelled && options_.cancelled()) {
            fail(described(ECANCELED, "stopped before " + top_.path() + " was done", top_.path()), true);
            return;
        }
        // Counts each listed entry the walk reaches, also one that is skipped or gone by then:
        // with maxEntries 10 the eleventh ends the walk before it is examined, even under
        // keepGoing.
        if (++seen_ > options_.maxEntries) {
            fail(described(E2BIG, top_.path() + " holds more than " + std::to_string(options_.maxEntries) + " items", top_.path()),
                 true);
            return;
        }
        // With relative_ at "a/b" and name "c", prefix is 3 and relative_ becomes "a/b/c"; cutting
        // it back to 3 restores "a/b".
        const std::size_t prefix = relative_.size();
        if (!relative_.empty()) relative_ += '/';
        relative_ += name;
        // A folder entered keeps its name in relative_ until it is left.
        if (!descend(name, prefix)) relative_.resize(prefix);
    }

    // Visits name in the deepest open folder, and enters it when it is a folder to be walked; true
    // when it was entered.
    bool descend(const std::string& name, std::size_t prefix) {
        const int folder = chain_.top();
        struct stat st {};
        // A link is examined as itself, so S_ISDIR is false for it below and the walk does not
        // enter a folder through it.
        if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail(Error::posixAt(errno, "cannot examine", pathOf(relative_)));
            return false;  // removed since it was listed
        }
        const std::size_t depth = frames_.size();
        TreeEntry entry{folder, name, relative_, st, depth};
        WalkStep step = WalkStep::proceed;
        if (hooks_.visit) {
            auto asked = hooks_.visit(entry);
            if (!asked) return fail(std::move(asked.error()));
            step = *asked;
        }
        // A stop leaves result_ as it is, so the walk can still succeed; folders already entered
        // get no leave call.
        if (step == WalkStep::stop) {
            ended_ = true;
            return false;
        }
        if (step == WalkStep::skip || !S_ISDIR(st.st_mode)) return false;
        auto path = [&] { return pathOf(relative_); };
        // Checked after visit, so a hook can still skip a folder that lies too deep. Entries of
        // the top folder have depth 1: with maxDepth 1 they are visited, but a folder among them
        // that is to be walked is an error.
        if (depth >= options_.maxDepth)
            return fail(described(ELOOP, path() + " is nested more than " + std::to_string(options_.maxDepth) + " folders deep",
                                  path()));
        FileDescriptor fd(openat(folder, name.c_str(), kFolderFlags));
        if (!fd) {
            int saved = errno;
            if (saved == ENOENT) return false;
            // Linux can answer ENOTDIR for a link as well as for a plain file, so the error alone
            // does not tell them apart and the entry is examined once more.
            if (saved == ELOOP || saved == ENOTDIR) {
                // No longer the folder it was examined as: a link is named as such.
                struct stat now {};
                if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode))
                    return fail(linkNotFollowed(path()));
                return fail(changedMeanwhile(path()));
            }
            return fail(Error::posixAt(saved, "cannot read folder", path()));
        }
        struct stat opened {};
        if (fstat(fd.get(), &opened) != 0) return fail(Error::posixAt(errno, "cannot examine", path()));
        // Another folder may have been put under this name between fstatat and openat, and the
        // visit hook decided only about the first.
        if (!sameItem(opened, st)) return fail(changedMeanwhile(path()));
        // Listed before the enter hook runs, so a folder that cannot be read fails without Copier
        // having made a folder for it, and what the hooks remove later does not disturb the list.
        auto entries = listAt(fd.get(), path, options_.sorted);
        if (!entries) return fail(std::move(entries.error()));
        if (hooks_.enter) {
            TreeEntry entered{folder, name, relative_, opened, depth};
            // A failed enter leaves chain_ and frames_ alone: no entry of the folder is visited
            // and leave is not called for it.
            if (auto status = hooks_.enter(entered, fd.get()); !status) return fail(std::move(status.error()));
        }
        chain_.push(std::move(fd), opened);
        frames_.push_back(Frame{std::move(*entries), 0, prefix, name, opened});
        return true;
    }

    // Leaves the deepest folder, all its entries done.
    void ascend() {
        Frame done = std::move(frames_.back());
        frames_.pop_back();
        auto fd = chain_.pop([&] { return pathOf(std::string_view(relative_).substr(0, done.prefix)); });
        if (!fd) {
            // Without a descriptor for the folder above, its remaining entries cannot be reached,
            // so this ends the walk under keepGoing too.
            fail(std::move(fd.error()), true);
            return;
        }
        if (hooks_.leave) {
            TreeEntry entry{chain_.top(), done.name, relative_, done.status, frames_.size()};
            if (auto status = hooks_.leave(entry, fd->get()); !status) fail(std::move(status.error()));
        }
        relative_.resize(done.prefix);
    }

    const OpenFolder& top_;
    const FileTreeOptions& options_;
    const WalkHooks& hooks_;
    FolderChain chain_;
    std::vector<Frame> frames_;
    std::string relative_;
    std::size_t seen_ = 0;
    bool ended_ = false;
    Status result_;
};

// Copies up to limit bytes from in to out (fewer when in ends first); the bytes copied.
template <class SourcePath, class DestinationPath>
Result<std::uint64_t> copyBytes(int in, int out, std::uint64_t limit, const SourcePath& source, const DestinationPath& destination) {
    std::uint64_t done = 0;
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    auto writeFailure = [&](int errnum) { return failure(Error::posixAt(errnum, "cannot write", destination())); };
    while (done < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - done, kCopyChunk));
        if (kernelCopy) {
            // Null offsets make the call advance both descriptors' own positions, so a fallback to
            // read and write in mid-file goes on exactly where this stopped.
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n > 0) {
                done += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // These errors concern the destination and name it; others, unless listed below as a
            // reason to fall back, are put down to the source.
            if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EROFS)) return writeFailure(errno);
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return failure(Error::posixAt(errno, "cannot read", source()));
            // The end, or a file system that copies nothing this way: reading says which.
            kernelCopy = false;
            continue;
        }
        if (!buffer) buffer.reset(new char[kCopyChunk]);
        ssize_t n = read(in, buffer.get(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(Error::posixAt(errno, "cannot read", source()));
        }
        if (n == 0) break;
        for (ssize_t written = 0; written < n;) {
            ssize_t w = write(out, buffer.get() + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                return writeFailure(errno);
            }
            written += w;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

// Copies one tree. Paths are made only for errors: in a deep tree a path is as long as the tree is
// deep, and making one for each item would make the copy quadratic.
class Copier {
public:
    explicit Copier(const CopyOptions& options) : options_(options) {}

    Status copy(const OpenFolder& from, std::string_view name, const OpenFolder& to, std::string_view destinationName) {
        const std::string sourceName(name), targetName(destinationName);
        source_ = from.pathOf(name);
        destination_ = to.pathOf(destinationName);
        struct stat st {};
        if (fstatat(from.fd(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(Error::posixAt(errno, "cannot examine", source_));
        // A single item passes for an entry at depth 0 with an empty relative, for which sourceOf
        // and destinationOf give source_ and destination_ themselves. options_.include is not
        // asked about it.
        if (!S_ISDIR(st.st_mode)) return copyItem(TreeEntry{from.fd(), sourceName, {}, st, 0}, to.fd(), targetName);
        FileDescriptor folder(openat(from.fd(), sourceName.c_str(), kFolderFlags));
        if (!folder) return failure(Error::posixAt(errno, "cannot read folder", source_));
        struct stat opened {};
        if (fstat(folder.get(), &opened) != 0) return failure(Error::posixAt(errno, "cannot examine", source_));
        if (!sameItem(opened, st)) return failure(changedMeanwhile(source_));
        // The walker calls no hooks for the top folder, so its copy is made here, which also puts
        // the first level on made_ for the hooks to use. mkdirat fails on an existing name, so a
        // tree is not merged into a folder already there.
        if (auto made = makeFolder(to.fd(), targetName, {}, opened); !made) return made;
        OpenFolder top(std::move(folder), source_);
        WalkHooks hooks;
        hooks.visit = [this](const TreeEntry& entry) { return visit(entry); };
        hooks.enter = [this](const TreeEntry& entry, int) { return makeFolder(made_.top(), std::string(entry.name), entry.relative, entry.status); };
        hooks.leave = [this](const TreeEntry& entry, int) { return leave(entry); };
        Status walked = walkTree(top, options_.walk, hooks);
        // Asked first, because a walk that ended through broken_ was not failed by the leave hook
        // and may report success.
        if (broken_) return failure(*broken_);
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
        // The returned Status tells only whether the change was let through. What the change
        // itself did comes back through variables it captures, which callers check afterwards.
        if (!options_.gate) {
            change();
            return {};
        }
        // std::ref passes change without copying it; the reference is good only during this call,
        // so a gate has to run the function before it returns, and a true from it is taken to mean
        // that it did.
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
        // The folder above "a/b/c" is "a/b", and above "a" it is the empty path, the top of the
        // copy.
        auto above = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
        auto folder = made_.pop([&] { return destinationOf(above); });
        // Returned as a failure, this would let a keepGoing walk continue; kept in broken_, it
        // makes the next visit stop the walk, and copy returns it.
        if (!folder) {
            broken_ = folder.error();  // the copy is no longer where it was made: nothing more goes in
            return {};
        }
        // The final mode and times wait until here: a mode without write permission could keep
        // entries from being created, and creating them would change the modification time.
        return finishFolder(folder->get(), entry.status, relative);
    }

    // Called inside the gate.
    Status giveOwner(int fd, const char* name, const struct stat& st, std::string_view relative) const {
        if (options_.owners == OwnerPolicy::creator) return {};
        const FileOwner owner = options_.owners == OwnerPolicy::source ? ownerOf(st) : options_.owner;
        // With a name, fd is the folder that holds the entry, and a link is changed itself;
        // without one, fd is the item.
        int done = name ? fchownat(fd, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) : fchown(fd, owner.uid, owner.gid);
        if (done != 0) return failure(cannot(errno, "cannot set the owner of", relative, false));
        return {};
    }

    // A file of mode 04755 becomes 0755 under a mask of 0777 and stays 04755 under 07777.
    mode_t modeOf(const struct stat& st) const { return st.st_mode & 07777 & options_.modeMask; }

    // Makes the folder name in parent, private until its mode is set when it is left, given to its
    // owner by policy, and pushes it on made_.
    Status makeFolder(int parent, const std::string& name, std::string_view relative, const struct stat& source) {
        int made = 0, error = 0;
        // errno is taken inside the change, because what the gate does after running it may
        // overwrite the value.
        if (auto open = throughGate(relative, [&] { made = mkdirat(parent, name.c_str(), S_IRWXU), error = errno; }); !open)
            return open;
        if (made != 0) return failure(cannot(error, "cannot create folder", relative, false));
        FileDescriptor fd(openat(parent, name.c_str(), kFolderFlags));
        if (!fd) return failure(cannot(errno, "cannot open folder", relative, false));
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) return failure(cannot(errno, "cannot examine", relative, false));
        Status given;
        if (auto open = throughGate(relative, [&] { given = giveOwner(fd.get(), nullptr, source, relative); }); !open) return open;
        if (!given) return given;
        // Pushed as the last step: after a failure the walker does not enter the folder, and made_
        // must not be a level ahead of it.
        made_.push(std::move(fd), st);
        return {};
    }

    Status finishFolder(int fd, const struct stat& st, std::string_view relative) const {
        int changed = 0, error = 0;
        auto open = throughGate(relative, [&] {
            changed = fchmod(fd, modeOf(st)), error = errno;
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)futimens(fd, times);
            if (options_.flush) (void)fsync(fd);
        });
        if (!open) return open;
        if (changed != 0) return failure(cannot(error, "cannot set the mode of", relative, false));
        return {};
    }

    Status skip(const TreeEntry& entry) const {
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
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        for (;;) {
            ssize_t n = readlinkat(entry.folder, from.c_str(), target.data(), target.size());
            if (n < 0) return failure(cannot(errno, "cannot read link", entry.relative, true));
            // readlinkat cuts a long target off without an error, so only a result shorter than
            // the buffer is known to be complete. With st_size 10 the buffer has 266 bytes and a
            // result of 10 trims it to 10; a result of 266 doubles it to 532 and reads again.
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);  // it grew since it was examined
        }
        int made = 0, error = 0;
        Status given;
        auto open = throughGate(entry.relative, [&] {
            made = symlinkat(target.c_str(), to, name.c_str()), error = errno;
            if (made != 0) return;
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
        FileDescriptor in(openat(entry.folder, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!in) return failure(cannot(errno, "cannot read", relative, true));
        struct stat opened {};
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
        // Cut at the opened size, bytes appended during the copy are left out; otherwise reading
        // goes on to the end of the file.
        std::uint64_t limit = options_.cutAtOpenedSize ? size : kUnbounded;
        bool checkGrowth = false;
        if (options_.maxFileSize) {
            // With a bound of 300 and a file of 1000 bytes, refuse fails, keepTail starts reading
            // at offset 700, and otherwise the first 300 bytes are copied.
            const std::uint64_t most = *options_.maxFileSize;
            if (size > most && options_.oversize == OversizePolicy::refuse) return failure(tooLarge(relative));
            if (size > most && options_.oversize == OversizePolicy::keepTail &&
                lseek(in.get(), static_cast<off_t>(size - most), SEEK_SET) < 0)
                return failure(cannot(errno, "cannot read", relative, true));
            if (limit > most) {
                // A file that grows past the bound while it is read is still refused: one byte more shows it.
                checkGrowth = options_.oversize == OversizePolicy::refuse;
                // With a bound of 100 and a file of 80 bytes read without a cut, the limit is 101:
                // growth to 100 bytes passes, growth to 150 copies 101 and is refused. The sum
                // cannot overflow, since most is below limit here.
                limit = checkGrowth ? most + 1 : most;
            }
        }
        return createFilled(to, name, relative, [&](int out) { return fill(in.get(), out, limit, checkGrowth, opened, relative); });
    }

    // options_.content writes the copy itself, outside the gate and without the size bound, as
    // copyFile calls this before working the bound out. Creating, finishing and, after a failure,
    // removing the file still go through the gate.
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
                // O_EXCL refuses an existing entry, so a copy neither overwrites a file nor, on
                // failure, goes on to remove one that was there before.
                out = FileDescriptor(openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
                error = errno;
            });
            !open)
            return open;
        if (!out) {
            struct stat there {};
            if (error == EEXIST && fstatat(to, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode)) {
                const std::string path = destinationOf(relative);
                return failure(described(EEXIST, "cannot create " + path + ": a symbolic link is in its place", path));
            }
            return failure(cannot(error, "cannot create", relative, false));
        }
        Status written = write(out.get());
        if (!written) {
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
        Result<std::uint64_t> copied = std::uint64_t{0};
        auto open = throughGate(relative, [&] {
            copied = copyBytes(in, out, limit, [&] { return sourceOf(relative); }, [&] { return destinationOf(relative); });
        });
        if (!open) return open;
        if (!copied) return failure(copied.error());
        // limit is the bound plus one here, so reaching it proves the file too large; createFilled
        // then sets about removing the copy.
        if (checkGrowth && *copied == limit) return failure(tooLarge(relative));
        return finishFile(out, st, relative);
    }

    // Gives the filled copy out the owner, mode and times of the original (status st).
    Status finishFile(int out, const struct stat& st, std::string_view relative) const {
        Status result;
        auto open = throughGate(relative, [&] {
            // The order matters: a change of owner may clear set-id bits, so the mode follows it;
            // the times come after the content, whose writing would change them; the flush is last
            // so that it covers all of these.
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

    const CopyOptions& options_;
    std::string source_, destination_;
    // Copies of the folders from the top to the one being walked, in step with the walker's chain:
    // the enter hook pushes, the leave hook pops.
    FolderChain made_;
    std::optional<Error> broken_;
};

}  // namespace

FileType fileTypeOf(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return FileType::regular;
    case S_IFDIR: return FileType::folder;
    case S_IFLNK: return FileType::link;
    case S_IFIFO: return FileType::fifo;
    case S_IFSOCK: return FileType::socket;
    case S_IFCHR: return FileType::characterDevice;
    case S_IFBLK: return FileType::blockDevice;
    default: return FileType::unknown;
    }
}

void FolderStream::Closer::operator()(DIR* stream) const { closedir(stream); }

Result<FolderStream> FolderStream::open(const OpenFolder& folder) {
    FileDescriptor own(openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return failure(Error::posixAt(errno, "cannot read folder", folder.path()));
    return adopt(std::move(own), folder.path());
}

Result<FolderStream> FolderStream::adopt(FileDescriptor fd, const std::string& path) {
    // When this fails, fd still owns the descriptor and closes it on return; when it succeeds, the
    // release below keeps it from being closed twice.
    DIR* stream = fdopendir(fd.get());
    if (!stream) return failure(Error::posixAt(errno, "cannot read folder", path));
    fd.release();  // the stream owns it now
    return FolderStream(stream, path);
}

Result<std::optional<FolderEntry>> FolderStream::next() {
    for (;;) {
        // readdir returns null both at the end and on an error, and sets errno only for the
        // latter.
        errno = 0;
        dirent* entry = readdir(stream_.get());
        if (!entry) {
            if (errno != 0) return failure(Error::posixAt(errno, "cannot read folder", path_));
            return std::optional<FolderEntry>();
        }
        const char* name = entry->d_name;
        // Only "." and ".." are passed over; ".x" and "..x" are ordinary names.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        return std::optional<FolderEntry>(FolderEntry{name, typeOfEntry(entry->d_type)});
    }
}

int FolderStream::fd() const { return dirfd(stream_.get()); }

Result<std::vector<FolderEntry>> listFolder(const OpenFolder& folder) {
    return listAt(folder.fd(), [&] { return folder.path(); }, false);
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
    auto folder = OpenFolder::open(path);
    if (!folder) return failure(folder.error());
    return listFolder(*folder);
}

Status walkTree(const OpenFolder& top, const FileTreeOptions& options, const WalkHooks& hooks) {
    return Walker(top, options, hooks).run();
}

Status copyTree(const OpenFolder& from, std::string_view name, const OpenFolder& to, std::string_view destinationName,
                const CopyOptions& options) {
    return Copier(options).copy(from, name, to, destinationName);
}

Status removeTree(const OpenFolder& parent, std::string_view name, const FileTreeOptions& options) {
    const std::string entry(name);
    const std::string path = parent.pathOf(name);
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
    // Something added to a folder while it is emptied leaves it not empty: the first pass lets
    // that go, the second reports it.
    for (int pass = 0; pass < 2; ++pass) {
        FileDescriptor fd(openat(parent.fd(), entry.c_str(), kFolderFlags));
        if (!fd) {
            if (errno == ENOENT) return {};
            if (errno == ELOOP || errno == ENOTDIR) return unlinkEntry();  // no longer a folder
            return failure(Error::posixAt(errno, "cannot read folder", path));
        }
        OpenFolder top(std::move(fd), path);
        WalkHooks hooks;
        hooks.visit = [&top](const TreeEntry& item) -> Result<WalkStep> {
            // A folder can be removed only once it is empty, so that is left to the leave hook; a
            // link to a folder is not S_ISDIR here and is unlinked itself.
            if (S_ISDIR(item.status.st_mode)) return WalkStep::proceed;
            const std::string child(item.name);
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
        // The walk calls no leave hook for the top folder, so it is removed here; walked may still
        // carry a failure that keepGoing went past.
        if (unlinkat(parent.fd(), entry.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return walked;
        // Only a top folder found not empty after a first pass without failures leads to the
        // second pass.
        if (errno != ENOTEMPTY || pass == 1 || !walked) {
            int saved = errno;
            return walked ? failure(Error::posixAt(saved, "cannot remove", path)) : walked;
        }
    }
    return {};
}

// Uses system calls and a static buffer, because opendir may allocate memory, which a signal
// handler must not do. Subfolders stay, since unlinkat without AT_REMOVEDIR does not remove them.
// fd is left open, and calls must not overlap, as they share the buffer.
void removeFilesSignalSafely(int fd) {
    if (fd < 0) return;
    alignas(8) static char entries[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
        if (n <= 0) break;
        // An entry that cannot be removed leaves this false, so it does not by itself send the
        // reading back to the start again and again.
        bool removed = false;
        for (long at = 0; at < n;) {
            const char* name = entries + at + 19;  // d_ino(8) d_off(8) d_reclen(2) d_type(1)
            unsigned short length = 0;
            std::memcpy(&length, entries + at + 16, sizeof length);
            const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
            if (!dots && unlinkat(fd, name, 0) == 0) removed = true;
            // Records vary in length: one of 24 bytes at 0 has its name at 19 and is followed by
            // the next at 24.
            at += length;
        }
        // Removing entries while reading on could skip some: read again from the start.
        if (removed) lseek(fd, 0, SEEK_SET);
    }
}

}  // namespace veyla
