#include "DiagnosticHarvest/HarvestCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace nolt::harvest {

using veyla::Error;
using veyla::failure;
using veyla::FileDescriptor;
using veyla::OpenFolder;
using veyla::Result;
using veyla::Status;

namespace {

// Folders nested deeper than this are not copied: a planted tree cannot exhaust descriptors or stack.
constexpr int kMaxDepth = 64;
constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// Permission bits of a copy: those of the original without set-user-id and set-group-id.
mode_t copiedMode(mode_t mode) { return mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX); }

const char* kindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return "item of unknown kind";
}

Error errorFor(int errnum, const std::string& context, const std::string& path) {
    return Error::posix(errnum, context, path);
}

Error errorWithText(int errnum, std::string text, const std::string& path) {
    Error e = Error::posix(errnum, {}, path);
    e.localizedDescription = std::move(text);
    return e;
}

// Copies size bytes (fewer when the source ends sooner) from in to out.
Status copyBytes(int in, int out, off_t size, const std::string& sourcePath) {
    off_t remaining = size;
    bool kernelCopy = true;
    std::string buffer;
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(remaining, static_cast<off_t>(kCopyChunk)));
        ssize_t n;
        if (kernelCopy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(kCopyChunk);
            n = ::read(in, buffer.data(), want);
            if (n > 0) {
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) return failure(errorFor(errno, "cannot write the copy of " + sourcePath, sourcePath));
                    done += w;
                }
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errorFor(errno, "cannot copy " + sourcePath, sourcePath));
        if (n == 0) break;  // the file was shortened meanwhile
        remaining -= n;
    }
    return {};
}

void keepTimes(int fd, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(fd, times);
}

Status copyEntry(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                 const std::string& destinationName, int depth);

