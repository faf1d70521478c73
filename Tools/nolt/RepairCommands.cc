// container repair: the repair procedure of one container, and the repair of one application's or
// of every container of the user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "Commands.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/FileTree.h"
#include "Foundation/LineEscape.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Interfaces/Host.h"
#include "Repair.h"
#include "RepairStep.h"
#include "Resolver.h"

namespace nolt {

namespace {

constexpr const char* kExitAfterInitEntry = "VEYLA_EXIT_AFTER_INIT=";

// The program the profile rebuild starts for a bundle, with its arguments: the bundle's main
// executable, alone, or the launcher with the bundle when the executable is started through it (a
// program that does not take on its sandbox itself would run its own code). Nothing when the bundle
// has no main executable.
std::optional<std::vector<std::string>> profileRebuildCommand(const std::string& bundlePath) {
    auto& workspace = *veyla::currentHost().workspace;
    auto executable = workspace.bundleExecutablePath(bundlePath);
    if (!executable) return std::nullopt;
    if (auto launcher = workspace.bundleLauncherPath(bundlePath)) return std::vector<std::string>{*launcher, bundlePath};
    return std::vector<std::string>{*executable};
}

// The ids the rebuild runs as, in ids: the owner of the home, when the tool runs as root there and
// the home is not root's (root never runs code the user can change); none keeps the tool's own.
// False when the home cannot be examined (then nothing is started).
bool idsToRunAs(std::optional<veyla::UserIds>& ids) {
    ids.reset();
    if (geteuid() != 0) return true;
    struct stat st {};
    if (stat(veyla::homeDirectory().c_str(), &st) != 0) return false;
    if (st.st_uid != 0) ids = veyla::UserIds{st.st_uid, st.st_gid};
    return true;
}

}  // namespace

bool rebuildSandboxProfile(const std::string& bundlePath, const veyla::VeylaMutableContainer& container) {
    auto command = profileRebuildCommand(bundlePath);
    printLine("   Rebuilding sandbox profile...");
    if (!command) return false;
    std::optional<veyla::UserIds> ids;
    if (!idsToRunAs(ids)) return false;
    // The application is handed the container folder that this process holds locked, so that it
    // finds its container without HOME and without a new lookup of its path.
    auto folder = container.openHeldFolder();
    if (!folder) return false;
    // Without a change of user the application shares the tool's standard streams, so that its
    // messages reach whoever repairs their own container. Across one it gets none of root's: its
    // output comes through a pipe, each line escaped (no control byte of the user's reaches root's
    // terminal) and bounded.
    veyla::DetachedProgram program{.command = std::move(*command),
                                   .environment = {kExitAfterInitEntry},
                                   .user = ids,
                                   .descriptors = {folder->get()},
                                   .shareStandardStreams = !ids};
    if (ids) program.relayLine = [](std::string_view line) { printLine("%@", veyla::escapeLineText(line)); };
    if (program.shareStandardStreams) std::fflush(nullptr);  // what the tool wrote comes first
    auto status = veyla::currentHost().processes->runDetached(program);
    // Exited normally with 0; the core-dump bit is not looked at.
    return status && (*status & 0xFF7F) == 0;
}

void repairContainerAtPath(const std::string& containerPath, const veyla::CodeIdentity& identity) {
    if (containerPath.empty()) fatalError(70, "Internal error: no container path given for repair operation");
    printLine("Beginning repair of: %@", containerPath);

    auto& store = *veyla::currentHost().containers;
    const std::string containerName = identity.signingIdentifier().value_or("");
    std::shared_ptr<veyla::VeylaMutableContainer> container;
    bool opened = performRepairStep(containerName, "open container", [&]() -> veyla::Status {
        auto result = store.containerForCodeIdentity(identity);
        if (!result) return veyla::failure(result.error());
        container = *result;
        return {};
    });
    if (!opened || !container) {
        printLine("   Internal error: could not create container object for: %@", identity.description());
        return;
    }

    printLine("   Rebuilding container...");
    if (!performRepairStep(containerName, "rebuild container", [&] {
            container->resetVersion();
            return container->upgradeAndReturnError();
        }))
        return;

    printLine("   Migrating application content into container...");
    if (!performRepairStep(containerName, "migrate file into container",
                           [&] { return container->migrateAndIgnoreActionFailures(false); }))
        return;

    container->setSandboxProfileDataValidationInfo(std::nullopt);
    container->setSandboxProfileData(std::nullopt);

    printLine("   Saving updated container information...");
    if (!performRepairStep(containerName, "save container information", [&] { return container->saveAndReturnError(); }))
        return;

    // The container stays held while the application rebuilds its profile: the application works
    // under the lock of its parent.
    const std::string bundlePath = identity.pathURL().value_or("");
    if (!rebuildSandboxProfile(bundlePath, *container)) {
        if (auto bundleIdentifier = veyla::currentHost().workspace->bundleIdentifier(bundlePath))
            printLine("   Failed to rebuild sandbox profile for %s", *bundleIdentifier);
        else
            printLine("   Failed to rebuild sandbox profile for the bundle at %@: its identifier cannot be read from %@",
                      bundlePath, veyla::appendingPathComponent(bundlePath, "Contents/Info.plist"));
        return;
    }
    printLine("   Repair completed.");
}

namespace {

// The containers folder, reached from the home without following a link, as the container store
// reaches it; nothing when it cannot be opened.
std::optional<veyla::OpenFolder> openContainersFolder(const std::string& home) {
    auto homeFolder = veyla::OpenFolder::open(home);
    if (!homeFolder) return std::nullopt;
    auto folder = homeFolder->openFolder("Library/Containers");
    if (!folder) return std::nullopt;
    return std::move(*folder);
}

// The names in the containers folder in the order the system lists them, or nothing.
std::optional<std::vector<std::string>> containerNames(const veyla::OpenFolder& folder) {
    // Read through a duplicate descriptor, which needs only read permission on the folder.
    auto listing = veyla::FolderStream::duplicate(folder);
    if (!listing) return std::nullopt;
    auto entries = listing->readToEnd();
    if (!entries) return std::nullopt;
    std::vector<std::string> names;
    for (auto& entry : *entries) names.push_back(std::move(entry.name));
    return names;
}

void repairAllContainers() {
    const std::string home = veyla::homeDirectory();
    const std::string folder = veyla::appendingPathComponent(home, "Library/Containers");
    auto containers = openContainersFolder(home);
    auto names = containers ? containerNames(*containers) : std::nullopt;
    if (!names) fatalError(70, "Could not get containers for: %@", folder);
    // Root opens each entry from the folder it holds, following no link and resolving no path: a
    // user's link into another user's container must not make root read it. The user repairing
    // their own containers may reach through their links what they could read anyway.
    const bool asRoot = geteuid() == 0;
    for (const auto& name : *names) {
        const std::string entryPath = veyla::appendingPathComponent(folder, name);
        auto identity = asRoot ? codeIdentityForContainerInFolder(*containers, name)
                               : codeIdentityForContainerAtPathWithFatalFailure(entryPath, false);
        if (identity)
            repairContainerAtPath(entryPath, *identity);
        else
            printWarning("Could not determine application for container: %@", entryPath);
        printLine("");
    }
}

}  // namespace

void containerRepairCommand(WordList& words) {
    veyla::currentHost().containers->VeylaContainerVerboseLogSetFile(outputStream());
    if (words.size() == 1 && words.front() == "all") {
        words.pop_front();
        repairAllContainers();
        return;
    }
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    auto url = veyla::currentHost().containers->containerURLForCodeIdentity(*identity);
    if (!url)
        fatalError(70, "Could not get container URL for code identity: %@; error: %@", identity->description(),
                   errorDescription(url.error()));
    repairContainerAtPath(*url, *identity);
}

}  // namespace nolt
