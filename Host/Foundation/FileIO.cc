#include "FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace veyla {

Result<std::string> readAll(int fd, std::size_t limit, const std::string& path, std::optional<std::size_t> regularSize) {
    const std::size_t sizeHint = regularSize.value_or(0);
    auto tooLarge = [&] {
        Error e = Error::posix(EFBIG, {}, path);
        e.localizedDescription = path + " is larger than " + std::to_string(limit) + " bytes";
        return failure(std::move(e));
    };
    if (sizeHint > limit) return tooLarge();
    std::string bytes;
    std::size_t used = 0;
    const std::size_t most = limit < SIZE_MAX ? limit + 1 : limit;  // one byte past the limit shows it was passed
    // One byte more than the size, so that a file that ends there is seen to end in one read.
    std::size_t room = std::min(sizeHint + 1, most);
    for (;;) {
        if (used == bytes.size()) {
            // Not cleared first: read() fills what is kept, and the rest is cut off below.
            bytes.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
            room = std::min(room + std::max(room, std::size_t{1} << 16), most);
        }
        const std::size_t wanted = bytes.size() - used;
        ssize_t n = read(fd, bytes.data() + used, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(Error::posixAt(errno, "cannot read", path));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > limit) return tooLarge();
        if (regularSize && static_cast<std::size_t>(n) < wanted && used >= sizeHint) break;
    }
    bytes.resize(used);
    return bytes;
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(Error::posixAt(errno, "cannot write", path));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> readLinkAt(int folder, const std::string& name, const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = readlinkat(folder, name.c_str(), target.data(), target.size());
        if (n < 0) return failure(Error::posixAt(errno, "cannot read link", path));
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // it may have been cut: read again with more room
    }
}

Result<std::string> readLink(const std::string& path) { return readLinkAt(AT_FDCWD, path, path); }

}  // namespace veyla
