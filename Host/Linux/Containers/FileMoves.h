// Moving files and folders without losing anything on the way, as migration needs.
#pragma once

#include <string>

#include "Foundation/Error.h"
#include "Foundation/OpenFolder.h"

namespace veyla::containers {

// Moves the entry sourceName of folder from (a file, folder or link; links are moved as links, never
// followed) to destinationName of folder to, which must not exist: EEXIST otherwise, and nothing is
// replaced. Both ends are reached through their open folders, so no link on the way is followed.
// On one file system this is a single rename. Across file systems the tree is copied (links as
// links; modes, times and, run as root, owners kept; sockets, pipes and devices refused with
// ENOTSUP) to a temporary name beside the destination (".NAME.moving-PID"; those a killed run left,
// whatever their pid, are removed first), flushed, renamed into place, flushed again, and only then
// is the source removed. A failure before that rename leaves the source whole and nothing at the
// destination; a failure removing the source afterwards is reported with the complete copy in
// place, so the data survives either way.
Status moveItem(const OpenFolder& from, const std::string& sourceName, const OpenFolder& to, const std::string& destinationName);

}  // namespace veyla::containers
