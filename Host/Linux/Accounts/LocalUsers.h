// The identity service: local user accounts are the account database's entries whose user id lies
// in the range of /etc/login.defs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "Interfaces/Identity.h"

namespace veyla::accounts {

struct UidRange {
    uid_t min = 1000;
    uid_t max = 60000;
};

// UID_MIN and UID_MAX of a login.defs text; a setting that is missing or no number keeps its default.
UidRange uidRangeFromLoginDefs(std::string_view text);

// The entries of a passwd-format file with a user id in range, in file order (for tests and tools
// that read a database other than the system's), filtered as the identity service filters the
// system's database.
Result<std::vector<LocalUser>> localUsersInPasswdFile(const std::string& path, UidRange range);

}  // namespace veyla::accounts
