// Landlock through its system calls: the kernel's ABI version, and a rule set applied to the
// calling thread (and everything it starts later) for good.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "SandboxProfile.h"

namespace veyla::sandbox {

// The highest ABI whose rights this runtime uses: 1 file system, 2 moving between folders, 3
// truncation, 4 TCP bind and connect, 5 device ioctls, 6 signal and abstract-socket scopes, 9
// connecting to pathname UNIX sockets, 10 UDP bind and send.
inline constexpr int kHighestLandlockABI = 10;
// From this ABI on, Landlock decides which pathname UNIX sockets may be reached, and socket(2)
// makes UNIX sockets.
inline constexpr int kResolveUnixLandlockABI = 9;
// From this ABI on, Landlock decides which ports UDP sockets send to and bind.
inline constexpr int kUDPLandlockABI = 10;

// The Landlock ABI of the running kernel. A kernel without Landlock (not built in, or not enabled
// at boot) is a POSIX error with the reason (ENOSYS, EOPNOTSUPP).
Result<int> kernelLandlockABI();

// The ABI whose rights are enforced on a kernel that speaks kernelABI.
inline int enforcedLandlockABI(int kernelABI) { return kernelABI < kHighestLandlockABI ? kernelABI : kHighestLandlockABI; }

// The socket kinds of sockets that socket(2) makes on an enforced ABI abi: UNIX sockets too where
// Landlock decides which pathname sockets they reach (kResolveUnixLandlockABI). For the runtime
// and for whoever says what an application may reach.
inline unsigned socketsOnLandlockABI(unsigned sockets, int abi) { return abi >= kResolveUnixLandlockABI ? sockets | kSocketUnix : sockets; }

// The descriptors the file-system rules are made from, one for each of rules.fileSystem in order.
// A path in held takes a new descriptor of the item held for it (the bundle and the container's
// Data as they were checked); every other path is opened with openPinnedPath, so a link someone
// other than root could have made is never followed. A path with nothing there (or that the caller
// may not reach) gets an invalid descriptor: no rule. A link in the way refuses the whole set with
// an error naming the rule's path, its entitlement and the link.
Result<std::vector<FileDescriptor>> openRuleTargets(const SandboxRules& rules, const std::map<std::string, int>& held = {});

// The flags of landlock_restrict_self for a kernel of ABI kernelABI: TSYNC (ABI 8: every thread of
// the process) and NO_NEW_PRIVS (ABI 11: no-new-privileges set by the call itself, only if it
// succeeds) where the kernel has them.
std::uint32_t restrictSelfFlags(int kernelABI);
inline constexpr std::uint32_t kRestrictSelfTsync = 1u << 3;
inline constexpr std::uint32_t kRestrictSelfNoNewPrivs = 1u << 4;

// landlock_restrict_self flag of ABI 7: denials are also logged after an execve (by default the
// kernel logs a domain's denials only until its first one, so nothing started through the launcher
// would ever be logged).
inline constexpr std::uint32_t kRestrictSelfLogNewExecOn = 1u << 1;
// The flags that log denials on a kernel of kernelABI: 0 below ABI 7, where any flag is an error.
inline std::uint32_t denialLoggingFlags(int kernelABI) { return kernelABI >= 7 ? kRestrictSelfLogNewExecOn : 0; }

// Confines the calling thread with rules, as far as ABI abi (at most the kernel's) can: rights that
// the ABI does not know are left out, and are then not restricted. Everything else of the handled
// kinds is denied. Each file-system rule is made from its descriptor in targets (openRuleTargets);
// an invalid one gives no rule. Rights that only apply to folders are dropped from rules on other
// files. A rule whose target would reach guardedFolder (see GuardedFolder.h) is left out.
// No-new-privileges must already be set unless flags hold kRestrictSelfNoNewPrivs.
Status enforceLandlockRules(const SandboxRules& rules, const std::vector<FileDescriptor>& targets, int abi, std::uint32_t flags = 0,
                            const std::string& guardedFolder = {});
// The same with the targets of openRuleTargets(rules).
Status enforceLandlockRules(const SandboxRules& rules, int abi);

}  // namespace veyla::sandbox
