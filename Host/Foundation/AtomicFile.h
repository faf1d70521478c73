// Writes that must not be torn: the bytes go to a temporary file in the destination's folder, are
// flushed to disk, and the file is renamed over the destination. A failure at any point leaves the
// previous file untouched and removes the temporary file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Error.h"
#include "OpenFolder.h"

namespace veyla {

struct AtomicWriteOptions {
    mode_t mode = 0644;               // of a new file, exactly (the umask does not apply)
    std::optional<FileOwner> owner;   // of a new file; none: whoever runs the write
    bool keepReplacedMode = true;     // a file replaced keeps its mode; false: mode always
    // false: readers still see the old file or the new one whole, but nothing waits for the disk.
    // Only for files that mean nothing after a restart (a running process's record).
    bool durable = true;
};

// Writes bytes as the entry name of folder. A regular file that is replaced keeps its owner and
// group (when run as root; others cannot give files away) and, unless told otherwise, its
// permission bits (set-id bits dropped); a new file gets options.mode and options.owner. The temporary file ("." NAME ".XXXXXX")
// is made with O_EXCL|O_NOFOLLOW beside the destination, and the rename replaces a link at name
// itself, never its target.
Status writeFileAtomically(const OpenFolder& folder, const std::string& name, std::string_view bytes,
                           const AtomicWriteOptions& options = {});
// The same for a path whose folder is trusted; the file gets mode whether it is new or replaced.
Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644, bool durable = true);

}  // namespace veyla
