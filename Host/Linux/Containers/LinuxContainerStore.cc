// The container store on real folders: "HOME/Library/Containers/NAME" with its "Container.plist".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ContainerLock.h"
#include "ContainerLog.h"
#include "ContainerMetadata.h"
#include "PermissionRepair.h"
#include "ContainerSchema.h"
#include "FileMoves.h"
#include "Foundation/FileTree.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Linux/CodeSigning/LinuxCodeIdentity.h"
#include "Linux/LinuxHost.h"
#include "LinuxContainers.h"
#include "PermissionsErrors.h"

namespace veyla {

namespace containers {

std::string containersFolder(const std::string& home) {
    return appendingPathComponent(appendingPathComponent(home, "Library"), "Containers");
}

bool isValidContainerName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

Result<std::string> containerPathForName(const std::string& home, const std::string& name) {
    if (!isValidContainerName(name))
        return failure(Error::osStatus(kInvalidContainerNameStatus, format("\"%@\" cannot name a container folder", name)));
    return appendingPathComponent(containersFolder(home), name);
}

namespace {

Error noContainer(const std::string& description, const std::string& path) {
    Error e = Error::osStatus(kVeylaContainerNoContainerStatus, description);
    e.userInfo[QuFilePathErrorKey] = Value(path);
    return e;
}

// What migration needs to know of the application that owns the container.
struct OwnerInfo {
    std::string identifier;
    std::string bundleName;  // "" when unknown
};

// The bundle's "BundleName" for migration, from the Info.plist the identity was made from: read
// again by path, while the container is held, a user who flipped the ".app" link could make it a
// FIFO and keep root's repair waiting. An identity of another service has its bundle read beneath
// the bundle's folder (no link, no blocking, regular file, bounded).
std::string bundleNameOf(const CodeIdentity& identity) {
    auto location = identity.pathURL();
    if (!location || !location->ends_with(".app")) return {};
    std::optional<std::string> named;
    if (auto linux = dynamic_cast<const codesigning::LinuxCodeIdentity*>(&identity); linux && linux->bundle()) {
        named = linux->bundle()->bundleName();
    } else if (auto bundle = codesigning::readBundle(*location)) {
        named = bundle->bundleName();
    }
    if (named && isValidContainerName(*named)) return *named;
    std::string name = lastPathComponent(*location);
    return name.substr(0, name.size() - 4);
}

// Temporary files of saves that were killed before their rename ("." NAME ".XXXXXX"). Only a
// holder of the lock saves, so under the lock any such file is a leftover.
void removeLeftoverTemporaryFiles(const OpenFolder& container) {
    const std::string prefix = std::string(".") + kMetadataFileName + ".";
    auto entries = listFolder(container);
    if (!entries) return;
    std::vector<std::string> leftovers;
    for (const auto& entry : *entries)
        if (entry.name.size() == prefix.size() + 6 && entry.name.starts_with(prefix)) leftovers.push_back(entry.name);
    for (const auto& name : leftovers) {
        unlinkat(container.fd(), name.c_str(), 0);
        debugLog("removed %@ left by an interrupted save", container.pathOf(name));
    }
}

bool isPosix(const Error& error, int code) { return error.domain == QuPOSIXErrorDomain && error.code == code; }

// The owner to give what the store makes in home: the home's owner when run as root; otherwise
// none (what a user makes is theirs already).
Result<std::optional<FileOwner>> ownerForMadeItems(const OpenFolder& home) {
    if (geteuid() != 0) return std::optional<FileOwner>();
    auto st = home.status();
    if (!st) return failure(st.error());
    return std::optional<FileOwner>(ownerOf(*st));
}

class LinuxContainer : public VeylaMutableContainer {
public:
    LinuxContainer(OpenFolder folder, std::string home, std::optional<FileOwner> itemOwner, ContainerMetadata metadata,
                   VeylaContainerACL acl, std::unique_ptr<ContainerLock> lock, bool newlyCreated, OwnerInfo owner)
        : folder_(std::move(folder)), path_(folder_.path()), home_(std::move(home)), itemOwner_(itemOwner),
          metadata_(std::move(metadata)), acl_(std::move(acl)), lock_(std::move(lock)), newlyCreated_(newlyCreated),
          owner_(std::move(owner)) {}

