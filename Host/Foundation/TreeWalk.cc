// Walking a tree: depth first from each parent's open folder, an explicit stack, few descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileTree.h"
#include "FileTreeInternals.h"

namespace veyla {

namespace {

using filetree::changedMeanwhile;
using filetree::described;
using filetree::FolderChain;
using filetree::kFolderFlags;
using filetree::sameItem;

// The mount that holds the item name of folder ("" : folder itself); nothing where the system
// does not tell.
std::optional<std::uint64_t> mountOf(int folder, const char* name) {
    struct statx stx {};
    const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
    if (statx(folder, name, flags, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) return std::nullopt;
    return stx.stx_mnt_id;
}

class Walker {
public:
    Walker(const OpenFolder& top, const FileTreeOptions& options, const WalkHooks& hooks)
        : top_(top), options_(options), hooks_(hooks) {}

    Status run() {
        FileDescriptor self(fcntl(top_.fd(), F_DUPFD_CLOEXEC, 0));
        if (!self) return failure(Error::posixAt(errno, "cannot read folder", top_.path()));
        struct stat st {};
        if (fstat(self.get(), &st) != 0) return failure(Error::posixAt(errno, "cannot examine", top_.path()));
        if (options_.sameMount) {
            topDevice_ = st.st_dev;
            topMount_ = mountOf(self.get(), "");
        }
        auto entries = list(self.get(), [&] { return top_.path(); });
        if (!entries) return failure(entries.error());
        chain_.push(std::move(self), st);
        frames_.push_back(Frame{std::move(*entries), 0, 0, {}, st});
        while (!ended_) {
            Frame& frame = frames_.back();
            if (frame.next < frame.entries.size()) {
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

    std::string pathOf(std::string_view relative) const { return filetree::joined(top_.path(), relative); }

    // Lists the open folder fd within what is left of the entry bound: entries are counted as they
    // are listed, so no listing holds more than the bound.
    Result<std::vector<FolderEntry>> list(int fd, const std::function<std::string()>& path) {
        auto entries = filetree::listAt(fd, path, options_.sorted, options_.maxEntries - listed_,
                                       [&] { return filetree::tooManyItems(top_.path(), options_.maxEntries); });
        if (entries) listed_ += entries->size();
        return entries;
    }

    // Records a failure; the walk ends unless told to go on. False, for descend.
    bool fail(Error e, bool fatal = false) {
        if (hooks_.failed) hooks_.failed(e);
        if (result_) result_ = failure(std::move(e));
        if (fatal || !options_.keepGoing) ended_ = true;
        return false;
    }

    void visit(const std::string& name) {
        if (options_.cancelled && options_.cancelled()) {
            fail(described(ECANCELED, "stopped before " + top_.path() + " was done", top_.path()), true);
            return;
        }
        const std::size_t prefix = relative_.size();
        if (!relative_.empty()) relative_ += '/';
        relative_ += name;
        // A folder entered keeps its name in relative_ until it is left.
        if (!descend(name, prefix)) relative_.resize(prefix);
    }

    // Another mount than the top's, for sameMount.
    bool elsewhere(int folder, const std::string& name, const struct stat& st) const {
        if (!options_.sameMount) return false;
        if (st.st_dev != topDevice_) return true;
        return topMount_ && mountOf(folder, name.c_str()) != topMount_;
    }

    // Visits name in the deepest open folder, and enters it when it is a folder to be walked; true
    // when it was entered.
    bool descend(const std::string& name, std::size_t prefix) {
        const int folder = chain_.top();
        struct stat st {};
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
        if (step == WalkStep::stop) {
            ended_ = true;
            return false;
        }
        if (step == WalkStep::skip || !S_ISDIR(st.st_mode) || elsewhere(folder, name, st)) return false;
        std::function<std::string()> path = [&] { return pathOf(relative_); };
        if (depth >= options_.maxDepth) {
            if (options_.tooDeep) return fail(options_.tooDeep(path()));
            return fail(described(ELOOP, path() + " is nested more than " + std::to_string(options_.maxDepth) + " folders deep",
                                  path()));
        }
        FileDescriptor fd(openat(folder, name.c_str(), kFolderFlags));
        if (!fd) {
            int saved = errno;
            if (saved == ENOENT) return false;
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
        if (!sameItem(opened, st)) return fail(changedMeanwhile(path()));
        auto entries = list(fd.get(), path);
        if (!entries) {
            const bool tooMany = entries.error().code == E2BIG;  // the bound ends the walk, keepGoing or not
            return fail(std::move(entries.error()), tooMany);
        }
        if (hooks_.enter) {
            TreeEntry entered{folder, name, relative_, opened, depth};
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
    std::size_t listed_ = 0;
    dev_t topDevice_ = 0;
    std::optional<std::uint64_t> topMount_;
    bool ended_ = false;
    Status result_;
};

}  // namespace

Status walkTree(const OpenFolder& top, const FileTreeOptions& options, const WalkHooks& hooks) {
    return Walker(top, options, hooks).run();
}

}  // namespace veyla
