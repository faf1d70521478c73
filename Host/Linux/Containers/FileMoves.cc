#include "FileMoves.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Paths.h"

namespace veyla::containers {

namespace {

Error pathError(int errnum, const std::string& what, const std::string& path) {
    return Error::posix(errnum, what + " " + path, path);
}

using Fd = veyla::FileDescriptor;

Result<std::vector<std::string>> entryNames(int dirFd, const std::string& path) {
    int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return failure(pathError(errno, "cannot read folder", path));
    DIR* folder = fdopendir(dup);
    if (!folder) {
        int saved = errno;
        close(dup);
        return failure(pathError(saved, "cannot read folder", path));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    int saved = errno;
    closedir(folder);
    if (saved != 0) return failure(pathError(saved, "cannot read folder", path));
    return names;
}

Status copyFileContents(int from, int to, const std::string& source, const std::string& destination) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(pathError(errno, "cannot read", source));
        }
        const char* p = buffer;
        while (n > 0) {
            ssize_t w = write(to, p, static_cast<std::size_t>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                return failure(pathError(errno, "cannot write", destination));
            }
            p += w;
            n -= w;
        }
    }
}

// Copies the entry name of folder srcDir to dstName in folder dstDir. Run as root, the copy keeps
// the owner and group of what it copies, as a rename would.
Status copyEntry(int srcDir, const std::string& name, const std::string& sourcePath, int dstDir,
                 const std::string& dstName, const std::string& destinationPath) {
    const bool keepOwner = geteuid() == 0;
    struct stat st {};
    if (fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(pathError(errno, "cannot examine", sourcePath));
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        ssize_t n = readlinkat(srcDir, name.c_str(), target.data(), target.size());
        if (n < 0) return failure(pathError(errno, "cannot read link", sourcePath));
        target.resize(static_cast<std::size_t>(n));
        if (symlinkat(target.c_str(), dstDir, dstName.c_str()) != 0)
            return failure(pathError(errno, "cannot create link", destinationPath));
        if (keepOwner && fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(pathError(errno, "cannot set the owner of", destinationPath));
        utimensat(dstDir, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        Fd from(openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (from.get() < 0) return failure(pathError(errno, "cannot read", sourcePath));
        struct stat opened {};
        if (fstat(from.get(), &opened) != 0) return failure(pathError(errno, "cannot examine", sourcePath));
        if (!S_ISREG(opened.st_mode)) return failure(pathError(ENOTSUP, "cannot copy special file", sourcePath));
        if (fcntl(from.get(), F_SETFL, fcntl(from.get(), F_GETFL) & ~O_NONBLOCK) != 0)
            return failure(pathError(errno, "cannot read", sourcePath));
        Fd to(openat(dstDir, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (to.get() < 0) return failure(pathError(errno, "cannot create", destinationPath));
        if (auto copied = copyFileContents(from.get(), to.get(), sourcePath, destinationPath); !copied) return copied;
        if (keepOwner && fchown(to.get(), st.st_uid, st.st_gid) != 0)
            return failure(pathError(errno, "cannot set the owner of", destinationPath));
        if (fchmod(to.get(), st.st_mode & 07777) != 0) return failure(pathError(errno, "cannot set the mode of", destinationPath));
        futimens(to.get(), times);
        if (fsync(to.get()) != 0) return failure(pathError(errno, "cannot flush", destinationPath));
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        Fd from(openat(srcDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (from.get() < 0) return failure(pathError(errno, "cannot read folder", sourcePath));
        if (mkdirat(dstDir, dstName.c_str(), 0700) != 0) return failure(pathError(errno, "cannot create folder", destinationPath));
        Fd to(openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (to.get() < 0) return failure(pathError(errno, "cannot open folder", destinationPath));
        if (keepOwner && fchown(to.get(), st.st_uid, st.st_gid) != 0)
            return failure(pathError(errno, "cannot set the owner of", destinationPath));
        auto names = entryNames(from.get(), sourcePath);
        if (!names) return failure(names.error());
        for (const auto& child : *names)
            if (auto copied = copyEntry(from.get(), child, appendingPathComponent(sourcePath, child), to.get(), child,
                                        appendingPathComponent(destinationPath, child));
                !copied)
                return copied;
        // The mode last, so that a folder without write permission could be filled first.
        if (fchmod(to.get(), st.st_mode & 07777) != 0) return failure(pathError(errno, "cannot set the mode of", destinationPath));
        futimens(to.get(), times);
        fsync(to.get());
        return {};
    }
    return failure(pathError(ENOTSUP, "cannot copy special file", sourcePath));
}

Status removeEntry(int dir, const std::string& name, const std::string& path) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return failure(pathError(errno, "cannot examine", path));
    }
    if (S_ISDIR(st.st_mode)) {
        Fd folder(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) return failure(pathError(errno, "cannot read folder", path));
        auto names = entryNames(folder.get(), path);
        if (!names) return failure(names.error());
        for (const auto& child : *names)
            if (auto removed = removeEntry(folder.get(), child, appendingPathComponent(path, child)); !removed) return removed;
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return failure(pathError(errno, "cannot remove", path));
        return {};
    }
    if (unlinkat(dir, name.c_str(), 0) != 0) return failure(pathError(errno, "cannot remove", path));
    return {};
}

// rename that never replaces; for file systems without RENAME_NOREPLACE, a check just before.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st {};
    if (fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fromDir, from.c_str(), toDir, to.c_str());
}

}  // namespace

Status moveItem(const OpenFolder& from, const std::string& sourceName, const OpenFolder& to, const std::string& destinationName) {
    const std::string source = from.pathOf(sourceName);
    const std::string destination = to.pathOf(destinationName);
    if (renameNoReplace(from.fd(), sourceName, to.fd(), destinationName) == 0) return {};
    if (errno == EEXIST || errno == ENOTEMPTY)
        return failure(pathError(EEXIST, "cannot move " + source + ": something is already at", destination));
    if (errno != EXDEV) return failure(Error::posix(errno, "cannot move " + source + " to " + destination, source));

    std::string temp = std::string(".").append(destinationName).append(".moving-").append(std::to_string(getpid()));
    std::string tempPath = to.pathOf(temp);
    (void)removeEntry(to.fd(), temp, tempPath);  // left over from a run that was killed
    if (auto copied = copyEntry(from.fd(), sourceName, source, to.fd(), temp, tempPath); !copied) {
        (void)removeEntry(to.fd(), temp, tempPath);
        return copied;
    }
    fsync(to.fd());
    if (renameNoReplace(to.fd(), temp, to.fd(), destinationName) != 0) {
        int saved = errno;
        (void)removeEntry(to.fd(), temp, tempPath);
        if (saved == EEXIST || saved == ENOTEMPTY)
            return failure(pathError(EEXIST, "cannot move " + source + ": something is already at", destination));
        return failure(pathError(saved, "cannot move a copy into place at", destination));
    }
    if (auto removed = removeEntry(from.fd(), sourceName, source); !removed) {
        Error e = removed.error();
        e.localizedDescription = "copied " + source + " to " + destination + " but could not remove the original: " +
                                 e.localizedDescription;
        return failure(e);
    }
    return {};
}

}  // namespace veyla::containers
