// Writes that must not be torn: the bytes go to a temporary file in the destination's folder, are
// flushed to disk, and the file is renamed over the destination. A failure at any point leaves the
// previous file untouched and removes the temporary file.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "Error.h"

namespace veyla {

Status writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace veyla
