// SHA-256 digests in lower-case hex, as code signatures record them.
#pragma once

#include <string>
#include <string_view>

#include "Foundation/Error.h"

namespace veyla::codesigning {

// The hex digest of bytes.
std::string sha256Hex(std::string_view bytes);

// The hex digest of the contents of an open file descriptor, read from its current position to the
// end; a read error is a POSIX error naming displayPath.
Result<std::string> sha256HexOfDescriptor(int fd, const std::string& displayPath);

}  // namespace veyla::codesigning
