// Opening a path so that the descriptor names what a user could not have redirected: the path is
// walked from "/" one component at a time, each step from the folder opened before it, and a
// symbolic link is followed only where nobody but root could have made it (the link owned by root,
// in a folder owned by root that no one else may write). System paths that are links on purpose
// (/lib on a merged /usr, /etc/resolv.conf) resolve; a link in a home, a bundle, a container or any
// folder someone else may write ends the walk. Whatever is then done with the descriptor (a rule
// made from it, a folder read beneath it) concerns the very item found, wherever the path leads
// afterwards.
#pragma once

#include <string>

#include "Error.h"
#include "FileDescriptor.h"

namespace veyla {

// Opens the absolute path with flags for its last component (O_PATH, or O_RDONLY | O_DIRECTORY, ...;
// O_NOFOLLOW and O_CLOEXEC are added). Failures are POSIX errors carrying QuFilePathErrorKey: ELOOP
// "LINK is a symbolic link that someone other than root could have made, which is not followed"
// naming the link met (or "... leads through more than 40 symbolic links"), EINVAL for a relative path, and the
// system's errno (ENOENT, EACCES, ENOTDIR) of the step that failed.
Result<FileDescriptor> openPinnedPath(const std::string& path, int flags);

}  // namespace veyla
