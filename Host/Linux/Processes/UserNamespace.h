// A user namespace held by a descriptor alone, for an id-mapped mount: no process stays in it.
#pragma once

#include <string>

#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"

namespace veyla::processes {

// A new user namespace whose uid_map and gid_map are the given texts (lines "INSIDE OUTSIDE COUNT"),
// as a descriptor of /proc/PID/ns/user: a child born in it, sharing this process's memory so that
// nothing is copied, is given the maps by this process and ends once the descriptor is open.
// Writing maps other than one's own needs CAP_SETUID and CAP_SETGID. The caller must have no other
// thread.
Result<FileDescriptor> makeUserNamespace(const std::string& uidMap, const std::string& gidMap);

}  // namespace veyla::processes
