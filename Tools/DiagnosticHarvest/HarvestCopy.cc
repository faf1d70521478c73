#include "DiagnosticHarvest/HarvestCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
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

// Runs write through the gate when there is one; false when the gate is closed.
template <class F>
bool throughGate(const CopyLimits& limits, F&& write) {
    if (!limits.gate) {
        write();
        return true;
    }
    return limits.gate->whileOpen(std::forward<F>(write));
}

Error cancelled(const std::string& path) {
    return errorWithText(ECANCELED, "the harvest's time ran out while " + path + " was copied", path);
}

bool isCancelled(const CopyLimits& limits) { return limits.cancelled && limits.cancelled->load(); }

// ENOSPC when writing bytes more into out would leave less than the margin free for others. f_bavail
// is what an unprivileged writer may still take: root's writes could eat the reserved blocks too.
Status checkFreeSpace(int out, std::int64_t bytes, const CopyLimits& limits, const std::string& sourcePath) {
    if (limits.freeSpaceMargin <= 0) return {};
    struct statvfs fs {};
    if (::fstatvfs(out, &fs) != 0) return failure(errorFor(errno, "cannot examine the bundle's disk", sourcePath));
    const auto available = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
    if (available - bytes >= limits.freeSpaceMargin) return {};
    return failure(errorWithText(ENOSPC,
                                 "not enough free space for " + sourcePath + ": " + std::to_string(available) +
                                     " bytes free, " + std::to_string(limits.freeSpaceMargin) + " kept free",
                                 sourcePath));
}

