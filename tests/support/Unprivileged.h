// Running test code as another user: the one way tests give up root, in a child process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

struct UserIds {
    uid_t uid;
    gid_t gid;
};

// The ids of the account "nobody", or nothing when there is none.
std::optional<UserIds> nobodyIds();

// In a child process: drops the supplementary groups, then takes the group and the user id, and
// checks that root is out of reach. False when any step failed.
bool becomeUser(UserIds ids);

// The status a child ends with when it could not take the ids it was given.
inline constexpr int kCouldNotBecomeUser = 125;

// Runs body in a forked child that first takes ids when given (supplementary groups dropped, then
// the group, then the user id, and root checked to be out of reach; kCouldNotBecomeUser when any
// step fails); body's result is the child's exit status. -1 when the child did not exit normally.
// standardError, when given, receives what the child wrote on its standard error.
int runInChild(std::optional<UserIds> ids, const std::function<int()>& body, std::string* standardError = nullptr);

// Runs body in a child with the ids of nobody when this runs as root (so that modes apply), with
// the caller's otherwise, and returns the text body returned ("" for success, by convention), or
// what went wrong in starting it.
std::string runUnprivileged(const std::function<std::string()>& body);

}  // namespace testsupport
