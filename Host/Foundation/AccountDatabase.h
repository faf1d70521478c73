// Looking accounts and groups up in the system's database: one buffer policy (grown until the
// entry fits), one way to tell "no such account" from a lookup that failed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Error.h"

namespace veyla {

struct AccountEntry {
    uid_t uid;
    gid_t gid;  // the account's own group
    std::string name;
    std::string home;  // as the database has it, possibly empty
};

// The entry of uid; nothing when the database has none; an error when the lookup itself failed.
Result<std::optional<AccountEntry>> accountEntryOfUser(uid_t uid);
// The same for the account name.
Result<std::optional<AccountEntry>> accountEntryNamed(const std::string& name);
// The name of group gid; nothing when there is none or the lookup failed.
std::optional<std::string> groupNameOf(gid_t gid);

// The account that ran sudo: the entry SUDO_USER names when it names one other than root;
// nothing otherwise (not set, empty, no such account, root).
std::optional<AccountEntry> sudoAccountUnlessRoot();

}  // namespace veyla
