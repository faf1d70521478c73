/*
 * Walks an absolute path from "/" one component at a time, keeping an open descriptor of each
 * folder on the way on a stack. The components still to come wait in a queue, and a followed link
 * puts those of its target in front, so links within links go through the same loop. A folder's
 * status, taken from its descriptor, later decides whether a link found in it may be followed.
 * Each item is examined by name, opened, then examined again by descriptor.
 */
#include "PinnedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace veyla {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own lookup allows

Error pinnedError(int errnum, const std::string& description, const std::string& path) {
    Error e = Error::posix(errnum);
    e.localizedDescription = description;
    e.userInfo[QuFilePathErrorKey] = Value(path);
    return e;
}

// The components of text, in order, put in front of parts.
void prependComponents(std::string_view text, std::deque<std::string>& parts) {
    // The components are gathered first and inserted in one go, since pushing them to the front
    // one by one would reverse them. Empty ones are left out: "/a//b" gives "a" and "b".
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) found.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

// A link only root could have made or can change: root's, in a folder of root's that no one
// else may write (a sticky folder such as /tmp is written by everyone).
bool onlyRootCouldMake(const struct stat& link, const struct stat& folder) {
    // The folder counts as much as the link, because whoever may write the folder can replace what
    // is in it.
    return link.st_uid == 0 && folder.st_uid == 0 && !(folder.st_mode & (S_IWGRP | S_IWOTH));
}

struct Step {
    FileDescriptor fd;
    struct stat status {};
    std::string path;  // as walked, for messages
};

}  // namespace

Result<FileDescriptor> openPinnedPath(const std::string& path, int flags) {
    if (path.empty() || path.front() != '/') return failure(pinnedError(EINVAL, path + " is not an absolute path", path));
    // The way from "/" to the current folder, each still open. A ".." goes back by popping, so it
    // returns to the folder really passed through, even if that was moved since.
    std::vector<Step> folders;
    {
        Step root{FileDescriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, ""};
        if (!root.fd || fstat(root.fd.get(), &root.status) != 0) return failure(Error::posix(errno, "cannot open /", "/"));
        folders.push_back(std::move(root));
    }
    std::deque<std::string> parts;
    prependComponents(path, parts);
    int links = 0;
    if (parts.empty()) {
        FileDescriptor fd(open("/", flags | O_CLOEXEC));
        if (!fd) return failure(Error::posix(errno, "cannot open /", "/"));
        return fd;
    }
    while (!parts.empty()) {
        std::string name = std::move(parts.front());
        parts.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // The root itself is never popped, so ".." at "/" stays there.
            if (folders.size() > 1) folders.pop_back();
            if (parts.empty()) {
                // The folders were opened with O_PATH, so the one reached is opened again as "."
                // with the caller's flags.
                FileDescriptor fd(openat(folders.back().fd.get(), ".", flags | O_CLOEXEC));
                if (!fd) return failure(Error::posix(errno, "cannot open " + path, path));
                return fd;
            }
            continue;
        }
        const Step& folder = folders.back();
        const std::string walked = folder.path + "/" + name;
        struct stat st {};
        if (fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(Error::posix(errno, "cannot open " + walked, walked));
        if (S_ISLNK(st.st_mode)) {
            if (!onlyRootCouldMake(st, folder.status))
                return failure(pinnedError(ELOOP, walked + " is a symbolic link that someone other than root could have made, which is not followed",
                                           walked));
            // Counted over the whole walk, which also ends a loop of links: the 41st is refused.
            if (++links > kMaxLinks)
                return failure(pinnedError(ELOOP, walked + " leads through more than " + std::to_string(kMaxLinks) + " symbolic links", walked));
            // One byte more than the target needs, since readlinkat cuts a long target without an
            // error. For a size of 7 the buffer has 8 bytes: 7 read is the whole target, 8 means
            // it has grown.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            ssize_t n = readlinkat(folder.fd.get(), name.c_str(), target.data(), target.size());
            if (n < 0) return failure(Error::posix(errno, "cannot read link " + walked, walked));
            if (static_cast<std::size_t>(n) >= target.size())
                return failure(pinnedError(ELOOP, walked + " changed while it was read", walked));
            target.resize(static_cast<std::size_t>(n));
            // An absolute target starts again from "/", a relative one goes on from the folder
            // holding the link. The reference folder may no longer be used after this.
            if (target.starts_with("/")) folders.resize(1);
            prependComponents(target, parts);
            // A last link whose target is "/" leaves no component to open.
            if (parts.empty()) {
                FileDescriptor fd(openat(folders.back().fd.get(), ".", flags | O_CLOEXEC));
                if (!fd) return failure(Error::posix(errno, "cannot open " + path, path));
                return fd;
            }
            continue;
        }
        const bool last = parts.empty();
        FileDescriptor fd(openat(folder.fd.get(), name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            // Saved because the fstatat below may overwrite errno.
            int saved = errno;
            // A link put in place since it was examined is no more followed than one found there.
            if (saved == ELOOP || (saved == ENOTDIR && fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISLNK(st.st_mode)))
                return failure(pinnedError(ELOOP, walked + " is a symbolic link that someone other than root could have made, which is not followed",
                                           walked));
            return failure(Error::posix(saved, "cannot open " + walked, walked));
        }
        Step next{std::move(fd), {}, walked};
        if (fstat(next.fd.get(), &next.status) != 0) return failure(Error::posix(errno, "cannot examine " + walked, walked));
        // O_PATH | O_NOFOLLOW opens a link itself rather than failing.
        if (S_ISLNK(next.status.st_mode))
            return failure(pinnedError(ELOOP, walked + " is a symbolic link that someone other than root could have made, which is not followed",
                                       walked));
        if (last) return std::move(next.fd);
        folders.push_back(std::move(next));
    }
    return failure(Error::posix(ENOENT, "cannot open " + path, path));
}

}  // namespace veyla
