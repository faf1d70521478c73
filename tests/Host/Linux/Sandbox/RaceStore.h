// A container store that runs an action at the moment a race against the sandbox's entry needs:
// once a requirement of the container's ACL has admitted the code, its identity and signature have
// been checked, and nothing of its rules has been opened yet. Everything else is the real store's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Interfaces/ContainerStore.h"

namespace sandboxtests {

// A requirement of the ACL that runs the action once it has admitted the code.
class RaceRequirement : public veyla::CodeRequirement {
public:
    RaceRequirement(veyla::CodeRequirementRef real, std::shared_ptr<std::function<void()>> action)
        : real_(std::move(real)), action_(std::move(action)) {}
    std::string text() const override { return real_->text(); }
    bool isEqual(const veyla::CodeRequirement& other) const override { return real_->isEqual(other); }
    veyla::Status validateCode(const veyla::CodeIdentity& code, std::uint32_t flags) const override {
        auto admitted = real_->validateCode(code, flags);
        if (admitted && *action_) std::exchange(*action_, {})();
        return admitted;
    }

private:
    veyla::CodeRequirementRef real_;
    std::shared_ptr<std::function<void()>> action_;
};

class RaceContainer : public veyla::VeylaMutableContainer {
public:
    RaceContainer(std::shared_ptr<veyla::VeylaMutableContainer> real, std::function<void()> action)
        : real_(std::move(real)), action_(std::make_shared<std::function<void()>>(std::move(action))) {}
    std::string baseURL() const override { return real_->baseURL(); }
    std::uint64_t version() const override { return real_->version(); }
    bool hasLatestSchema() const override { return real_->hasLatestSchema(); }
    bool isNewlyCreatedContainer() const override { return real_->isNewlyCreatedContainer(); }
    veyla::VeylaContainerACL requirementACL() const override {
        std::vector<veyla::CodeRequirementRef> racing;
        for (const auto& requirement : real_->requirementACL())
            racing.push_back(requirement ? std::make_shared<RaceRequirement>(requirement, action_) : requirement);
        return veyla::VeylaContainerACL(std::move(racing));
    }
    std::optional<veyla::Dictionary> sandboxProfileDataValidationInfo() const override { return real_->sandboxProfileDataValidationInfo(); }
    veyla::Status upgradeAndReturnError() override { return real_->upgradeAndReturnError(); }
    void resetVersion() override { real_->resetVersion(); }
    veyla::Status migrateAndIgnoreActionFailures(bool ignore) override { return real_->migrateAndIgnoreActionFailures(ignore); }
    void setRequirementACL(veyla::VeylaContainerACL acl) override { real_->setRequirementACL(std::move(acl)); }
    veyla::Status saveAndReturnError() override { return real_->saveAndReturnError(); }
    void setSandboxProfileDataValidationInfo(std::optional<veyla::Dictionary> info) override {
        real_->setSandboxProfileDataValidationInfo(std::move(info));
    }
    void setSandboxProfileData(std::optional<veyla::Data> data) override { real_->setSandboxProfileData(std::move(data)); }
    veyla::Result<veyla::FileDescriptor> openHeldFolder() const override { return real_->openHeldFolder(); }

private:
    std::shared_ptr<veyla::VeylaMutableContainer> real_;
    std::shared_ptr<std::function<void()>> action_;
};

class RaceStore : public veyla::ContainerStore {
public:
    RaceStore(std::shared_ptr<veyla::ContainerStore> real, std::function<void()> action) : real_(std::move(real)), action_(std::move(action)) {}
    veyla::Result<std::string> containerURLForCodeIdentity(const veyla::CodeIdentity& identity) override {
        return real_->containerURLForCodeIdentity(identity);
    }
    veyla::Result<std::shared_ptr<veyla::VeylaMutableContainer>> containerForCodeIdentity(const veyla::CodeIdentity& identity,
                                                                                          std::uint64_t options) override {
        auto container = real_->containerForCodeIdentity(identity, options);
        if (!container) return container;
        return std::shared_ptr<veyla::VeylaMutableContainer>(std::make_shared<RaceContainer>(std::move(*container), action_));
    }
    veyla::Result<std::shared_ptr<veyla::VeylaContainer>> initWithPath(const std::string& path) override { return real_->initWithPath(path); }
    veyla::Result<std::shared_ptr<veyla::VeylaContainer>> initWithEntryOfFolder(const veyla::OpenFolder& folder, const std::string& name) override {
        return real_->initWithEntryOfFolder(folder, name);
    }
    void VeylaContainerDebugSetDebugFilePath(const std::string& path) override { real_->VeylaContainerDebugSetDebugFilePath(path); }
    void VeylaContainerVerboseLogSetFile(std::FILE* stream) override { real_->VeylaContainerVerboseLogSetFile(stream); }
    bool VeylaContainerErrorsIsPermissionsError(const veyla::Error& error) override { return real_->VeylaContainerErrorsIsPermissionsError(error); }
    veyla::Error VeylaContainerErrorsRecordPermissionsError(const std::string& homePath, const veyla::Error& error, const std::string& itemPath,
                                                            int flags) override {
        return real_->VeylaContainerErrorsRecordPermissionsError(homePath, error, itemPath, flags);
    }
    std::string VeylaUtilRealPathForPath(const std::string& path, int flags) override { return real_->VeylaUtilRealPathForPath(path, flags); }
    bool isNonRepairableError(const veyla::Error& error) override { return real_->isNonRepairableError(error); }
    std::unique_ptr<veyla::ContainerRepairClient> initWithContainerName(const std::string& name) override {
        return real_->initWithContainerName(name);
    }
    std::string ContainerRepairClientRepairResultCString(int result) override { return real_->ContainerRepairClientRepairResultCString(result); }

private:
    std::shared_ptr<veyla::ContainerStore> real_;
    std::function<void()> action_;
};

}  // namespace sandboxtests
