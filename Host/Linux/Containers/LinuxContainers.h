// The Linux container store's own constants and helpers, beyond the ContainerStore interface: used
// by the sandbox runtime, the repair service and the tests.
#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Error.h"

namespace veyla::containers {

// QuOSStatusErrorDomain codes of this store (kVeylaContainerNoContainerStatus is 100002).
inline constexpr long kUnsignedCodeStatus = 100003;       // the code has no signing identifier
inline constexpr long kMalformedMetadataStatus = 100004;  // "Container.plist" unreadable as metadata
inline constexpr long kInvalidContainerNameStatus = 100005;  // a name that is no single path component
inline constexpr long kAlreadyOpenStatus = 100006;        // this process holds the container's lock already

// Option of containerForCodeIdentity for the sandbox runtime: when the container's lock is held by
// the parent process (a repair that starts the application to rebuild its profile and waits for it),
// work under the parent's lock instead of waiting for a release that would never come.
inline constexpr std::uint64_t kAcceptLockHeldByParent = std::uint64_t{1} << 32;

inline constexpr const char* kMetadataFileName = "Container.plist";
inline constexpr std::uint64_t kLatestSchemaVersion = 3;

// Metadata keys.
inline constexpr const char* kSchemaVersionKey = "SchemaVersion";
inline constexpr const char* kIdentifierKey = "Identifier";
inline constexpr const char* kRequirementACLKey = "RequirementACL";
inline constexpr const char* kSandboxProfileDataKey = "SandboxProfileData";
inline constexpr const char* kSandboxProfileDataValidationInfoKey = "SandboxProfileDataValidationInfo";
inline constexpr const char* kMigratedKey = "Migrated";
inline constexpr const char* kValidationParametersKey = "SandboxProfileDataValidationParametersKey";
inline constexpr const char* kApplicationBundleKey = "application_bundle";
// Key of the per-component details that VeylaContainerErrorsRecordPermissionsError adds.
inline constexpr const char* kPermissionsDataKey = "kVeylaContainerErrorsPermissionsDataKey";

// "HOME/Library/Containers".
std::string containersFolder(const std::string& home);
// True when name can be a container folder's name: one path component, not "." or "..".
bool isValidContainerName(const std::string& name);
// "HOME/Library/Containers/NAME", or kInvalidContainerNameStatus.
Result<std::string> containerPathForName(const std::string& home, const std::string& name);

}  // namespace veyla::containers