    std::string baseURL() const override { return path_; }
    std::uint64_t version() const override { return metadata_.schemaVersion; }
    bool hasLatestSchema() const override { return metadata_.schemaVersion >= kLatestSchemaVersion; }
    bool isNewlyCreatedContainer() const override { return newlyCreated_; }
    VeylaContainerACL requirementACL() const override { return acl_; }
    std::optional<Dictionary> sandboxProfileDataValidationInfo() const override {
        return metadata_.sandboxProfileDataValidationInfo;
    }

    Status upgradeAndReturnError() override { return upgrade(true); }

    // Climbs the ladder and saves. With keepPartial, a failing step still saves the steps done
    // before it, so the next upgrade starts from there; a container being created keeps nothing.
    Status upgrade(bool keepPartial) {
        std::uint64_t from = metadata_.schemaVersion;
        debugLog("upgrade container %@ from version %ju", path_, static_cast<std::uintmax_t>(from));
        for (std::uint64_t step = from + 1; step <= kLatestSchemaVersion; ++step) {
            if (auto applied = applySchemaStep(step, folder_, home_, itemOwner_); !applied) {
                debugLog("upgrade container %@ failed at version %ju: %@", path_, static_cast<std::uintmax_t>(step),
                         applied.error());
                // Keep the steps that were done, so the next upgrade starts from there.
                if (keepPartial && metadata_.schemaVersion != from) (void)writeContainerMetadata(folder_, metadata_, itemOwner_);
                return applied;
            }
            metadata_.schemaVersion = step;
        }
        if (metadata_.schemaVersion == from && from >= kLatestSchemaVersion) return {};
        return saveAndReturnError();
    }

    void resetVersion() override {
        debugLog("reset version of container %@", path_);
        metadata_.schemaVersion = 0;
    }

    Status migrateAndIgnoreActionFailures(bool ignoreActionFailures) override {
        debugLog("migrate into container %@ (ignore failures: %s)", path_, ignoreActionFailures ? "yes" : "no");
        std::vector<std::pair<std::string, std::string>> moves;
        const std::string& id = owner_.identifier;
        moves.emplace_back("Preferences/" + id + ".plist", "Preferences/" + id + ".plist");
        if (!owner_.bundleName.empty())
            moves.emplace_back("Application Support/" + owner_.bundleName, "Application Support/" + owner_.bundleName);
        moves.emplace_back("Caches/" + id, "Caches/" + id);
        for (const auto& [from, to] : moves) {
            std::string source = appendingPathComponent(appendingPathComponent(home_, "Library"), from);
            auto moved = migrateItem(from, to);
            if (!moved) {
                debugLog("migrate %@ failed: %@", source, moved.error());
                verboseLog("   cannot move %@: %@", source, moved.error());
                if (!ignoreActionFailures) return moved;
            }
        }
        metadata_.migrated = true;
        return saveAndReturnError();
    }

    void setRequirementACL(VeylaContainerACL acl) override { acl_ = std::move(acl); }

    Status saveAndReturnError() override {
        metadata_.requirementTexts.clear();
        for (const auto& requirement : acl_)
            if (requirement) metadata_.requirementTexts.push_back(requirement->text());
        auto saved = writeContainerMetadata(folder_, metadata_, itemOwner_);
        if (saved) debugLog("save container %@", path_);
        else debugLog("save container %@ failed: %@", path_, saved.error());
        return saved;
    }