Status copyLink(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                const std::string& destinationName, const struct stat& st) {
    const std::string path = source.pathOf(name);
    std::string target(PATH_MAX + 1, '\0');
    ssize_t n = ::readlinkat(source.fd(), name.c_str(), target.data(), target.size());
    if (n < 0) return failure(errorFor(errno, "cannot read link " + path, path));
    if (static_cast<std::size_t>(n) == target.size())
        return failure(errorFor(ENAMETOOLONG, "cannot read link " + path, path));
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), destination.fd(), destinationName.c_str()) != 0) {
        const std::string to = destination.pathOf(destinationName);
        return failure(errorFor(errno, "cannot make link " + to, to));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(destination.fd(), destinationName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
}

Status copyFile(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                const std::string& destinationName) {
    const std::string path = source.pathOf(name);
    auto in = source.openRegularFile(name);
    if (!in) return failure(in.error());
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return failure(errorFor(errno, "cannot examine " + path, path));
    auto out = destination.createFile(destinationName, S_IRUSR | S_IWUSR, std::nullopt);
    if (!out) return failure(out.error());
    Status copied = copyBytes(in->get(), out->get(), st.st_size, path);
    if (copied && ::fchmod(out->get(), copiedMode(st.st_mode)) != 0)
        copied = failure(errorFor(errno, "cannot set the mode of the copy of " + path, path));
    if (!copied) {
        out = FileDescriptor();
        ::unlinkat(destination.fd(), destinationName.c_str(), 0);
        return copied;
    }
    keepTimes(out->get(), st);
    return {};
}

Status copyFolder(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                  const std::string& destinationName, int depth) {
    const std::string path = source.pathOf(name);
    if (depth >= kMaxDepth)
        return failure(errorWithText(ELOOP, path + " is nested too deep to be copied", path));
    auto from = source.openFolder(name);
    if (!from) return failure(from.error());
    auto st = from->status();
    if (!st) return failure(st.error());
    if (::mkdirat(destination.fd(), destinationName.c_str(), S_IRWXU) != 0) {
        const std::string to = destination.pathOf(destinationName);
        return failure(errorFor(errno, "cannot make folder " + to, to));
    }
    auto to = destination.openFolder(destinationName);
    if (!to) return failure(to.error());
    auto names = entryNames(*from);
    if (!names) return failure(names.error());
    Status result;
    for (const auto& child : *names) {
        Status copied = copyEntry(*from, child, *to, child, depth + 1);
        if (!copied && result) result = copied;
    }
    (void)::fchmod(to->fd(), copiedMode(st->st_mode));
    keepTimes(to->fd(), *st);
    return result;
}

Status copyEntry(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                 const std::string& destinationName, int depth) {
    const std::string path = source.pathOf(name);
    if (destinationName.empty()) {
        const std::string to = destination.path();
        return failure(errorFor(EEXIST, "cannot copy " + path + " to " + to, to));
    }
    struct stat st {};
    if (::fstatat(source.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(errorFor(errno, "cannot examine " + path, path));
    if (S_ISLNK(st.st_mode)) return copyLink(source, name, destination, destinationName, st);
    if (S_ISREG(st.st_mode)) return copyFile(source, name, destination, destinationName);
    if (S_ISDIR(st.st_mode)) return copyFolder(source, name, destination, destinationName, depth);
    return failure(errorWithText(EINVAL, path + " is a " + kindName(st.st_mode) + ", which is not read", path));
}

Status removeEntry(const OpenFolder& parent, const std::string& name, int depth) {
    const std::string path = parent.pathOf(name);
    if (::unlinkat(parent.fd(), name.c_str(), 0) == 0) return {};
    if (errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return failure(errorFor(errno, "cannot remove " + path, path));
    // A folder: empty it through its own descriptor, then remove it. openFolder refuses a link, so a
    // folder replaced by a link since the unlink above is removed as a link on the next turn.
    if (depth >= kMaxDepth) return failure(errorWithText(ELOOP, path + " is nested too deep to be removed", path));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto folder = parent.openFolder(name);
        if (!folder) {
            if (folder.error().code == ELOOP && ::unlinkat(parent.fd(), name.c_str(), 0) == 0) return {};
            if (folder.error().code == ENOENT) return {};
            return failure(folder.error());
        }
        Status result;
        if (auto names = entryNames(*folder); !names) {
            result = failure(names.error());
        } else {
            for (const auto& child : *names)
                if (Status removed = removeEntry(*folder, child, depth + 1); !removed && result) result = removed;
        }
        if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return result;
        if (errno != ENOTEMPTY || !result) {
            int saved = errno;
            return result ? failure(errorFor(saved, "cannot remove " + path, path)) : result;
        }
        // Something was added while the folder was emptied: one more pass.
    }
    return failure(errorFor(ENOTEMPTY, "cannot remove " + path, path));
}

Status openEntryToEveryone(const OpenFolder& parent, const std::string& name, int depth) {
    constexpr mode_t kEveryone = S_IRWXU | S_IRWXG | S_IRWXO;
    const std::string path = parent.pathOf(name);
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Status() : failure(errorFor(errno, "cannot examine " + path, path));
    if (S_ISREG(st.st_mode)) {
        auto file = parent.openRegularFile(name);
        if (!file) return failure(file.error());
        if (::fchmod(file->get(), kEveryone) != 0) return failure(errorFor(errno, "cannot change the mode of " + path, path));
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};  // links (and anything a late step could not have made) stay as they are
    if (depth >= kMaxDepth) return failure(errorWithText(ELOOP, path + " is nested too deep to be changed", path));
    auto folder = parent.openFolder(name);
    if (!folder) return failure(folder.error());
    Status result;
    if (auto names = entryNames(*folder); !names) {
        result = failure(names.error());
    } else {
        for (const auto& child : *names)
            if (Status changed = openEntryToEveryone(*folder, child, depth + 1); !changed && result) result = changed;
    }
    if (::fchmod(folder->fd(), kEveryone) != 0 && result)
        result = failure(errorFor(errno, "cannot change the mode of " + path, path));
    return result;
}

}  // namespace

Result<std::vector<std::string>> entryNames(const OpenFolder& folder) {
    int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(errorFor(errno, "cannot read folder " + folder.path(), folder.path()));
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        int saved = errno;
        ::close(fd);
        return failure(errorFor(saved, "cannot read folder " + folder.path(), folder.path()));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    int readError = errno;
    ::closedir(listing);
    if (readError != 0) return failure(errorFor(readError, "cannot read folder " + folder.path(), folder.path()));
    return names;
}

Status copyItem(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                const std::string& destinationName) {
    return copyEntry(source, name, destination, destinationName, 0);
}

Status removeItem(const OpenFolder& parent, const std::string& name) { return removeEntry(parent, name, 0); }

Status openToEveryone(const OpenFolder& parent, const std::string& name) { return openEntryToEveryone(parent, name, 0); }

}  // namespace nolt::harvest
