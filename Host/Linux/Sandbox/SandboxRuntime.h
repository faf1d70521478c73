// The sandbox runtime: an application takes on its sandbox by calling
// veyla::sandbox::initializeApplicationSandbox() first thing in main.
#pragma once

#include <string>

#include "Foundation/Error.h"
#include "Interfaces/CodeIdentity.h"
#include "Interfaces/ContainerStore.h"

namespace veyla::sandbox {

inline constexpr const char* kVeylaEntitlement = "com.zarvo.security.veyla";
inline constexpr const char* kExitAfterInitVariable = "VEYLA_EXIT_AFTER_INIT";
// QuOSStatusErrorDomain code: the code may not use the sandbox (no entitlement, or no ACL entry met).
inline constexpr long kSandboxNotPermittedStatus = 100010;
// Exit statuses of initializeApplicationSandbox when the sandbox cannot be set up.
inline constexpr int kExitNotPermitted = 77;
inline constexpr int kExitFailed = 71;

// System calls the filter denies with EPERM (ptrace is left out of sanitizer builds, whose leak
// checker needs it).
const std::vector<std::string>& deniedSystemCalls();

// The profile recorded as "SandboxProfileData": an XML property list with "ProfileVersion" (1),
// "Identifier", "ContainerPath", "Entitlements" and "DeniedSystemCalls". Entitlements the XML form
// cannot carry are an error.
Result<Data> sandboxProfileFor(const std::string& identifier, const std::string& containerPath, const Dictionary& entitlements);

// Sets up the sandbox of the calling process: its dynamic code identity must carry the Veyla
// entitlement; its container is opened (made when missing, its schema brought up to date); the code
// must satisfy one requirement of the container's ACL; the profile and its validation information
// (the bundle path) are saved; the process is recorded as running with Veyla; and it is confined
// with no-new-privileges and a seccomp filter. Without HOME in the environment (the profile rebuild
// of container repair passes none), HOME is set first: to the home of the container that the parent
// process holds locked for this application (seen among the parent's descriptors, or among the
// process's own when the parent hands the folder down), else to the account database's home. Returns the
// container path.
Result<std::string> enterSandbox(CodeIdentityService& codeIdentity, ContainerStore& store);

// enterSandbox with the Linux host. A failure is logged ("cannot enter the sandbox: ...") and ends
// the process with kExitNotPermitted or kExitFailed. With VEYLA_EXIT_AFTER_INIT in the environment
// the process exits with 0 once the sandbox is set up.
void initializeApplicationSandbox();

}  // namespace veyla::sandbox
