// An in-memory host for in-process tests of the commands: every service the commands call, with the
// faults the real host cannot be made to produce set up by the test.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Interfaces/Host.h"
#include "Output.h"

namespace fakehost {

class FakeWorld;

class FakeRequirement : public veyla::CodeRequirement {
public:
    FakeRequirement(const FakeWorld* world, std::string text) : world_(world), text_(std::move(text)) {}
    std::string text() const override { return text_; }
    bool isEqual(const veyla::CodeRequirement& other) const override { return other.text() == text_; }
    veyla::Status validateCode(const veyla::CodeIdentity& code, std::uint32_t flags) const override;

private:
    const FakeWorld* world_;
    std::string text_;
};

class FakeIdentity : public veyla::CodeIdentity {
public:
    std::optional<std::string> path;
    std::optional<std::string> identifier;
    veyla::CodeRequirementRef designated;

    std::optional<std::string> pathURL() const override { return path; }
    std::optional<std::string> signingIdentifier() const override { return identifier; }
    veyla::CodeRequirementRef designatedRequirement() const override { return designated; }
    bool isVeylaSandboxed() const override { return false; }
    veyla::Result<veyla::Dictionary> getEntitlementsAndReturnError() const override { return veyla::Dictionary{}; }
    std::string description() const override { return "<identity " + identifier.value_or("unsigned") + ">"; }
    // Fails with signatureError when one is set; counts its calls.
    veyla::Status checkSignature() const override {
        ++signatureChecks;
        if (signatureError) return veyla::failure(*signatureError);
        return {};
    }
    std::optional<veyla::Error> signatureError;
    mutable int signatureChecks = 0;
};

// What the store keeps of one container; a FakeContainer changes it only where the real store would
// write (upgrade, migration, save).
struct ContainerRecord {
    std::string baseURL;
    std::uint64_t version = 3;
    std::uint64_t latestVersion = 3;
    std::vector<std::string> storedACL;  // requirement texts as saved
    std::optional<veyla::Dictionary> validationInfo;
    std::optional<veyla::Error> upgradeError, migrateError, saveError;
    int upgrades = 0, migrations = 0, saves = 0;
};

class FakeContainer : public veyla::VeylaMutableContainer {
public:
    FakeContainer(FakeWorld* world, std::shared_ptr<ContainerRecord> record, bool newlyCreated);
    std::string baseURL() const override { return record_->baseURL; }
    std::uint64_t version() const override { return record_->version; }
    bool hasLatestSchema() const override { return record_->version >= record_->latestVersion; }
    bool isNewlyCreatedContainer() const override { return newlyCreated_; }
    veyla::VeylaContainerACL requirementACL() const override { return acl_; }
    std::optional<veyla::Dictionary> sandboxProfileDataValidationInfo() const override { return record_->validationInfo; }
    veyla::Status upgradeAndReturnError() override;
    void resetVersion() override { record_->version = 0; }
    veyla::Status migrateAndIgnoreActionFailures(bool ignoreActionFailures) override;
    void setRequirementACL(veyla::VeylaContainerACL acl) override { acl_ = std::move(acl); }
    veyla::Status saveAndReturnError() override;
    void setSandboxProfileDataValidationInfo(std::optional<veyla::Dictionary> info) override { record_->validationInfo = info; }
    void setSandboxProfileData(std::optional<veyla::Data>) override {}
    // The fake holds no folder to hand down.
    veyla::Result<veyla::FileDescriptor> openHeldFolder() const override {
        return veyla::failure(veyla::Error::posix(EBADF, "a fake container holds no folder"));
    }

private:
    std::shared_ptr<ContainerRecord> record_;
    veyla::VeylaContainerACL acl_;
    bool newlyCreated_;
};

// The whole fake host: its state is public so that tests set it up and look at it afterwards.
class FakeWorld {
public:
    FakeWorld();

    // Code identities.
    std::map<std::string, veyla::CodeIdentityRef> bundles;  // by bundle path
    std::map<pid_t, veyla::CodeIdentityRef> processes;
    std::map<std::string, std::string> parseErrors;          // requirement text → error description
    std::map<std::string, veyla::Status> validation;        // requirement text → result (default: mismatch)
    std::vector<std::string> bundlePathsAsked;
    std::vector<pid_t> pidsAsked;
    std::vector<std::string> requirementTextsParsed;

    // Workspace.
    std::map<std::string, std::string> applicationsByName, applicationsByBundleIdentifier;

    // Containers, by signing identifier, and the folders initWithPath knows.
    std::map<std::string, std::shared_ptr<ContainerRecord>> containers;
    std::map<std::string, std::shared_ptr<ContainerRecord>> containersByPath;
    std::optional<veyla::Error> openError, createError, containerURLError;
    // Opening an existing container reports it as made by that call (a store that creates on open).
    bool openReportsNewlyCreated = false;
    // Results initWithPath gives first, one per call, before it looks at containersByPath.
    std::deque<std::optional<veyla::Error>> initWithPathScript;
    std::vector<std::string> initWithPathCalls;
    std::map<std::string, std::string> realPaths;  // links: path → resolved
    std::vector<std::string> realPathCalls;

    // Permission errors and the repair service.
    std::set<long> nonRepairableCodes;
    std::deque<int> repairResults;  // results of doRepair, in call order; 1 once they run out
    std::vector<std::string> repairClientNames;
    int doRepairCalls = 0;
    std::vector<std::string> recordPermissionsCalls;  // "home|item"

    // Helpers for setting up.
    veyla::CodeRequirementRef requirement(const std::string& text) const;
    std::shared_ptr<FakeIdentity> addBundle(const std::string& path, std::optional<std::string> identifier);
    std::shared_ptr<ContainerRecord> addContainer(const std::string& identifier, const std::string& baseURL,
                                                  std::vector<std::string> acl);

    // Installs this world as the current host.
    void install();

    veyla::Host host;
};

// A POSIX error with a file path, the kind the store reports for permissions.
veyla::Error posixError(int code, const std::string& description, std::optional<std::string> path = std::nullopt);

// What a command printed and how it ended: status is empty when it returned.
struct Outcome {
    std::string out;
    std::string err;
    std::optional<int> status;
};
Outcome capture(const std::function<void()>& body);

// Runs command with words in the installed world and checks its exact output, error and status.
void expectRun(void (*command)(nolt::WordList&), nolt::WordList words, const Outcome& expected);

// The one table runner of command cases: each case (with name, words, out, err and status) runs in a
// fresh world that prepare fills for it, installed, and its exact outcome is checked; check then
// looks at what the command left in the world.
template <class Case>
void runCommandCases(void (*command)(nolt::WordList&), const std::vector<Case>& cases,
                     const std::function<void(FakeWorld&, const Case&)>& prepare,
                     const std::function<void(FakeWorld&, const Case&)>& check = nullptr) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        prepare(world, c);
        world.install();
        expectRun(command, c.words, {c.out, c.err, c.status});
        if (check) check(world, c);
    }
}

// The application the command cases run against: Scrivlo in /home/tester/Applications, found by
// name, with its container holding acl. Sets HOME to /home/tester.
inline const std::string kScrivloPath = "/home/tester/Applications/Scrivlo.app";
inline const std::string kScrivloContainer = "/home/tester/Library/Containers/com.zarvo.Scrivlo";
std::shared_ptr<FakeIdentity> addScrivlo(FakeWorld& world, std::vector<std::string> acl);

}  // namespace fakehost
