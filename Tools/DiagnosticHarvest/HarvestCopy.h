// Copying items into the diagnostic bundle. The collector runs as root over folders that other users
// can write (their homes), and a step that overran its limit may still copy while the bundle is open
// to everyone, so every step here is made from an open folder and follows no link: a link is copied
// as a link, a folder is walked by descriptor, and only regular files are opened for reading.
#pragma once

#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/OpenFolder.h"

namespace nolt::harvest {

// The names in folder, one level deep, hidden names included ("." and ".." left out), in the order
// the file system gives them.
veyla::Result<std::vector<std::string>> entryNames(const veyla::OpenFolder& folder);

// Copies the entry name of source to destinationName in destination, where nothing may stand yet
// (EEXIST otherwise; an empty destinationName names destination itself, which stands). A link is
// made anew with the same target text; a regular file gets the bytes it held when it was opened
// (one that grows meanwhile is cut at that size); a folder gets everything in it, what can be copied
// being copied when some of it cannot (the first failure is returned). FIFOs, sockets and devices
// are never opened: they fail with EINVAL naming their kind. Copies keep their permission bits and
// modification times but no set-user-id or set-group-id bit. A failed file copy leaves no partial
// file behind.
veyla::Status copyItem(const veyla::OpenFolder& source, const std::string& name, const veyla::OpenFolder& destination,
                       const std::string& destinationName);

// Removes the entry name of parent with everything in it. Walks by descriptor and follows no link,
// also when the tree changes meanwhile: a folder swapped for a link is removed as the link. Goes on
// past what cannot be removed and returns the first failure.
veyla::Status removeItem(const veyla::OpenFolder& parent, const std::string& name);

// Gives read, write and search permission to everyone on the folder entry name of parent and on
// everything in it. Each item is changed through its own descriptor and links are left alone, and
// a folder is opened only after everything in it: nobody else can write anywhere in the tree while
// the walk is still inside it, so nothing can be swapped for a link to lead the change elsewhere.
// Goes on past what cannot be changed and returns the first failure.
veyla::Status openToEveryone(const veyla::OpenFolder& parent, const std::string& name);

}  // namespace nolt::harvest
