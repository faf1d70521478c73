/*
 * Answers the commands' questions about code identities, applications and containers from tables
 * in memory, so that command code can run inside the test process. The FakeWorld constructor makes
 * the services and gives each a pointer back to the world, and install() makes them the current
 * host. Tests fill the world's maps, scripts and error fields, run a command through capture() or
 * expectRun(), and then read the recorded calls and the counters. Container objects are handles on
 * shared records: what one saves is seen by the next one opened.
 */
#include "FakeHost.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fakehost {

namespace {

// The lookups note their argument before they search, so a test can also see questions that ended
// in failure.
class FakeCodeIdentityService : public veyla::CodeIdentityService {
public:
    explicit FakeCodeIdentityService(FakeWorld* world) : world_(world) {}
    // The path has to equal the key given to addBundle; nothing is normalised, so a trailing slash
    // makes it another bundle. The error carries the path in its user info as well as in its text.
    veyla::Result<veyla::CodeIdentityRef> codeIdentityOfApplicationAtURL(const std::string& path) override {
        world_->bundlePathsAsked.push_back(path);
        auto found = world_->bundles.find(path);
        if (found == world_->bundles.end()) return veyla::failure(posixError(ENOENT, "no application bundle at " + path, path));
        return found->second;
    }
    veyla::Result<veyla::CodeIdentityRef> dynamicCodeIdentityForProcessIdentifier(pid_t pid) override {
        world_->pidsAsked.push_back(pid);
        auto found = world_->processes.find(pid);
        if (found == world_->processes.end()) return veyla::failure(posixError(ESRCH, "No such process"));
        return found->second;
    }
    // A text counts as well formed unless the test lists it in parseErrors, where the match is on
    // the whole text.
    veyla::Result<veyla::CodeRequirementRef> initWithText(const std::string& text) override {
        world_->requirementTextsParsed.push_back(text);
        if (auto bad = world_->parseErrors.find(text); bad != world_->parseErrors.end())
            return veyla::failure(veyla::Error::osStatus(-67052, bad->second));
        return world_->requirement(text);
    }

private:
    // Not owned. The world holds this service through its host, so the pointer is good only as
    // long as the world lives.
    FakeWorld* world_;
};

class FakeWorkspace : public veyla::Workspace {
public:
    explicit FakeWorkspace(FakeWorld* world) : world_(world) {}
    // Names are looked up exactly as given, and an unknown one gives no path rather than an error.
    std::optional<std::string> fullPathForApplication(const std::string& name) override {
        auto found = world_->applicationsByName.find(name);
        if (found == world_->applicationsByName.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> absolutePathForAppBundleWithIdentifier(const std::string& identifier) override {
        auto found = world_->applicationsByBundleIdentifier.find(identifier);
        if (found == world_->applicationsByBundleIdentifier.end()) return std::nullopt;
        return found->second;
    }
    void selectFile(const std::string&) override {}
    std::optional<std::string> bundleExecutablePath(const std::string&) override { return std::nullopt; }
    std::optional<std::string> bundleIdentifier(const std::string&) override { return std::nullopt; }

private:
    FakeWorld* world_;
};

class FakeRepairClient : public veyla::ContainerRepairClient {
public:
    explicit FakeRepairClient(FakeWorld* world) : world_(world) {}
    // Results are used up from the front, and success follows once none are left. With
    // repairResults {3}, the first call returns 3 and later ones kContainerRepairSuccess.
    int doRepair() override {
        ++world_->doRepairCalls;
        if (world_->repairResults.empty()) return veyla::kContainerRepairSuccess;
        int result = world_->repairResults.front();
        world_->repairResults.pop_front();
        return result;
    }

private:
    FakeWorld* world_;
};

class FakeContainerStore : public veyla::ContainerStore {
public:
    explicit FakeContainerStore(FakeWorld* world) : world_(world) {}

    // The path is made from the identifier alone, whether or not such a container exists:
    // com.zarvo.Scrivlo gives /home/tester/Library/Containers/com.zarvo.Scrivlo.
    veyla::Result<std::string> containerURLForCodeIdentity(const veyla::CodeIdentity& identity) override {
        if (world_->containerURLError) return veyla::failure(*world_->containerURLError);
        auto id = identity.signingIdentifier();
        if (!id) return veyla::failure(veyla::Error::osStatus(-1, "code without a signing identifier has no container"));
        return "/home/tester/Library/Containers/" + *id;
    }
    veyla::Result<std::shared_ptr<veyla::VeylaMutableContainer>> containerForCodeIdentity(const veyla::CodeIdentity& identity,
                                                                                          std::uint64_t options) override {
        // Each scripted error applies to one kind of call: createError only when the create option
        // is given, openError only when it is not. Both come before the lookup, so they also hide
        // a container that exists.
        if (options & veyla::kVeylaContainerCreateIfMissing) {
            if (world_->createError) return veyla::failure(*world_->createError);
        } else if (world_->openError) {
            return veyla::failure(*world_->openError);
        }
        auto id = identity.signingIdentifier();
        if (!id) return veyla::failure(veyla::Error::osStatus(-1, "code without a signing identifier has no container"));
        auto found = world_->containers.find(*id);
        if (found != world_->containers.end())
            return std::make_shared<FakeContainer>(world_, found->second, world_->openReportsNewlyCreated);
        // Without the create option a missing container is reported with its own status, which
        // lets a caller tell it from other failures.
        if (!(options & veyla::kVeylaContainerCreateIfMissing))
            return veyla::failure(veyla::Error::osStatus(veyla::kVeylaContainerNoContainerStatus, "no container"));
        // A new container's list starts with the designated requirement of the code that asked for
        // it, or empty when the code has none. It is added to the world, so later lookups by
        // identifier or path find it.
        auto designated = identity.designatedRequirement();
        auto record = world_->addContainer(*id, "/home/tester/Library/Containers/" + *id,
                                           designated ? std::vector<std::string>{designated->text()} : std::vector<std::string>{});
        return std::make_shared<FakeContainer>(world_, record, true);
    }
    veyla::Result<std::shared_ptr<veyla::VeylaContainer>> initWithPath(const std::string& path) override {
        world_->initWithPathCalls.push_back(path);
        // One entry is used per call. An entry without an error lets that call go on to the normal
        // lookup, so {nullopt, error} makes only the second call fail.
        if (!world_->initWithPathScript.empty()) {
            auto scripted = world_->initWithPathScript.front();
            world_->initWithPathScript.pop_front();
            if (scripted) return veyla::failure(*scripted);
        }
        auto found = world_->containersByPath.find(path);
        if (found == world_->containersByPath.end())
            return veyla::failure(posixError(ENOENT, "no container metadata at " + path, path));
        return std::make_shared<FakeContainer>(world_, found->second, false);
    }

    // The entry is reduced to its path, so these calls share the record of calls and the script
    // with initWithPath.
    veyla::Result<std::shared_ptr<veyla::VeylaContainer>> initWithEntryOfFolder(const veyla::OpenFolder& folder,
                                                                                const std::string& name) override {
        return initWithPath(folder.pathOf(name));
    }

    void VeylaContainerDebugSetDebugFilePath(const std::string&) override {}
    void VeylaContainerVerboseLogSetFile(std::FILE*) override {}

    bool VeylaContainerErrorsIsPermissionsError(const veyla::Error& error) override {
        // The domain is checked too, since the same number in another domain means something else.
        return error.domain == veyla::QuPOSIXErrorDomain && (error.code == EACCES || error.code == EPERM);
    }
    veyla::Error VeylaContainerErrorsRecordPermissionsError(const std::string& homePath, const veyla::Error& error,
                                                            const std::string& itemPath, int) override {
        world_->recordPermissionsCalls.push_back(homePath + "|" + itemPath);
        // Works on a copy that keeps the domain and code, so the result still counts as a
        // permissions error.
        veyla::Error detailed = error;
        detailed.userInfo[veyla::kVeylaContainerErrorsHasPermissionsDataKey] = true;
        detailed.userInfo["PermissionDetails"] = itemPath + ": owner 0 mode 0700";
        return detailed;
    }
    std::string VeylaUtilRealPathForPath(const std::string& path, int) override {
        world_->realPathCalls.push_back(path);
        auto found = world_->realPaths.find(path);
        // A path without an entry is its own real path, so tests list only those that differ.
        return found == world_->realPaths.end() ? path : found->second;
    }
    bool isNonRepairableError(const veyla::Error& error) override { return world_->nonRepairableCodes.contains(error.code); }
    // Each call makes a new client, but the scripted results live in the world, so a second client
    // goes on where the first one stopped.
    std::unique_ptr<veyla::ContainerRepairClient> initWithContainerName(const std::string& name) override {
        world_->repairClientNames.push_back(name);
        return std::make_unique<FakeRepairClient>(world_);
    }
    std::string ContainerRepairClientRepairResultCString(int result) override {
        return result == veyla::kContainerRepairSuccess ? "success" : "result " + std::to_string(result);
    }

private:
    FakeWorld* world_;
};

}  // namespace

veyla::Status FakeRequirement::validateCode(const veyla::CodeIdentity& code, std::uint32_t flags) const {
    // As the real service: the signature first, unless the caller checked it already.
    if (!(flags & veyla::kCodeRequirementSignatureChecked))
        if (auto signature = code.checkSignature(); !signature) return signature;
    // Requirements are matched by text, and one without an entry is not satisfied. A test
    // therefore has to list the texts that should pass.
    auto found = world_->validation.find(text_);
    if (found != world_->validation.end()) return found->second;
    return veyla::failure(veyla::Error::osStatus(veyla::kCodeRequirementNotSatisfiedStatus, "requirement not satisfied"));
}

// The list is built from the stored texts when the container is opened. Later changes to it stay
// in this object until it is saved, and an object already open does not see what another one
// saves.
FakeContainer::FakeContainer(FakeWorld* world, std::shared_ptr<ContainerRecord> record, bool newlyCreated)
    : record_(std::move(record)), newlyCreated_(newlyCreated) {
    std::vector<veyla::CodeRequirementRef> requirements;
    for (const auto& text : record_->storedACL) requirements.push_back(world->requirement(text));
    acl_ = veyla::VeylaContainerACL(std::move(requirements));
}

veyla::Status FakeContainer::upgradeAndReturnError() {
    // The scripted error comes first, so a failed upgrade leaves both the count and the version as
    // they were.
    if (record_->upgradeError) return veyla::failure(*record_->upgradeError);
    ++record_->upgrades;
    record_->version = record_->latestVersion;
    return {};
}

veyla::Status FakeContainer::migrateAndIgnoreActionFailures(bool) {
    if (record_->migrateError) return veyla::failure(*record_->migrateError);
    ++record_->migrations;
    return {};
}

// Replaces the stored texts with the current list, in its order. On the scripted error the old
// texts stay, so a test can check that a failed save changed nothing.
veyla::Status FakeContainer::saveAndReturnError() {
    if (record_->saveError) return veyla::failure(*record_->saveError);
    ++record_->saves;
    record_->storedACL.clear();
    for (const auto& requirement : acl_) record_->storedACL.push_back(requirement->text());
    return {};
}

// The services keep the address of this object, so a copied or moved world would have a host that
// still asks the original.
FakeWorld::FakeWorld() {
    host.codeIdentity = std::make_shared<FakeCodeIdentityService>(this);
    host.containers = std::make_shared<FakeContainerStore>(this);
    host.workspace = std::make_shared<FakeWorkspace>(this);
}

veyla::CodeRequirementRef FakeWorld::requirement(const std::string& text) const {
    return std::make_shared<FakeRequirement>(this, text);
}

std::shared_ptr<FakeIdentity> FakeWorld::addBundle(const std::string& path, std::optional<std::string> identifier) {
    auto identity = std::make_shared<FakeIdentity>();
    identity->path = path;
    identity->identifier = identifier;
    // The identifier com.zarvo.Scrivlo gives the text: identifier "com.zarvo.Scrivlo" and team
    // "T1". Tests that script validation or compare lists need exactly this form.
    if (identifier) identity->designated = requirement("identifier \"" + *identifier + "\" and team \"T1\"");
    bundles[path] = identity;
    // The map and the caller share the identity, so a test can still change it after adding the
    // bundle.
    return identity;
}

std::shared_ptr<ContainerRecord> FakeWorld::addContainer(const std::string& identifier, const std::string& baseURL,
                                                         std::vector<std::string> acl) {
    auto record = std::make_shared<ContainerRecord>();
    record->baseURL = baseURL;
    record->storedACL = std::move(acl);
    // One record stands under both keys, so a change made through the identifier is seen through
    // the path. Adding the same identifier again replaces the entry, while containers already open
    // keep the earlier record.
    containers[identifier] = record;
    containersByPath[baseURL] = record;
    return record;
}

// The services look into the world at each call, so entries may still be added or changed
// afterwards.
void FakeWorld::install() { veyla::setCurrentHost(host); }

veyla::Error posixError(int code, const std::string& description, std::optional<std::string> path) {
    veyla::Error error{veyla::QuPOSIXErrorDomain, code, description, {}};
    if (path) error.userInfo[veyla::QuFilePathErrorKey] = *path;
    return error;
}

// If the body returns without a ProcessExit, the status stays at the default of Outcome.
Outcome capture(const std::function<void()>& body) {
    char* outBuffer = nullptr;
    char* errBuffer = nullptr;
    std::size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outBuffer, &outSize);
    std::FILE* err = open_memstream(&errBuffer, &errSize);
    nolt::setOutputStreams(out, err);
    nolt::setProgramName("nolt");
    Outcome outcome;
    try {
        body();
    } catch (const nolt::ProcessExit& exit) {
        outcome.status = exit.status;
    }
    // nolt has to let go of the streams before they are closed, or later output would go to a
    // closed file.
    nolt::setOutputStreams(nullptr, nullptr);
    std::fclose(out);
    std::fclose(err);
    // open_memstream guarantees the buffer and its size only after a flush or close, so they are
    // read here and not earlier. The buffers come from malloc and are the caller's to free.
    outcome.out.assign(outBuffer, outSize);
    outcome.err.assign(errBuffer, errSize);
    std::free(outBuffer);
    std::free(errBuffer);
    return outcome;
}

// The words are taken by value because a command gets them by reference and may use them up.
void expectRun(void (*command)(nolt::WordList&), nolt::WordList words, const Outcome& expected) {
    auto outcome = capture([&] { command(words); });
    EXPECT_EQ(outcome.out, expected.out);
    EXPECT_EQ(outcome.err, expected.err);
    EXPECT_EQ(outcome.status, expected.status);
}

std::shared_ptr<FakeIdentity> addScrivlo(FakeWorld& world, std::vector<std::string> acl) {
    // The fake container paths lie under this home folder, so HOME has to agree with them. It
    // stays set for the rest of the process.
    setenv("HOME", "/home/tester", 1);
    auto identity = world.addBundle(kScrivloPath, "com.zarvo.Scrivlo");
    world.applicationsByName["Scrivlo"] = kScrivloPath;
    // An empty list means that no container exists at all, not that one exists with an empty list.
    if (!acl.empty()) world.addContainer("com.zarvo.Scrivlo", kScrivloContainer, std::move(acl));
    return identity;
}

}  // namespace fakehost
