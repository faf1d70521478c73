// Reading and writing whole descriptors and reading links: the loops every caller would otherwise
// write again, each with its own habits for EINTR, short writes and buffers that are too small.
// Errors are POSIX errors carrying QuFilePathErrorKey: "cannot read PATH: ...", "cannot write
// PATH: ...", "cannot read link PATH: ..." and EFBIG "PATH is larger than N bytes".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Error.h"

namespace veyla {

// Everything fd gives until its end, read from where it stands; EFBIG once more than limit bytes
// came (checked while reading, so a source without end cannot make it read on). path names fd in
// errors. regularSize is a regular file's size when it was opened: where reading starts, not a
// bound trusted (a file that grew is read on), and a read that comes back short once that much is
// read is taken as the end, which spares the read that would return 0.
Result<std::string> readAll(int fd, std::size_t limit, const std::string& path,
                            std::optional<std::size_t> regularSize = std::nullopt);

// Writes all of bytes to fd, going on after short writes and interruptions.
Status writeAll(int fd, std::string_view bytes, const std::string& path);

// The target of the link name in the open folder (AT_FDCWD: name is a path), read into a buffer
// that grows until the whole target fits, so a link changed meanwhile to a longer one is never
// cut. path names it in errors.
Result<std::string> readLinkAt(int folder, const std::string& name, const std::string& path);
// The same for the link at path.
Result<std::string> readLink(const std::string& path);

}  // namespace veyla
