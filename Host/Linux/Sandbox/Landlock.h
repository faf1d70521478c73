// Landlock through its system calls: the kernel's ABI version, and a rule set applied to the
// calling thread (and everything it starts later) for good.
#pragma once

#include <string>

#include "Foundation/Error.h"
#include "SandboxProfile.h"

namespace veyla::sandbox {

// The highest ABI whose rights this runtime uses: 1 file system, 2 moving between folders, 3
// truncation, 4 TCP bind and connect, 5 device ioctls, 6 signal and abstract-socket scopes.
inline constexpr int kHighestLandlockABI = 6;

// The Landlock ABI of the running kernel. A kernel without Landlock (not built in, or not enabled
// at boot) is a POSIX error with the reason (ENOSYS, EOPNOTSUPP).
Result<int> kernelLandlockABI();

// The ABI whose rights are enforced on a kernel that speaks kernelABI.
inline int enforcedLandlockABI(int kernelABI) { return kernelABI < kHighestLandlockABI ? kernelABI : kHighestLandlockABI; }

// Confines the calling thread with rules, as far as ABI abi (at most the kernel's) can: rights that
// the ABI does not know are left out, and are then not restricted. Everything else of the handled
// kinds is denied. Paths that do not exist get no rule; rights that only apply to folders are
// dropped from rules on other files. A rule that would reach guardedFolder (see GuardedFolder.h),
// as the kernel opened it, is left out. No-new-privileges must already be set.
Status enforceLandlockRules(const SandboxRules& rules, int abi, const std::string& guardedFolder = {});

}  // namespace veyla::sandbox
