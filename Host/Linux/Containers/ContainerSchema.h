// The schema ladder of a container: each version adds to the layout of the one before. Every step
// makes what is missing and keeps what is there, so running a step again (after a reset) rebuilds
// a damaged container without touching the application's files.
#pragma once

#include <cstdint>
#include <string>

#include <optional>

#include "Foundation/Error.h"
#include "Foundation/OpenFolder.h"

namespace veyla::containers {

// Version 1: "Data" with "Documents", "Library", "Library/Preferences", "Library/Caches",
// "Library/Application Support" and "tmp". Version 2: links "Data/Desktop", "Data/Downloads",
// "Data/Movies", "Data/Music", "Data/Pictures" to the same folders of home. Version 3:
// "Data/Library/Logs". An entry in the way that is not of the expected kind fails the step with
// EEXIST naming it (a link of version 2 that points elsewhere is replaced; a real folder or file of
// that name is kept and the step goes on). The step works beneath the open container folder and
// follows no link: a link where a folder belongs fails it too. What it makes is given to owner when
// one is given (the home's owner, when run as root).
Status applySchemaStep(std::uint64_t version, const OpenFolder& container, const std::string& home,
                       std::optional<FileOwner> owner);

}  // namespace veyla::containers
