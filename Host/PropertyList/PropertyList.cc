// Reading property lists: telling the formats apart and reading files.
#include "PropertyList.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "XMLReader.h"

namespace veyla::plist {

namespace {

Error malformed(std::string reason) {
    return Error{QuPropertyListErrorDomain, kPropertyListMalformedError, std::move(reason), {}};
}

}  // namespace

Result<Value> readPropertyList(std::string_view bytes) {
    if (bytes.empty()) return failure(malformed("empty input"));
    if (bytes.starts_with("bplist")) {
        if (!bytes.starts_with("bplist00")) return failure(malformed("unsupported binary property list version"));
        return failure(malformed("binary property lists are not supported yet"));
    }
    return readXMLPropertyList(bytes);
}

Result<Value> readPropertyListFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(Error::posix(errno, "open " + path, path));
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return failure(Error::posix(e, "read " + path, path));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto value = readPropertyList(bytes);
    if (!value) {
        Error e = std::move(value.error());
        e.localizedDescription = path + ": " + e.localizedDescription;
        e.userInfo[QuFilePathErrorKey] = Value(path);
        return failure(std::move(e));
    }
    return value;
}

Result<Dictionary> readDictionaryFile(const std::string& path) {
    auto value = readPropertyListFile(path);
    if (!value) return failure(std::move(value.error()));
    if (!value->isDictionary()) {
        Error e{QuPropertyListErrorDomain, kPropertyListNotADictionaryError,
                path + ": the property list's root is not a dictionary", {}};
        e.userInfo[QuFilePathErrorKey] = Value(path);
        return failure(std::move(e));
    }
    return std::move(value->dictionary());
}

}  // namespace veyla::plist
