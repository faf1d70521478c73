// veyla-access: what an application's sandbox lets it reach and why, and the denials the kernel
// recorded for it, each with the entitlement that would have allowed it.
#pragma once

namespace veyla::accesstool {

// Exit statuses: 0 yes (or done), 1 no (a path question answered no), 64 usage, 71 failure, 77 not
// permitted.
inline constexpr int kExitNo = 1;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitFailed = 71;
inline constexpr int kExitNotPermitted = 77;

// veyla-access APP
// veyla-access APP PATH [--read] [--write] [--execute] [--make] [--remove]
// veyla-access --denials [APP] [--since TIME] [--follow] [--enable-audit]
// Returns the status to exit with; messages on standard error begin with "veyla-access: ".
int runAccessTool(int argc, char** argv);

}  // namespace veyla::accesstool
