// Reading property lists: telling the formats apart and reading files.
#include "PropertyList.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BinaryReader.h"
#include "XMLReader.h"

namespace veyla::plist {

namespace {

Error malformed(std::string reason) {
    return Error{QuPropertyListErrorDomain, kPropertyListMalformedError, std::move(reason), {}};
}

// XML in any encoding the parser knows starts with a byte-order mark, or with "<" after white
// space (in UTF-8, or in UTF-16 or UTF-32 without a mark).
bool looksLikeXML(std::string_view b) {
    for (std::string_view mark : {std::string_view("\xEF\xBB\xBF"), std::string_view("\xFE\xFF"), std::string_view("\xFF\xFE"),
                                  std::string_view("\0\0\xFE\xFF", 4)})
        if (b.starts_with(mark)) return true;
    if (b.starts_with(std::string_view("\0<", 2)) || b.starts_with(std::string_view("<\0", 2)) ||
        b.starts_with(std::string_view("\0\0\0<", 4)))
        return true;
    std::size_t i = b.find_first_not_of(" \t\r\n");
    return i != std::string_view::npos && b[i] == '<';
}

}  // namespace

Result<Value> readPropertyList(std::string_view bytes) {
    if (bytes.empty()) return failure(malformed("empty input"));
    if (bytes.starts_with("bplist")) {
        if (!bytes.starts_with("bplist00")) return failure(malformed("unsupported binary property list version"));
        return readBinaryPropertyList(bytes);
    }
    if (!looksLikeXML(bytes)) return failure(malformed("not a property list: neither XML nor binary"));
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
