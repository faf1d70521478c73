#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FileIO.h"

namespace veyla {

namespace {

std::string randomSuffix() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Names only need to differ from each other; collisions are retried.
        static unsigned counter = 0;
        // Without getrandom the process id and a counter make the seed; the counter gives a second
        // call in the same process another one.
        unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
        for (auto& b : bytes) b = static_cast<unsigned char>(seed >>= 3);
    }
    std::string out;
    for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
    return out;
}

}  // namespace

Status writeFileAtomically(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                           const AtomicWriteOptions& options) {
    std::string path = folder.pathOf(name);
    mode_t mode = options.mode & 07777;
    std::optional<FileOwner> owner = options.owner;
    struct stat replaced {};
    if (fstatat(folder.fd(), name.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(replaced.st_mode)) {
        if (options.keepReplacedMode) mode = replaced.st_mode & 0777;
        owner = geteuid() == 0 ? std::optional<FileOwner>(ownerOf(replaced)) : std::nullopt;
    }

    std::string temp;
    FileDescriptor fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temp = std::string(".").append(name).append(".").append(randomSuffix());
        fd = FileDescriptor(openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return failure(Error::posix(errno, "create temporary file in " + folder.path(), path));
    auto fail = [&](std::string_view what) {
        int saved = errno;
        unlinkat(folder.fd(), temp.c_str(), 0);
        return failure(Error::posix(saved, std::string(what) + " " + path, path));
    };
    if (auto written = writeAll(fd.get(), bytes, path); !written) {
        errno = static_cast<int>(written.error().code);
        return fail("write");
    }
    // The owner before the mode: a change of owner may clear mode bits.
    if (owner && fchown(fd.get(), owner->uid, owner->gid) != 0) return fail("set the owner of");
    if (fchmod(fd.get(), mode) != 0) return fail("set mode of");
    if (options.durable && fsync(fd.get()) != 0) return fail("flush");
    if (fd.close() != 0) return fail("close");
    if (renameat(folder.fd(), temp.c_str(), folder.fd(), name.c_str()) != 0) return fail("rename over");
    // Make the rename itself durable; the new content is in place either way.
    return options.durable ? folder.flush() : Status{};
}

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, bool durable) {
    auto slash = path.rfind('/');
    std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto folder = OpenFolder::open(folderPath);
    if (!folder) return failure(Error::posix(static_cast<int>(folder.error().code), "create temporary file in " + folderPath, path));
    AtomicWriteOptions options;
    options.mode = mode;
    options.keepReplacedMode = false;
    options.durable = durable;
    return writeFileAtomically(*folder, name, bytes, options);
}

}  // namespace veyla
