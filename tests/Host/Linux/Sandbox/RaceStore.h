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
#include "support/ForwardingStore.h"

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

class RaceContainer : public testsupport::ForwardingContainer {
public:
    RaceContainer(std::shared_ptr<veyla::VeylaMutableContainer> real, std::shared_ptr<std::function<void()>> action)
        : ForwardingContainer(std::move(real)), action_(std::move(action)) {}
    veyla::VeylaContainerACL requirementACL() const override {
        std::vector<veyla::CodeRequirementRef> racing;
        for (const auto& requirement : real()->requirementACL())
            racing.push_back(requirement ? std::make_shared<RaceRequirement>(requirement, action_) : requirement);
        return veyla::VeylaContainerACL(std::move(racing));
    }

private:
    std::shared_ptr<std::function<void()>> action_;
};

class RaceStore : public testsupport::ForwardingStore {
public:
    RaceStore(std::shared_ptr<veyla::ContainerStore> real, std::function<void()> action)
        : ForwardingStore(std::move(real)), action_(std::move(action)) {}

protected:
    std::shared_ptr<veyla::VeylaMutableContainer> wrap(std::shared_ptr<veyla::VeylaMutableContainer> container) override {
        return std::make_shared<RaceContainer>(std::move(container), std::make_shared<std::function<void()>>(action_));
    }

private:
    std::function<void()> action_;
};

}  // namespace sandboxtests
