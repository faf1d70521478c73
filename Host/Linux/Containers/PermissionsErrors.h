// Recognising and describing errors that come from file permissions.
#pragma once

#include <optional>
#include <string>

#include "Foundation/Error.h"

namespace veyla::containers {

// The path an error concerns: QuURLErrorKey when present (a "file://" prefix dropped), else
// QuFilePathErrorKey; nothing when neither is a string.
std::optional<std::string> errorPath(const Error& error);

// A POSIX EACCES or EPERM that names its path.
bool isPermissionsError(const Error& error);

// The error with kVeylaContainerErrorsHasPermissionsDataKey (true) and
// kVeylaContainerErrorsPermissionsDataKey: an array with one dictionary per path component, from
// home down to item (from "/" when item is not inside home), each with "Path", "Owner" and "Group"
// ("name (id)"), "Mode" (four octal digits) and "Type"; a component that cannot be examined has
// "Path" and "Error" instead.
Error recordPermissionsError(const std::string& home, const Error& error, const std::string& item);

// The path with every link resolved; a path that does not exist comes back in standard form.
std::string realPathForPath(const std::string& path);

// True for errors that a change of owner or mode cannot cure: anything that is no permissions
// error, a read-only file system, and a path outside home.
bool isNonRepairableError(const Error& error, const std::string& home);

}  // namespace veyla::containers
