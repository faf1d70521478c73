// Moving files and folders without losing anything on the way, as migration needs.
#pragma once

#include <string>

#include "Foundation/Error.h"

namespace veyla::containers {

// Moves source (a file, folder or link; links are moved as links, never followed) to destination,
// which must not exist: EEXIST otherwise, and nothing is replaced. On one file system this is a
// single rename. Across file systems the tree is copied to a temporary name beside destination,
// flushed, renamed into place, and only then is source removed. A failure before that rename leaves
// source whole and nothing at destination; a failure removing source afterwards is reported with the
// complete copy in place, so the data survives either way.
Status moveItem(const std::string& source, const std::string& destination);

// Copies the tree at source to destination (which must not exist), links as links. Modes and
// modification times are kept; sockets, pipes and devices are refused with ENOTSUP.
Status copyTree(const std::string& source, const std::string& destination);

// Removes the tree at path without following links.
Status removeTree(const std::string& path);

}  // namespace veyla::containers
