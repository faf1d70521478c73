// A folder no sandbox rule may reach: the host's own folder of the user (HOME/Library/Veyla), where
// the records of verified bundles and of running processes live. A rule on the folder, inside it,
// or on any folder that holds it would let a confined application rewrite what the host trusts, so
// such a rule is left out of the rule set, whatever entitlement asks for it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace veyla::sandbox {

inline constexpr const char* kHostFolder = "Library/Veyla";

// Whether a rule on path (standard form) would reach folder, by their paths.
bool pathReachesFolder(const std::string& path, const std::string& folder);

// The same judged on what the kernel opened, so that a link or another name for a folder on the
// way leads nowhere: the guarded folder and the folders that hold it by device and inode, and the
// kernel's own path of the guarded folder for rules inside it.
class GuardedFolder {
public:
    // folder need not exist yet: its nearest existing ancestor and those above it are guarded.
    explicit GuardedFolder(const std::string& folder);
    // Whether a rule on fd (opened with O_PATH; st its status) would reach the folder.
    bool isReachedBy(int fd, const struct stat& st) const;

private:
    std::vector<std::pair<dev_t, ino_t>> holders_;
    std::string realPath_;  // of the folder itself, when it exists
};

}  // namespace veyla::sandbox
