// What the tool requires of the host's identity service: the local user accounts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "Foundation/Error.h"

namespace veyla {

struct LocalUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string homeDirectory;
};

class IdentityService {
public:
    virtual ~IdentityService() = default;
    // The accounts with a user id in the range of local users, in account-database order.
    virtual Result<std::vector<LocalUser>> localUsers() = 0;
};

}  // namespace veyla
