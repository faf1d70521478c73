// Zip archives of a folder tree for the archive tool "crandle".
#pragma once

#include <string>
#include <vector>

#include "Foundation/Error.h"

namespace crandle {

// Writes a zip archive of the folder source at destination, with the folder itself as the top
// entry. The tree is walked by descriptor: every folder and file is opened from its parent folder
// with O_NOFOLLOW and must still be what the walk saw, so links are stored as links (their target
// text, unix mode in the external attributes) and never followed, even when the tree changes while
// it is archived; extended attributes are not stored. The archive is written in a temporary folder
// beside destination and renamed over destination only when complete, so a failure leaves
// destination as it was (it is not flushed to disk: a crash of the machine may lose it). A file
// that grows meanwhile is stored with the size the walk saw. Sockets, pipes and devices cannot be
// archived: they are skipped and named in warnings. Fails when source is no folder (a link to one
// included) or any entry cannot be read.
veyla::Status writeZipArchiveOfFolder(const std::string& source, const std::string& destination,
                                      std::vector<std::string>* warnings = nullptr);

// The tool's command line: "-c -k -X SRC DST" (the flags in any order, also combined as "-ckX").
// Returns the exit status: 0 when the archive was written, 64 for a usage error, 1 for a failure;
// messages go to standard error prefixed with "crandle: ".
int runCrandle(const std::vector<std::string>& arguments);

}  // namespace crandle
