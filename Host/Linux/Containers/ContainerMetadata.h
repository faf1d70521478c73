// "Container.plist": the metadata of one container, read and written as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.h"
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

// Reads CONTAINER/Container.plist. A file that cannot be read is a POSIX error carrying
// QuFilePathErrorKey (so ENOENT says "no metadata", EACCES is a permissions error); bytes that are
// no property list, or entries of the wrong kind, are QuOSStatusErrorDomain kMalformedMetadataStatus
// naming the file and the fault.
Result<ContainerMetadata> readContainerMetadata(const std::string& containerPath);

// Writes CONTAINER/Container.plist atomically: on any failure (a full disk included) the previous
// file stays whole.
Status writeContainerMetadata(const std::string& containerPath, const ContainerMetadata& metadata);

}  // namespace veyla::containers
