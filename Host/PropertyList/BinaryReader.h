// The reader of binary property lists ("bplist00").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla::plist {

// Parses a binary property list. Every length, count, offset and reference is checked against the
// file before use; cyclic references, containers nested deeper than kMaxNestingDepth, and shared
// references that would expand past a budget proportional to the file size are errors. Object kinds
// the value model cannot hold (null, fill, UID, set) are errors too. Errors are in
// QuPropertyListErrorDomain with the reason.
Result<Value> readBinaryPropertyList(std::string_view bytes);

// Reads up to size bytes at offset into buf, as pread does: the count read, 0 at the end, or -1
// with errno.
using ReadAt = std::function<ssize_t(std::uint64_t offset, char* buf, std::size_t size)>;

// The window a file is read through: this many aligned pieces of this size (a power of two, rounded
// up; 0 chooses one from the file's size), the least recently used replaced, and one scratch buffer
// for an object that no single piece holds.
struct ReadWindow {
    std::size_t pieceSize = 0;
    std::size_t pieces = 64;
};

// The same parser over a file of the given size (taken once, before reading; at most
// kMaxPropertyListBytes, which the caller checks), read through a window rather than held whole,
// so the file costs a bounded amount of memory. Accepts and refuses exactly what the in-memory form
// does, with the same reasons. A file that ends before that size (it shrank while being read) is
// an error in QuPropertyListErrorDomain too; a failed read is a POSIX error naming path.
Result<Value> readBinaryPropertyList(std::uint64_t size, const ReadAt& readAt, const std::string& path,
                                     ReadWindow window = {});

// The windowed form over a regular file's descriptor, with pread.
Result<Value> readBinaryPropertyListFile(int fd, std::uint64_t size, const std::string& path);

}  // namespace veyla::plist
