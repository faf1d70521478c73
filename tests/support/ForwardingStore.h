// A container store, and its changeable containers, that hand every call to the real ones: a test
// derives from them to act at one call and leaves the rest as the real store does it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Interfaces/ContainerStore.h"

namespace testsupport {

class ForwardingContainer : public veyla::VeylaMutableContainer {
public:
    explicit ForwardingContainer(std::shared_ptr<veyla::VeylaMutableContainer> real) : real_(std::move(real)) {}
    std::string baseURL() const override { return real_->baseURL(); }
    std::uint64_t version() const override { return real_->version(); }
    bool hasLatestSchema() const override { return real_->hasLatestSchema(); }
    bool isNewlyCreatedContainer() const override { return real_->isNewlyCreatedContainer(); }
    veyla::VeylaContainerACL requirementACL() const override { return real_->requirementACL(); }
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

protected:
    const std::shared_ptr<veyla::VeylaMutableContainer>& real() const { return real_; }

private:
    std::shared_ptr<veyla::VeylaMutableContainer> real_;
};

// Each changeable container it gives is the real one passed through wrap.
class ForwardingStore : public veyla::ContainerStore {
public:
    explicit ForwardingStore(std::shared_ptr<veyla::ContainerStore> real) : real_(std::move(real)) {}
    veyla::Result<std::string> containerURLForCodeIdentity(const veyla::CodeIdentity& identity) override {
        return real_->containerURLForCodeIdentity(identity);
    }
    veyla::Result<std::shared_ptr<veyla::VeylaMutableContainer>> containerForCodeIdentity(const veyla::CodeIdentity& identity,
                                                                                          std::uint64_t options) override {
        auto container = real_->containerForCodeIdentity(identity, options);
        if (!container) return container;
        return wrap(std::move(*container));
    }
    veyla::Result<std::shared_ptr<veyla::VeylaContainer>> initWithPath(const std::string& path) override { return real_->initWithPath(path); }
    veyla::Result<std::shared_ptr<veyla::VeylaContainer>> initWithEntryOfFolder(const veyla::OpenFolder& folder,
                                                                                const std::string& name) override {
        return real_->initWithEntryOfFolder(folder, name);
    }
    void VeylaContainerDebugSetDebugFilePath(const std::string& path) override { real_->VeylaContainerDebugSetDebugFilePath(path); }
    void VeylaContainerVerboseLogSetFile(std::FILE* stream) override { real_->VeylaContainerVerboseLogSetFile(stream); }
    bool VeylaContainerErrorsIsPermissionsError(const veyla::Error& error) override { return real_->VeylaContainerErrorsIsPermissionsError(error); }
    veyla::Error VeylaContainerErrorsRecordPermissionsError(const std::string& homePath, const veyla::Error& error,
                                                            const std::string& itemPath, int flags) override {
        return real_->VeylaContainerErrorsRecordPermissionsError(homePath, error, itemPath, flags);
    }
    std::string VeylaUtilRealPathForPath(const std::string& path, int flags) override { return real_->VeylaUtilRealPathForPath(path, flags); }
    bool isNonRepairableError(const veyla::Error& error) override { return real_->isNonRepairableError(error); }
    std::unique_ptr<veyla::ContainerRepairClient> initWithContainerName(const std::string& name) override {
        return real_->initWithContainerName(name);
    }
    std::string ContainerRepairClientRepairResultCString(int result) override { return real_->ContainerRepairClientRepairResultCString(result); }

protected:
    virtual std::shared_ptr<veyla::VeylaMutableContainer> wrap(std::shared_ptr<veyla::VeylaMutableContainer> container) { return container; }

private:
    std::shared_ptr<veyla::ContainerStore> real_;
};

}  // namespace testsupport