bool allZero(const char* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

// Copies size bytes from offset of in (fewer when the source ends sooner) to the start of out. The
// kernel copies a dense file; a sparse one is read here and its blocks of zeros are skipped, so
// the copy's holes stay holes. Each chunk is written through the gate and checked against the
// limits.
Status copyBytes(int in, int out, off_t offset, off_t size, bool sparse, const CopyLimits& limits,
                 const std::string& sourcePath) {
    off_t remaining = size;
    off_t inAt = offset, outAt = 0;
    bool kernelCopy = !sparse;
    std::string buffer;
    while (remaining > 0) {
        if (isCancelled(limits)) return failure(cancelled(sourcePath));
        if (Status space = checkFreeSpace(out, 0, limits, sourcePath); !space) return space;
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(remaining, static_cast<off_t>(kCopyChunk)));
        ssize_t n = 0;
        int error = 0;
        if (kernelCopy) {
            bool open = throughGate(limits, [&] {
                n = ::copy_file_range(in, &inAt, out, &outAt, want, 0);
                error = errno;
            });
            if (!open) return failure(cancelled(sourcePath));
            if (n < 0 && (error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(kCopyChunk);
            n = ::pread(in, buffer.data(), want, inAt);
            error = errno;
            if (n > 0) {
                // Runs of blocks that hold anything are written; blocks of zeros in a sparse file are
                // left as holes.
                constexpr std::size_t kBlock = 4096;
                const std::size_t got = static_cast<std::size_t>(n);
                for (std::size_t start = 0; start < got;) {
                    std::size_t end = start;
                    if (sparse) {
                        while (start < got && allZero(buffer.data() + start, std::min(kBlock, got - start))) start += kBlock;
                        if (start >= got) break;
                        end = start;
                        while (end < got && !allZero(buffer.data() + end, std::min(kBlock, got - end))) end += kBlock;
                        end = std::min(end, got);
                    } else {
                        end = got;
                    }
                    for (std::size_t done = start; done < end;) {
                        ssize_t w = 0;
                        int writeError = 0;
                        bool open = throughGate(limits, [&] {
                            w = ::pwrite(out, buffer.data() + done, end - done, outAt + static_cast<off_t>(done));
                            writeError = errno;
                        });
                        if (!open) return failure(cancelled(sourcePath));
                        if (w < 0 && writeError == EINTR) continue;
                        if (w < 0) return failure(errorFor(writeError, "cannot write the copy of " + sourcePath, sourcePath));
                        done += static_cast<std::size_t>(w);
                    }
                    start = end;
                }
                inAt += n;
                outAt += n;
            }
        }
        if (n < 0 && error == EINTR) continue;
        if (n < 0) return failure(errorFor(error, "cannot copy " + sourcePath, sourcePath));
        if (n == 0) break;  // the file was shortened meanwhile
        remaining -= n;
    }
    // A copy that ends in a hole gets its length from here.
    int truncated = 0, error = 0;
    if (!throughGate(limits, [&] {
            truncated = ::ftruncate(out, outAt);
            error = errno;
        }))
        return failure(cancelled(sourcePath));
    if (truncated != 0) return failure(errorFor(error, "cannot write the copy of " + sourcePath, sourcePath));
    return {};
}

// Takes bytes from the shared budget; false when it does not hold them.
bool reserve(const CopyLimits& limits, std::int64_t bytes) {
    if (!limits.budget) return true;
    std::int64_t left = limits.budget->load();
    do {
        if (left < bytes) return false;
    } while (!limits.budget->compare_exchange_weak(left, left - bytes));
    return true;
}

void giveBack(const CopyLimits& limits, std::int64_t bytes) {
    if (limits.budget && bytes != 0) limits.budget->fetch_add(bytes);
}

constexpr std::int64_t kBlockBytes = 512;

void keepTimes(int fd, const struct stat& st) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(fd, times);
}

Status copyEntry(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                 const std::string& destinationName, int depth, const CopyLimits& limits);

Status copyLink(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                const std::string& destinationName, const struct stat& st, const CopyLimits& limits) {
    const std::string path = source.pathOf(name);
    std::string target(PATH_MAX + 1, '\0');
    ssize_t n = ::readlinkat(source.fd(), name.c_str(), target.data(), target.size());
    if (n < 0) return failure(errorFor(errno, "cannot read link " + path, path));
    if (static_cast<std::size_t>(n) == target.size())
        return failure(errorFor(ENAMETOOLONG, "cannot read link " + path, path));
    target.resize(static_cast<std::size_t>(n));
    int made = 0, error = 0;
    if (!throughGate(limits, [&] {
            made = ::symlinkat(target.c_str(), destination.fd(), destinationName.c_str());
            error = errno;
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (made == 0) (void)::utimensat(destination.fd(), destinationName.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }))
        return failure(cancelled(path));
    if (made != 0) {
        const std::string to = destination.pathOf(destinationName);
        return failure(errorFor(error, "cannot make link " + to, to));
    }
    return {};
}

Status copyFile(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                const std::string& destinationName, const CopyLimits& limits) {
    const std::string path = source.pathOf(name);
    auto in = source.openRegularFile(name);
    if (!in) return failure(in.error());
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return failure(errorFor(errno, "cannot examine " + path, path));
    // A file is judged by the blocks it takes, not its length: a sparse report of a terabyte that
    // costs its owner nothing must not cost the bundle a terabyte either.
    const std::int64_t allocated = static_cast<std::int64_t>(st.st_blocks) * kBlockBytes;
    const bool sparse = allocated < st.st_size;
    const off_t kept = limits.maxFileBytes > 0 ? std::min<off_t>(st.st_size, limits.maxFileBytes) : st.st_size;
    const std::int64_t cost = sparse ? std::min<std::int64_t>(kept, allocated + static_cast<std::int64_t>(kCopyChunk)) : kept;
    if (!reserve(limits, cost))
        return failure(errorWithText(EFBIG, "the bundle has no room left for " + path + " within its limit", path));
    std::int64_t reserved = cost;
    FileDescriptor out;
    bool made = false;
    auto undo = [&](Status failed) {
        giveBack(limits, reserved);
        out = FileDescriptor();
        if (made) throughGate(limits, [&] { ::unlinkat(destination.fd(), destinationName.c_str(), 0); });
        return failed;
    };
    Status created = failure(cancelled(path));
    throughGate(limits, [&] {
        auto file = destination.createFile(destinationName, S_IRUSR | S_IWUSR, std::nullopt);
        if (!file) {
            created = failure(file.error());
            return;
        }
        out = std::move(*file);
        made = true;
        created = {};
    });
    if (!created) return undo(created);
    if (Status space = checkFreeSpace(out.get(), cost, limits, path); !space) return undo(space);
    Status copied = copyBytes(in->get(), out.get(), st.st_size - kept, kept, sparse, limits, path);
    if (copied) {
        int changed = 0, error = 0;
        if (!throughGate(limits, [&] {
                changed = ::fchmod(out.get(), copiedMode(st.st_mode));
                error = errno;
                if (changed == 0) keepTimes(out.get(), st);
            }))
            copied = failure(cancelled(path));
        else if (changed != 0)
            copied = failure(errorFor(error, "cannot set the mode of the copy of " + path, path));
    }
    if (!copied) return undo(copied);
    // What the copy really took is charged; the rest of the reservation goes back.
    if (struct stat copy {}; ::fstat(out.get(), &copy) == 0) {
        const std::int64_t took = std::min<std::int64_t>(static_cast<std::int64_t>(copy.st_blocks) * kBlockBytes, kept);
        giveBack(limits, reserved - took);
        reserved = took;
    }
    if (kept < st.st_size && limits.onCut) limits.onCut(Cut{path, st.st_size, allocated, kept});
    return {};
}

Status copyFolder(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                  const std::string& destinationName, int depth, const CopyLimits& limits) {
    const std::string path = source.pathOf(name);
    if (depth >= kMaxDepth)
        return failure(errorWithText(ELOOP, path + " is nested too deep to be copied", path));
    auto from = source.openFolder(name);
    if (!from) return failure(from.error());
    auto st = from->status();
    if (!st) return failure(st.error());
    int made = 0, error = 0;
    if (!throughGate(limits, [&] {
            made = ::mkdirat(destination.fd(), destinationName.c_str(), S_IRWXU);
            error = errno;
        }))
        return failure(cancelled(path));
    if (made != 0) {
        const std::string to = destination.pathOf(destinationName);
        return failure(errorFor(error, "cannot make folder " + to, to));
    }
    auto to = destination.openFolder(destinationName);
    if (!to) return failure(to.error());
    auto names = entryNames(*from);
    if (!names) return failure(names.error());
    Status result;
    for (const auto& child : *names) {
        if (isCancelled(limits)) {
            if (result) result = failure(cancelled(path));
            break;
        }
        Status copied = copyEntry(*from, child, *to, child, depth + 1, limits);
        if (!copied && result) result = copied;
    }
    throughGate(limits, [&] {
        (void)::fchmod(to->fd(), copiedMode(st->st_mode));
        keepTimes(to->fd(), *st);
    });
    return result;
}

Status copyEntry(const OpenFolder& source, const std::string& name, const OpenFolder& destination,
                 const std::string& destinationName, int depth, const CopyLimits& limits) {
    const std::string path = source.pathOf(name);
    if (destinationName.empty()) {
        const std::string to = destination.path();
        return failure(errorFor(EEXIST, "cannot copy " + path + " to " + to, to));
    }
    if (isCancelled(limits)) return failure(cancelled(path));
    struct stat st {};
    if (::fstatat(source.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(errorFor(errno, "cannot examine " + path, path));
    if (S_ISLNK(st.st_mode)) return copyLink(source, name, destination, destinationName, st, limits);
    if (S_ISREG(st.st_mode)) return copyFile(source, name, destination, destinationName, limits);
    if (S_ISDIR(st.st_mode)) return copyFolder(source, name, destination, destinationName, depth, limits);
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

Status giveEntryToOwner(const OpenFolder& parent, const std::string& name, veyla::FileOwner owner, int depth) {
    const std::string path = parent.pathOf(name);
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Status() : failure(errorFor(errno, "cannot examine " + path, path));
    Status result;
    if (S_ISDIR(st.st_mode)) {
        if (depth >= kMaxDepth) return failure(errorWithText(ELOOP, path + " is nested too deep to be changed", path));
        auto folder = parent.openFolder(name);
        if (!folder) return failure(folder.error());
        if (auto names = entryNames(*folder); !names) {
            result = failure(names.error());
        } else {
            for (const auto& child : *names)
                if (Status given = giveEntryToOwner(*folder, child, owner, depth + 1); !given && result) result = given;
        }
        if (::fchown(folder->fd(), owner.uid, owner.gid) != 0 && result)
            result = failure(errorFor(errno, "cannot change the owner of " + path, path));
        return result;
    }
    // A link is given as the link; anything else by its name without following it.
    if (::fchownat(parent.fd(), name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Status() : failure(errorFor(errno, "cannot change the owner of " + path, path));
    return {};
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
                const std::string& destinationName, const CopyLimits& limits) {
    return copyEntry(source, name, destination, destinationName, 0, limits);
}

Status removeItem(const OpenFolder& parent, const std::string& name) { return removeEntry(parent, name, 0); }

Status giveToOwner(const OpenFolder& parent, const std::string& name, veyla::FileOwner owner) {
    return giveEntryToOwner(parent, name, owner, 0);
}

}  // namespace nolt::harvest
