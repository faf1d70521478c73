#include "OpenFolder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "FileIO.h"
#include "Paths.h"

namespace veyla {

namespace {

std::string join(std::string_view base, std::string_view relative) {
    if (relative.empty() || relative == ".") return std::string(base);
    return appendingPathComponent(base, relative);
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

Error pathError(int errnum, const std::string& description, const std::string& path) {
    Error e = Error::posix(errnum);
    e.localizedDescription = description;
    e.userInfo[QuFilePathErrorKey] = Value(path);
    return e;
}

Error notRegular(const std::string& path, mode_t mode) {
    return pathError(EINVAL, path + " is not a regular file (" + kindOf(mode) + ")", path);
}

// The error for an open of name in dir that failed with errnum: a link or a thing of the wrong kind
// is named as such, anything else gets the system's text.
Error openError(int errnum, int dir, const char* name, const std::string& path, const char* what, bool wantFolder) {
    if (errnum == ELOOP || errnum == ENOTDIR || errnum == ENXIO || errnum == EISDIR) {
        struct stat st {};
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return linkNotFollowed(path);
            if (wantFolder && !S_ISDIR(st.st_mode)) return pathError(ENOTDIR, path + " is not a folder", path);
            if (!wantFolder && !S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
        }
    }
    return Error::posixAt(errnum, what, path);
}

// The components of relative; EXDEV for "..".
Result<std::vector<std::string>> componentsOf(std::string_view relative, const std::string& path) {
    std::vector<std::string> parts;
    for (std::string_view part : pathComponents(relative)) {
        if (part == "..") return failure(pathError(EXDEV, path + " leads out of the folder it is looked for in", path));
        if (part != ".") parts.emplace_back(part);
    }
    return parts;
}

Status give(int fd, std::optional<FileOwner> owner, const std::string& path) {
    if (!owner) return {};
    struct stat st {};
    if (fstat(fd, &st) != 0) return failure(Error::posix(errno, "cannot examine " + path, path));
    if (st.st_uid == owner->uid && st.st_gid == owner->gid) return {};
    if (fchownat(fd, "", owner->uid, owner->gid, AT_EMPTY_PATH) != 0) return failure(Error::posix(errno, "cannot change the owner of " + path, path));
    return {};
}

// Opens name in dir as a regular file; st receives its status, taken on the descriptor.
Result<FileDescriptor> openRegularAt(int dir, const std::string& name, const std::string& path, int flags, struct stat& st) {
    flags &= ~(O_CREAT | O_EXCL | O_DIRECTORY);
    FileDescriptor fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failure(openError(errno, dir, name.c_str(), path, "cannot open", false));
    // fstat() would hand the kernel an empty path from the C library's own data, a page that a
    // short command touches for nothing else.
    if (fstatat(fd.get(), "", &st, AT_EMPTY_PATH) != 0) return failure(Error::posix(errno, "cannot examine " + path, path));
    if (!S_ISREG(st.st_mode)) return failure(notRegular(path, st.st_mode));
    // F_SETFL changes only the status flags (O_APPEND, O_NONBLOCK and the like), so the flags the
    // file was opened with, less O_NONBLOCK, are what it is to have; no F_GETFL needed.
    if (!(flags & O_NONBLOCK) && fcntl(fd.get(), F_SETFL, flags) != 0)
        return failure(Error::posix(errno, "cannot open " + path, path));
    return fd;
}

Result<FileDescriptor> openRegularAt(int dir, const std::string& name, const std::string& path, int flags) {
    struct stat st {};
    return openRegularAt(dir, name, path, flags, st);
}

// Reading a regular file whole: the descriptor never leaves here, so it keeps O_NONBLOCK, which
// has no effect on a regular file (the file's type is checked first).
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;

Result<std::string> readOpened(const FileDescriptor& fd, const struct stat& st, const std::string& path, std::size_t limit) {
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return failure(pathError(EFBIG, path + " is larger than " + std::to_string(limit) + " bytes", path));
    return readAll(fd.get(), limit, path, static_cast<std::size_t>(st.st_size));
}

Result<FileDescriptor> createAt(int dir, const std::string& name, const std::string& path, mode_t mode,
                                std::optional<FileOwner> owner, int flags) {
    flags &= ~(O_DIRECTORY | O_TRUNC);
    FileDescriptor fd(openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) {
        int saved = errno;
        struct stat st {};
        if (saved == EEXIST && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return failure(pathError(EEXIST, "cannot create " + path + ": a symbolic link is in its place", path));
        return failure(Error::posix(saved, "cannot create " + path, path));
    }
    if (auto given = give(fd.get(), owner, path); !given) {
        unlinkat(dir, name.c_str(), 0);
        return failure(given.error());
    }
    return fd;
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

FileOwner ownerOf(const struct stat& st) { return FileOwner{st.st_uid, st.st_gid}; }

Error linkNotFollowed(const std::string& path) {
    return pathError(ELOOP, path + " is a symbolic link, which is not followed here", path);
}

Result<OpenFolder> OpenFolder::open(const std::string& path, bool searchOnly) {
    FileDescriptor fd(openat(AT_FDCWD, path.c_str(), (searchOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        int saved = errno;
        if (saved == ENOTDIR) return failure(pathError(ENOTDIR, path + " is not a folder", path));
        return failure(Error::posix(saved, "cannot open folder " + path, path));
    }
    return OpenFolder(std::move(fd), path);
}

std::string OpenFolder::pathOf(std::string_view relative) const { return join(path_, relative); }

Result<struct stat> OpenFolder::status() const {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) return failure(Error::posix(errno, "cannot examine " + path_, path_));
    return st;
}

Status OpenFolder::flush() const {
    auto failed = [&] { return failure(Error::posixAt(errno, "cannot flush", path_)); };
    if (fsync(fd_.get()) == 0) return {};
    if (errno != EBADF) return failed();
    // An O_PATH descriptor cannot be flushed: the folder is, through one of its own.
    FileDescriptor readable(openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable || fsync(readable.get()) != 0) return failed();
    return {};
}

Result<OpenFolder> OpenFolder::step(std::string_view name, std::optional<mode_t> makeMode, std::optional<FileOwner> owner,
                                    bool searchOnly) const {
    std::string child(name);
    std::string path = pathOf(name);
    bool made = false;
    if (makeMode) {
        if (mkdirat(fd_.get(), child.c_str(), *makeMode) == 0) made = true;
        else if (errno != EEXIST) return failure(Error::posix(errno, "cannot create folder " + path, path));
    }
    int access = searchOnly ? O_PATH : O_RDONLY;
    FileDescriptor fd(openat(fd_.get(), child.c_str(), access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failure(openError(errno, fd_.get(), child.c_str(), path, "cannot open folder", true));
    if (made)
        if (auto given = give(fd.get(), owner, path); !given) return failure(given.error());
    return OpenFolder(std::move(fd), std::move(path));
}

Result<OpenFolder> OpenFolder::openFolder(std::string_view relative, bool searchOnly) const {
    return walk(relative, std::nullopt, std::nullopt, searchOnly);
}

Result<OpenFolder> OpenFolder::makeFolders(std::string_view relative, mode_t mode, std::optional<FileOwner> owner) const {
    return walk(relative, mode, owner, false);
}

Result<OpenFolder> OpenFolder::makeFolder(std::string_view relative, mode_t mode, std::optional<FileOwner> owner) const {
    auto parent = parentOf(relative);
    if (!parent) return failure(parent.error());
    const OpenFolder& in = parent->first ? *parent->first : *this;
    const std::string path = pathOf(relative);
    if (mkdirat(in.fd(), parent->second.c_str(), mode) != 0) return failure(Error::posix(errno, "cannot create folder " + path, path));
    FileDescriptor fd(openat(in.fd(), parent->second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return failure(openError(errno, in.fd(), parent->second.c_str(), path, "cannot open folder", true));
    if (auto given = give(fd.get(), owner, path); !given) return failure(given.error());
    return OpenFolder(std::move(fd), path);
}

Result<OpenFolder> OpenFolder::walk(std::string_view relative, std::optional<mode_t> makeMode, std::optional<FileOwner> owner,
                                    bool searchOnly) const {
    auto parts = componentsOf(relative, pathOf(relative));
    if (!parts) return failure(parts.error());
    if (parts->empty()) {
        // This folder again, as a descriptor of its own.
        FileDescriptor self(openat(fd_.get(), ".", (searchOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC));
        if (!self) return failure(Error::posix(errno, "cannot open folder " + path_, path_));
        return OpenFolder(std::move(self), path_);
    }
    // The folders on the way only need searching; the last one is opened as asked.
    std::optional<OpenFolder> current;
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const OpenFolder& from = current ? *current : *this;
        auto next = from.step((*parts)[i], makeMode, owner, i + 1 < parts->size() || searchOnly);
        if (!next) return failure(next.error());
        current = std::move(*next);
    }
    return std::move(*current);
}

Result<std::pair<std::optional<OpenFolder>, std::string>> OpenFolder::parentOf(std::string_view relative) const {
    auto parts = componentsOf(relative, pathOf(relative));
    if (!parts) return failure(parts.error());
    if (parts->empty()) return failure(pathError(EISDIR, path_ + " is a folder", path_));
    std::string last = parts->back();
    // A name directly in this folder is reached from this descriptor, not from a second one.
    if (parts->size() == 1) return std::pair<std::optional<OpenFolder>, std::string>(std::nullopt, std::move(last));
    std::string folder;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) folder = join(folder, (*parts)[i]);
    auto parent = openFolder(folder, true);
    if (!parent) return failure(parent.error());
    return std::pair<std::optional<OpenFolder>, std::string>(std::move(*parent), std::move(last));
}

Result<FileDescriptor> OpenFolder::openRegularFile(std::string_view relative, int flags) const {
    auto parent = parentOf(relative);
    if (!parent) return failure(parent.error());
    return openRegularAt(parent->first ? parent->first->fd() : fd(), parent->second, pathOf(relative), flags);
}

Result<std::string> OpenFolder::readRegularFile(std::string_view relative, std::size_t limit) const {
    auto parent = parentOf(relative);
    if (!parent) return failure(parent.error());
    std::string path = pathOf(relative);
    struct stat st {};
    auto fd = openRegularAt(parent->first ? parent->first->fd() : this->fd(), parent->second, path, kReadFlags, st);
    if (!fd) return failure(fd.error());
    return readOpened(*fd, st, path, limit);
}

Result<FileDescriptor> OpenFolder::createFile(std::string_view relative, mode_t mode, std::optional<FileOwner> owner, int flags) const {
    auto parent = parentOf(relative);
    if (!parent) return failure(parent.error());
    return createAt(parent->first ? parent->first->fd() : fd(), parent->second, pathOf(relative), mode, owner, flags);
}

Status OpenFolder::giveTo(std::string_view name, FileOwner owner) const {
    std::string child(name);
    if (fchownat(fd_.get(), child.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(Error::posix(errno, "cannot change the owner of " + pathOf(name), pathOf(name)));
    return {};
}

Result<FileDescriptor> openRegularFile(const std::string& path, int flags) {
    auto [folder, name] = splitPath(path);
    FileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failure(Error::posix(errno, "cannot open " + path, path));
    return openRegularAt(dir.get(), name, path, flags);
}

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
    auto [folder, name] = splitPath(path);
    FileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failure(Error::posix(errno, "cannot open " + path, path));
    struct stat st {};
    auto fd = openRegularAt(dir.get(), name, path, kReadFlags, st);
    if (!fd) return failure(fd.error());
    return readOpened(*fd, st, path, limit);
}

Result<OpenFolder> makeFoldersAtPath(const std::string& path, mode_t mode, std::optional<FileOwner> owner) {
    const std::vector<std::string_view> parts = pathComponents(path);
    const bool absolute = path.starts_with('/');
    // The longest part of path that opens; what is below it is made.
    for (std::size_t existing = parts.size() + 1; existing-- > 0;) {
        std::string prefix = absolute ? "/" : existing == 0 ? "." : "";
        for (std::size_t i = 0; i < existing; ++i) prefix = appendingPathComponent(prefix, parts[i]);
        auto folder = OpenFolder::open(prefix);
        if (!folder) {
            if (folder.error().code == ENOENT && existing > 0) continue;
            return failure(folder.error());
        }
        std::string rest;
        for (std::size_t i = existing; i < parts.size(); ++i) rest = appendingPathComponent(rest, parts[i]);
        if (rest.empty()) return std::move(*folder);
        return folder->makeFolders(rest, mode, owner);
    }
    return failure(Error::posix(ENOENT, "cannot open folder " + path, path));
}

Result<FileDescriptor> createFileExclusively(const std::string& path, mode_t mode, std::optional<FileOwner> owner, int flags) {
    auto [folder, name] = splitPath(path);
    FileDescriptor dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failure(Error::posix(errno, "cannot create " + path, path));
    return createAt(dir.get(), name, path, mode, owner, flags);
}

}  // namespace veyla
