// The sandbox runtime: an application takes on its sandbox by calling
// veyla::sandbox::initializeApplicationSandbox() first thing in main.
#pragma once

#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Interfaces/CodeIdentity.h"
#include "Interfaces/ContainerStore.h"
#include "Seccomp.h"

namespace veyla::sandbox {

inline constexpr const char* kVeylaEntitlement = "com.zarvo.security.veyla";
inline constexpr const char* kInheritEntitlement = "com.zarvo.security.inherit";
inline constexpr const char* kExitAfterInitVariable = "VEYLA_EXIT_AFTER_INIT";
// QuOSStatusErrorDomain code: the code may not use the sandbox (no entitlement, or no ACL entry met).
inline constexpr long kSandboxNotPermittedStatus = 100010;
// Exit statuses of initializeApplicationSandbox when the sandbox cannot be set up.
inline constexpr int kExitNotPermitted = 77;
inline constexpr int kExitFailed = 71;

// The administrator's settings of the runtime: a property-list dictionary that counts only when it
// is a regular file (not a link) owned by root and writable by no one else.
inline constexpr const char* kRuntimeSettingsPath = "/etc/Veyla/SandboxRuntime.plist";
// true: on a kernel without Landlock, applications run unconfined instead of being refused.
inline constexpr const char* kAllowUnconfinedApplicationsKey = "AllowUnconfinedApplications";

struct RuntimeSettings {
    bool allowUnconfinedApplications = false;
};

// The settings at path; the defaults when there is no file. A file that does not count, cannot be
// read or holds a key of the wrong kind is an error naming it.
Result<RuntimeSettings> readRuntimeSettings(const std::string& path);

// Sets up the sandbox of the calling process, which must have no thread but the main one: its
// dynamic code identity must carry the Veyla entitlement; its container is opened (made when
// missing, its schema brought up to date); the code must satisfy one requirement of the container's
// ACL; the profile (the rule set derived from the entitlements, see SandboxProfile.h) and its
// validation information (the bundle path) are saved; the process is recorded as running with
// Veyla; and it is confined: every capability given up for good, no-new-privileges, Landlock rules
// (each made from a descriptor of what was checked: the bundle folder the identity holds, the Data
// of the container held locked, every other path opened following no link a user could have made)
// and a seccomp filter, which everything it starts inherits. Application groups must be of the
// signature's team. TMPDIR is set to the container's "Data/tmp".
// A kernel without Landlock refuses the application, unless the settings at settingsPath allow
// unconfined runs: the application then runs without any of the three, recorded as unconfined.
// Code with "com.zarvo.security.inherit" takes no container: it must already run in the
// confinement of the application that started it (or unconfined where the settings allow it).
// Without HOME in the environment (the profile rebuild of container repair passes none), HOME is
// set first: to the home of the container that the parent process holds locked for this
// application (seen among the parent's descriptors, or among the process's own when the parent
// hands the folder down), else to the account database's home. Returns the container path ("" for inherited
// confinement). A process that the launcher confined for this code already (kLaunchedContainerVariable
// names its container, and the kernel shows the confinement) is left as it is: the container path
// is returned.
Result<std::string> enterSandbox(CodeIdentityService& codeIdentity, ContainerStore& store,
                                 const std::string& settingsPath = kRuntimeSettingsPath);

// What the launcher (veyla-run) sets in the environment of the program it executes: the path of the
// container whose confinement it set up. A program that calls the runtime itself then finds its
// confinement in place and goes on.
inline constexpr const char* kLaunchedContainerVariable = "VEYLA_LAUNCHED_CONTAINER";
// And the bundle whose executable it runs: executed from a copy in memory, the program finds no
// bundle in /proc/self/exe, and its confinement keeps it from reading its process record.
inline constexpr const char* kLaunchedBundleVariable = "VEYLA_LAUNCHED_BUNDLE";

// The launcher, and the Info.plist key (a boolean, sealed by the signature like all of Info.plist)
// that marks a bundle whose main executable it starts: container repair rebuilds the profile of
// such a bundle through the launcher, which ends after the entry, never by running the program.
inline constexpr const char* kLauncherPath = "/usr/bin/veyla-run";
inline constexpr const char* kLauncherInfoKey = "VeylaLauncher";

// What the launcher will execute in this process once the sandbox is entered: a sealed copy in
// memory of the bundle's main executable (executable, an open descriptor). The process record names
// that copy, since /proc/PID/exe shows no bundle for it.
struct LaunchedCode {
    std::string bundlePath;
    int executable = -1;
};

// The entry itself, for code whose identity the caller holds: enterSandbox from the entitlement
// check on. The runtime passes the process's dynamic identity; the launcher the identity of the
// bundle whose verified main executable it will execute in this process, and that executable; it
// has just checked the identity's signature, so the ACL's requirements are met without a second check.
// The store is asked for the container after the identity was checked and before any rule is made.
Result<std::string> enterSandboxForIdentity(const CodeIdentity& identity, ContainerStore& store,
                                            const std::string& settingsPath = kRuntimeSettingsPath,
                                            const LaunchedCode* launched = nullptr);

// The status a failed entry ends the process with: kExitNotPermitted when the code may not use the
// sandbox, kExitFailed otherwise.
int exitStatusForEntryFailure(const Error& error);

// VEYLA_EXIT_AFTER_INIT is in the environment: the process ends with 0 once the sandbox is entered
// (the profile rebuild of container repair), before any code of the application's own runs.
bool exitsAfterEntry();

// enterSandbox with the Linux host. A failure is logged ("cannot enter the sandbox: ...") and ends
// the process with kExitNotPermitted or kExitFailed. With VEYLA_EXIT_AFTER_INIT in the environment
// the process exits with 0 once the sandbox is set up.
void initializeApplicationSandbox(const std::string& settingsPath = kRuntimeSettingsPath);

}  // namespace veyla::sandbox
