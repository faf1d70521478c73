// What the tool requires of the host's container-management service.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CodeIdentity.h"
#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Value.h"

namespace veyla {

// QuOSStatusErrorDomain code: the identity has no container.
inline constexpr long kVeylaContainerNoContainerStatus = 100002;
// Option of containerForCodeIdentity: create a missing container.
inline constexpr std::uint64_t kVeylaContainerCreateIfMissing = 1;
// Marks an error that carries the permission details of its path.
inline constexpr const char* kVeylaContainerErrorsHasPermissionsDataKey = "kVeylaContainerErrorsHasPermissionsDataKey";
// Result of ContainerRepairClient::doRepair that means success.
inline constexpr int kContainerRepairSuccess = 1;

// An ordered list of code requirements. Values: changing one means building a new one.
class VeylaContainerACL {
public:
    VeylaContainerACL() = default;
    explicit VeylaContainerACL(std::vector<CodeRequirementRef> requirements) : requirements_(std::move(requirements)) {}

    static VeylaContainerACL containerACLWithCodeRequirement(CodeRequirementRef requirement) {
        return VeylaContainerACL({std::move(requirement)});
    }
    VeylaContainerACL containerACLByAddingCodeRequirement(CodeRequirementRef requirement) const {
        auto copy = requirements_;
        copy.push_back(std::move(requirement));
        return VeylaContainerACL(std::move(copy));
    }
    bool containsRequirement(const CodeRequirement& requirement) const {
        for (const auto& r : requirements_)
            if (r && r->isEqual(requirement)) return true;
        return false;
    }
    std::size_t count() const { return requirements_.size(); }
    auto begin() const { return requirements_.begin(); }
    auto end() const { return requirements_.end(); }
    const std::vector<CodeRequirementRef>& requirements() const { return requirements_; }

private:
    std::vector<CodeRequirementRef> requirements_;
};

// A container opened read-only.
class VeylaContainer {
public:
    virtual ~VeylaContainer() = default;
    // The container directory.
    virtual std::string baseURL() const = 0;
    virtual std::uint64_t version() const = 0;
    virtual bool hasLatestSchema() const = 0;
    // True only when the call that opened the container also created it.
    virtual bool isNewlyCreatedContainer() const = 0;
    virtual VeylaContainerACL requirementACL() const = 0;
    // Holds "SandboxProfileDataValidationParametersKey" → { "application_bundle": path }.
    virtual std::optional<Dictionary> sandboxProfileDataValidationInfo() const = 0;
};

// A changeable container; it holds an exclusive lock on the container until it is released.
class VeylaMutableContainer : public VeylaContainer {
public:
    // Climbs the schema ladder from the stored version and keeps the result.
    virtual Status upgradeAndReturnError() = 0;
    // Version 0: the next upgrade rebuilds every step.
    virtual void resetVersion() = 0;
    // Moves the application's content from the home into the container. With ignore false, the
    // first failing move fails the whole migration.
    virtual Status migrateAndIgnoreActionFailures(bool ignoreActionFailures) = 0;
    virtual void setRequirementACL(VeylaContainerACL acl) = 0;
    // Writes every change atomically.
    virtual Status saveAndReturnError() = 0;
    virtual void setSandboxProfileDataValidationInfo(std::optional<Dictionary> info) = 0;
    virtual void setSandboxProfileData(std::optional<Data> data) = 0;
    // A new descriptor (close-on-exec) of the very folder this object holds locked, to hand to a
    // program: not a new lookup of baseURL, whose components may have been swapped since.
    virtual Result<FileDescriptor> openHeldFolder() const = 0;
};

// The repair service for one container.
class ContainerRepairClient {
public:
    virtual ~ContainerRepairClient() = default;
    // kContainerRepairSuccess, or a code that says why not.
    virtual int doRepair() = 0;
};

class ContainerStore {
public:
    virtual ~ContainerStore() = default;

    // VeylaContainer containerURLForCodeIdentity: the container directory of an identity.
    virtual Result<std::string> containerURLForCodeIdentity(const CodeIdentity& identity) = 0;
    // VeylaMutableContainer containerForCodeIdentity:options: the existing container, changeable;
    // with kVeylaContainerCreateIfMissing a missing one is created.
    virtual Result<std::shared_ptr<VeylaMutableContainer>> containerForCodeIdentity(const CodeIdentity& identity,
                                                                                    std::uint64_t options = 0) = 0;
    // initWithPath: the container in a directory, read-only.
    virtual Result<std::shared_ptr<VeylaContainer>> initWithPath(const std::string& path) = 0;
    // The container in the entry name of an open folder, read-only. The entry is opened from the
    // folder without following a link (a link there fails with ELOOP), so root reading a user's
    // containers folder is never led into a folder the user could not read.
    virtual Result<std::shared_ptr<VeylaContainer>> initWithEntryOfFolder(const OpenFolder& folder, const std::string& name) = 0;

    // From now on the store appends a line for each operation to that file.
    virtual void VeylaContainerDebugSetDebugFilePath(const std::string& path) = 0;
    // The store writes progress lines (schema steps, moves, repairs) to that stream; null stops it.
    virtual void VeylaContainerVerboseLogSetFile(std::FILE* stream) = 0;

    virtual bool VeylaContainerErrorsIsPermissionsError(const Error& error) = 0;
    // The error with kVeylaContainerErrorsHasPermissionsDataKey added and, for each component from
    // homePath down to itemPath, its owner, group and mode.
    virtual Error VeylaContainerErrorsRecordPermissionsError(const std::string& homePath, const Error& error,
                                                             const std::string& itemPath, int flags = 0) = 0;
    // The path with every link resolved; a path that does not exist comes back in standard form.
    virtual std::string VeylaUtilRealPathForPath(const std::string& path, int flags = 0) = 0;

    // ContainerRepairClient isNonRepairableError: true for errors a permission change cannot cure.
    virtual bool isNonRepairableError(const Error& error) = 0;
    // ContainerRepairClient initWithContainerName:
    virtual std::unique_ptr<ContainerRepairClient> initWithContainerName(const std::string& containerName) = 0;
    // The text of a doRepair result.
    virtual std::string ContainerRepairClientRepairResultCString(int result) = 0;
};

}  // namespace veyla
