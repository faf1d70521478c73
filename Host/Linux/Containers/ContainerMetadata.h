// "Container.plist": the metadata of one container, read and written as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Value.h"

namespace veyla::containers {

struct ContainerMetadata {
    std::uint64_t schemaVersion = 0;
    std::string identifier;
    std::vector<std::string> requirementTexts;  // "RequirementACL", in order
    std::optional<Data> sandboxProfileData;
    std::optional<Dictionary> sandboxProfileDataValidationInfo;
    bool migrated = false;
    Dictionary otherEntries;  // keys this store does not know, written back unchanged
};

// Container.plist is never larger than this; a larger one is refused (EFBIG) unread.
inline constexpr std::size_t kMaxMetadataSize = std::size_t{64} << 20;

// Reads Container.plist of the open container folder: opened without following a link, a regular
// file only (a FIFO or device is refused without blocking on it), at most kMaxMetadataSize bytes.
// A file that cannot be read is a POSIX error carrying QuFilePathErrorKey (so ENOENT says "no
// metadata", EACCES is a permissions error, ELOOP a link, EINVAL no regular file, EFBIG too large);
// bytes that are no property list, or entries of the wrong kind, are QuOSStatusErrorDomain
// kMalformedMetadataStatus naming the file and the fault.
Result<ContainerMetadata> readContainerMetadata(const OpenFolder& container);

// Writes Container.plist of the open container folder atomically: on any failure (a full disk
// included) the previous file stays whole. A file replaced keeps its owner, group and mode; a new
// one is 0644 and given to owner when one is given.
Status writeContainerMetadata(const OpenFolder& container, const ContainerMetadata& metadata, std::optional<FileOwner> owner);

}  // namespace veyla::containers
