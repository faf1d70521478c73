// Reading property lists: telling the formats apart and reading files.
#include "PropertyList.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BinaryReader.h"
#include "Foundation/FileDescriptor.h"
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

Error propertyListTooLargeError() {
    return Error{QuPropertyListErrorDomain, kPropertyListTooLargeError,
                 "larger than " + std::to_string(kMaxPropertyListBytes >> 20) + " MiB, the limit for a property list", {}};
}

Result<Value> readPropertyList(std::string_view bytes) {
    if (bytes.empty()) return failure(malformed("empty input"));
    if (bytes.size() > kMaxPropertyListBytes) return failure(propertyListTooLargeError());
    if (bytes.starts_with("bplist")) {
        if (!bytes.starts_with("bplist00")) return failure(malformed("unsupported binary property list version"));
        return readBinaryPropertyList(bytes);
    }
    if (!looksLikeXML(bytes)) return failure(malformed("not a property list: neither XML nor binary"));
    return readXMLPropertyList(bytes);
}

namespace {

// Reads up to size bytes (fewer only at the end of the file); -1 with errno on failure.
ssize_t readFully(int fd, char* buf, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// XML is parsed as it is read, so the file is never held whole; so is a binary property list in a
// regular file larger than one chunk, through a window of pieces. A binary property list from
// anywhere else (a pipe), whose objects refer to each other by offset, is read whole first. Any of
// them stops with an error once the input passes kMaxPropertyListBytes.
Result<Value> readOpenFile(int fd, const std::string& path) {
    constexpr std::size_t kChunk = 1 << 20;
    // The size is taken once: a file that changes while being read is read up to it at most.
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    // A small file is read in one piece of its own size (one byte more shows that it ended), so
    // the many small property lists a command reads do not each clear a whole chunk.
    std::size_t first = kChunk;
    if (regular && static_cast<std::size_t>(st.st_size) < kChunk) first = static_cast<std::size_t>(st.st_size) + 1;
    // A larger regular file that is a binary property list goes to the window straight away, which
    // reads it by offset: a first chunk read to tell the format would be read again.
    if (first == kChunk && regular) {
        char head[8];
        ssize_t n;
        do n = ::pread(fd, head, sizeof head, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) return failure(Error::posix(errno, "read " + path, path));
        if (n == static_cast<ssize_t>(sizeof head) && std::string_view(head, sizeof head).starts_with("bplist")) {
            if (static_cast<std::uint64_t>(st.st_size) > kMaxPropertyListBytes) return failure(propertyListTooLargeError());
            if (!std::string_view(head, sizeof head).starts_with("bplist00"))
                return failure(malformed("unsupported binary property list version"));
            return readBinaryPropertyListFile(fd, static_cast<std::uint64_t>(st.st_size), path);
        }
    }
    std::string bytes(first, '\0');
    ssize_t n = readFully(fd, bytes.data(), first);
    if (n < 0) return failure(Error::posix(errno, "read " + path, path));
    bytes.resize(static_cast<std::size_t>(n));
    bool complete = bytes.size() < first;
    // The first bytes decide the format: input that is neither is refused before more is read, so
    // an endless or huge stream of anything else costs no memory.
    if (!complete && !bytes.starts_with("bplist") && !looksLikeXML(bytes))
        return failure(malformed("not a property list: neither XML nor binary"));
    if (!complete && regular && bytes.starts_with("bplist")) {
        if (static_cast<std::uint64_t>(st.st_size) > kMaxPropertyListBytes) return failure(propertyListTooLargeError());
        if (!bytes.starts_with("bplist00")) return failure(malformed("unsupported binary property list version"));
        std::string().swap(bytes);
        return readBinaryPropertyListFile(fd, static_cast<std::uint64_t>(st.st_size), path);
    }
    if (complete || bytes.starts_with("bplist")) {
        if (regular) bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), kMaxPropertyListBytes + 1));
        char buf[1 << 16];
        while (!complete) {
            ssize_t m = readFully(fd, buf, sizeof buf);
            if (m < 0) return failure(Error::posix(errno, "read " + path, path));
            complete = m == 0;
            bytes.append(buf, static_cast<std::size_t>(m));
            if (bytes.size() > kMaxPropertyListBytes) return failure(propertyListTooLargeError());
        }
        return readPropertyList(bytes);
    }
    XMLPropertyListParser parser;
    bool ok = parser.feed(bytes);
    std::size_t total = bytes.size();
    bytes.resize(kChunk);
    while (ok) {
        n = readFully(fd, bytes.data(), kChunk);
        if (n < 0) return failure(Error::posix(errno, "read " + path, path));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > kMaxPropertyListBytes) return failure(propertyListTooLargeError());
        ok = parser.feed(std::string_view(bytes.data(), static_cast<std::size_t>(n)));
    }
    return parser.finish();
}

}  // namespace

Result<Value> readPropertyListFromDescriptor(int fd, const std::string& path) {
    auto value = readOpenFile(fd, path);
    if (!value && value.error().domain == QuPropertyListErrorDomain) {
        Error e = std::move(value.error());
        e.localizedDescription = path + ": " + e.localizedDescription;
        e.userInfo[QuFilePathErrorKey] = Value(path);
        return failure(std::move(e));
    }
    return value;
}

Result<Value> readPropertyListFile(const std::string& path) {
    // Opened without waiting for a writer, so that a FIFO nobody writes to reads as empty instead
    // of holding the command forever; reads then wait as usual, for a pipe that is being written.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return failure(Error::posix(errno, "open " + path, path));
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failure(Error::posix(errno, "open " + path, path));
    return readPropertyListFromDescriptor(fd.get(), path);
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
