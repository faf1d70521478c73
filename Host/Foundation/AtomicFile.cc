#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace veyla {

namespace {
std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    std::string folder = folderOf(path);
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string temp = folder + "/." + name + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return failure(Error::posix(errno, "create temporary file in " + folder, path));
    auto fail = [&](std::string_view what) {
        int saved = errno;
        close(fd);
        unlink(temp.c_str());
        return failure(Error::posix(saved, std::string(what) + " " + path, path));
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fchmod(fd, mode) != 0) return fail("set mode of");
    if (fsync(fd) != 0) return fail("flush");
    if (close(fd) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        return failure(Error::posix(saved, "close " + path, path));
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        return failure(Error::posix(saved, "rename over " + path, path));
    }
    // Make the rename itself durable.
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return {};
}

}  // namespace veyla
