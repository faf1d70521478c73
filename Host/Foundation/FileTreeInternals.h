// What the file-tree toolkit's own files share (FolderStream.cc, TreeWalk.cc, TreeCopy.cc,
// TreeRemoval.cc); no caller outside Host/Foundation includes it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "FileTree.h"

namespace veyla::filetree {

// Folders a walk keeps open at once, at most; deeper ones are opened again on the way back up.
inline constexpr std::size_t kOpenFolders = 64;
inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An error whose whole text is given.
Error described(int errnum, std::string text, const std::string& path);
Error changedMeanwhile(const std::string& path);
// E2BIG "PATH holds more than N items".
Error tooManyItems(const std::string& path, std::size_t most);

inline bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// top + "/" + relative ("" gives top).
std::string joined(const std::string& top, std::string_view relative);

// The entries of the open folder fd, read through a description of its own; tooMany() once more
// than most entries were read (the rest is not read). path() names fd in an error (made
// only then: in a deep tree a path is as long as the tree is deep).
Result<std::vector<FolderEntry>> listAt(int fd, const std::function<std::string()>& path, bool sorted, std::size_t most,
                                        const std::function<Error()>& tooMany);

// The open folders from a walk's top down to where it is, holding at most kOpenFolders
// descriptors: the folder below one whose descriptor was let go is opened again as its ".." and
// checked to be the same folder, so that a folder moved meanwhile is found out.
class FolderChain {
public:
    void push(FileDescriptor fd, const struct stat& st) {
        levels_.push_back(Level{std::move(fd), st.st_dev, st.st_ino});
        if (levels_.size() > kOpenFolders) levels_[levels_.size() - 1 - kOpenFolders].fd = FileDescriptor();
    }
    int top() const { return levels_.back().fd.get(); }
    std::size_t size() const { return levels_.size(); }

    // Takes the deepest folder off and returns its descriptor; the one above it is open again.
    // abovePath() names that folder in an error (made only then).
    template <class PathOf>
    Result<FileDescriptor> pop(const PathOf& abovePath) {
        Level child = std::move(levels_.back());
        levels_.pop_back();
        if (levels_.empty() || levels_.back().fd) return std::move(child.fd);
        Level& above = levels_.back();
        FileDescriptor up(openat(child.fd.get(), "..", kFolderFlags));
        if (!up) return failure(Error::posixAt(errno, "cannot open folder", abovePath()));
        struct stat st {};
        if (fstat(up.get(), &st) != 0) return failure(Error::posixAt(errno, "cannot examine", abovePath()));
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

}  // namespace veyla::filetree