    void setSandboxProfileDataValidationInfo(std::optional<Dictionary> info) override {
        metadata_.sandboxProfileDataValidationInfo = std::move(info);
    }
    void setSandboxProfileData(std::optional<Data> data) override { metadata_.sandboxProfileData = std::move(data); }
    Result<FileDescriptor> openHeldFolder() const override {
        // "." of the held descriptor: the same folder, wherever its path leads now.
        FileDescriptor fd(openat(folder_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return failure(Error::posix(errno, "cannot open container " + path_, path_));
        return fd;
    }

private:
    // Moves "HOME/Library/FROM" to "Data/Library/TO" of the container. Both ends are walked from
    // their open folders without following a link: a link on the way fails the move (it could lead
    // the move into or out of a place the home's owner cannot reach).
    Status migrateItem(const std::string& from, const std::string& to) {
        auto homeFolder = OpenFolder::open(home_);
        if (!homeFolder) return failure(homeFolder.error());
        std::string fromFolder = deletingLastPathComponent(from), toFolder = deletingLastPathComponent(to);
        std::string fromName = lastPathComponent(from), toName = lastPathComponent(to);
        auto sourceFolder = homeFolder->openFolder("Library/" + fromFolder);
        if (!sourceFolder) {
            if (isPosix(sourceFolder.error(), ENOENT)) return {};
            return failure(sourceFolder.error());
        }
        std::string source = sourceFolder->pathOf(fromName);
        struct stat st {};
        if (fstatat(sourceFolder->fd(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {};
            return failure(Error::posix(errno, "cannot examine " + source, source));
        }
        auto dataLibrary = folder_.openFolder("Data/Library");
        if (!dataLibrary) return failure(dataLibrary.error());
        auto destinationFolder = dataLibrary->makeFolders(toFolder, 0755, itemOwner_);
        if (!destinationFolder) return failure(destinationFolder.error());
        std::string destination = destinationFolder->pathOf(toName);
        if (fstatat(destinationFolder->fd(), toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return failure(Error::posix(EEXIST, "cannot move " + source + ": " + destination + " is already in the container", destination));
        verboseLog("   moving %@ to %@", source, destination);
        return moveItem(*sourceFolder, fromName, *destinationFolder, toName);
    }

    OpenFolder folder_;
    std::string path_;
    std::string home_;
    std::optional<FileOwner> itemOwner_;  // who gets what is made or replaced; none: whoever runs
    ContainerMetadata metadata_;
    VeylaContainerACL acl_;
    std::unique_ptr<ContainerLock> lock_;  // null for a read-only container
    bool newlyCreated_;
    OwnerInfo owner_;
};

class LinuxContainerStore : public ContainerStore {
public:
    explicit LinuxContainerStore(std::shared_ptr<CodeIdentityService> codeIdentity) : codeIdentity_(std::move(codeIdentity)) {}

    Result<std::string> containerURLForCodeIdentity(const CodeIdentity& identity) override {
        auto name = containerName(identity);
        if (!name) return failure(name.error());
        return containerPathForName(homeDirectory(), *name);
    }

    Result<std::shared_ptr<VeylaMutableContainer>> containerForCodeIdentity(const CodeIdentity& identity,
                                                                            std::uint64_t options) override {
        auto opened = open(identity, options);
        if (!opened) debugLog("open container for %@ failed: %@", identity.description(), opened.error());
        return opened;
    }

    Result<std::shared_ptr<VeylaContainer>> initWithPath(const std::string& path) override {
        std::string standard = standardizePath(path);
        debugLog("open container at %@", standard);
        // The folder named is opened as named; inside it no link is followed.
        return readOnlyContainer(OpenFolder::open(standard), standard, false);
    }

    Result<std::shared_ptr<VeylaContainer>> initWithEntryOfFolder(const OpenFolder& folder, const std::string& name) override {
        std::string path = folder.pathOf(name);
        debugLog("open container at %@ (no link followed)", path);
        if (!isValidContainerName(name))
            return failure(Error::posix(EINVAL, format("\"%@\" cannot name a container folder", name), path));
        return readOnlyContainer(folder.openFolder(name), path, true);
    }
    void VeylaContainerDebugSetDebugFilePath(const std::string& path) override { setDebugLogPath(path); }
    void VeylaContainerVerboseLogSetFile(std::FILE* stream) override { setVerboseLogStream(stream); }

    bool VeylaContainerErrorsIsPermissionsError(const Error& error) override { return isPermissionsError(error); }
    Error VeylaContainerErrorsRecordPermissionsError(const std::string& homePath, const Error& error, const std::string& itemPath,
                                                     int) override {
        return recordPermissionsError(homePath, error, itemPath);
    }
    std::string VeylaUtilRealPathForPath(const std::string& path, int) override { return realPathForPath(path); }

    bool isNonRepairableError(const Error& error) override { return containers::isNonRepairableError(error, homeDirectory()); }
    std::unique_ptr<ContainerRepairClient> initWithContainerName(const std::string& containerName) override {
        return makeContainerRepairClient(homeDirectory(), containerName);
    }
    std::string ContainerRepairClientRepairResultCString(int result) override { return repairResultText(result); }

private:
    // The read-only container in folder (opened, or why not), reached as path. With linkRefused a
    // link met there keeps its own text ("... is a symbolic link, which is not followed here").
    Result<std::shared_ptr<VeylaContainer>> readOnlyContainer(Result<OpenFolder> folder, const std::string& path,
                                                              bool linkRefused) {
        if (!folder) {
            Error e = folder.error();
            if (!(linkRefused && e.domain == QuPOSIXErrorDomain && e.code == ELOOP))
                e.localizedDescription = Error::posix(static_cast<int>(e.code), "cannot open container " + path).localizedDescription;
            return failure(e);
        }
        auto metadata = readContainerMetadata(*folder);
        if (!metadata) {
            if (metadata.error().domain == QuPOSIXErrorDomain && metadata.error().code == ENOENT)
                return failure(noContainer(path + " is no container: it has no " + kMetadataFileName, path));
            return failure(metadata.error());
        }
        auto acl = parseACL(*metadata, path);
        if (!acl) return failure(acl.error());
        OwnerInfo owner{metadata->identifier, {}};
        return std::make_shared<LinuxContainer>(std::move(*folder), homeDirectory(), std::nullopt, std::move(*metadata),
                                                std::move(*acl), nullptr, false, std::move(owner));
    }

    static Result<std::string> containerName(const CodeIdentity& identity) {
        auto identifier = identity.signingIdentifier();
        if (!identifier || identifier->empty())
            return failure(Error::osStatus(kUnsignedCodeStatus, format("%@ is not signed, so it has no container", identity.description())));
        return *identifier;
    }

    Result<VeylaContainerACL> parseACL(const ContainerMetadata& metadata, const std::string& path) {
        std::vector<CodeRequirementRef> requirements;
        for (std::size_t i = 0; i < metadata.requirementTexts.size(); ++i) {
            if (!codeIdentity_) return failure(Error::osStatus(-1, "no code-identity service to read the container's ACL"));
            auto requirement = codeIdentity_->initWithText(metadata.requirementTexts[i]);
            if (!requirement) {
                std::string file = appendingPathComponent(path, kMetadataFileName);
                Error e = Error::osStatus(kMalformedMetadataStatus,
                                          format("malformed container metadata %@: entry %zu of \"RequirementACL\": %@", file,
                                                 i + 1, requirement.error()));
                e.userInfo[QuFilePathErrorKey] = Value(file);
                return failure(e);
            }
            requirements.push_back(*requirement);
        }
        return VeylaContainerACL(std::move(requirements));
    }

    Result<std::shared_ptr<VeylaMutableContainer>> open(const CodeIdentity& identity, std::uint64_t options) {
        auto name = containerName(identity);
        if (!name) return failure(name.error());
        std::string home = homeDirectory();
        auto path = containerPathForName(home, *name);
        if (!path) return failure(path.error());
        bool create = (options & kVeylaContainerCreateIfMissing) != 0;
        debugLog("open container %@ for %@%s", *path, identity.description(), create ? " (create if missing)" : "");

        // From the home down no link is followed, whoever runs: a link there could make the store
        // read, write or lock a folder outside the home.
        auto homeFolder = OpenFolder::open(home);
        if (!homeFolder) {
            if (!create && isPosix(homeFolder.error(), ENOENT)) return failure(noContainer(format("%@ has no container", *name), *path));
            return failure(homeFolder.error());
        }
        auto itemOwner = ownerForMadeItems(*homeFolder);
        if (!itemOwner) return failure(itemOwner.error());
        auto containers = create ? homeFolder->makeFolders("Library/Containers", 0755, *itemOwner)
                                 : homeFolder->openFolder("Library/Containers");
        if (!containers) {
            if (isPosix(containers.error(), ENOENT)) return failure(noContainer(format("%@ has no container", *name), *path));
            return failure(containers.error());
        }
        auto folder = create ? containers->makeFolders(*name, 0700, *itemOwner) : containers->openFolder(*name);
        if (!folder) {
            if (isPosix(folder.error(), ENOENT)) return failure(noContainer(format("%@ has no container", *name), *path));
            Error e = folder.error();
            if (e.domain == QuPOSIXErrorDomain && e.code != ELOOP)
                e.localizedDescription = Error::posix(static_cast<int>(e.code), "cannot open container " + *path).localizedDescription;
            return failure(e);
        }

        auto lock = ContainerLock::acquire(*folder, (options & kAcceptLockHeldByParent) != 0);
        if (!lock) return failure(lock.error());
        OwnerInfo owner{*name, bundleNameOf(identity)};
        if (!(*lock)->heldByParent()) removeLeftoverTemporaryFiles(*folder);

        // Read only now that the lock is ours: a change made by the previous holder is seen.
        auto metadata = readContainerMetadata(*folder);
        if (metadata) {
            auto acl = parseACL(*metadata, *path);
            if (!acl) return failure(acl.error());
            return std::make_shared<LinuxContainer>(std::move(*folder), home, *itemOwner, std::move(*metadata), std::move(*acl),
                                                    std::move(*lock), false, std::move(owner));
        }
        bool missing = metadata.error().domain == QuPOSIXErrorDomain && metadata.error().code == ENOENT;
        if (!missing) return failure(metadata.error());
        if (!create)
            return failure(noContainer(format("%@ has no container: %@ has no %s", *name, *path, kMetadataFileName), *path));

        // A folder without metadata (new, or left by a creation that did not finish) is made a
        // container; what is in it stays. The metadata is written last: its presence marks a
        // complete container.
        auto requirement = identity.designatedRequirement();
        if (!requirement) return failure(Error::osStatus(kUnsignedCodeStatus, format("%@ has no designated requirement", identity.description())));
        verboseLog("Creating container %@", *path);
        ContainerMetadata fresh;
        fresh.identifier = *name;
        auto container = std::make_shared<LinuxContainer>(std::move(*folder), home, *itemOwner, std::move(fresh),
                                                          VeylaContainerACL::containerACLWithCodeRequirement(requirement),
                                                          std::move(*lock), true, std::move(owner));
        if (auto upgraded = container->upgrade(false); !upgraded) return failure(upgraded.error());
        debugLog("created container %@", *path);
        return container;
    }

    std::shared_ptr<CodeIdentityService> codeIdentity_;
};

}  // namespace
}  // namespace containers

std::shared_ptr<ContainerStore> makeLinuxContainerStore(std::shared_ptr<CodeIdentityService> codeIdentity) {
    return std::make_shared<containers::LinuxContainerStore>(std::move(codeIdentity));
}

}  // namespace veyla
