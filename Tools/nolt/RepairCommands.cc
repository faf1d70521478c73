// container repair: the repair procedure of one container, and the repair of one application's or
// of every container of the user.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Commands.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Interfaces/Host.h"
#include "Repair.h"
#include "RepairStep.h"
#include "Resolver.h"

namespace nolt {

namespace {

constexpr const char* kExitAfterInitEntry = "VEYLA_EXIT_AFTER_INIT=";

// The account the profile rebuild runs as when root repairs a container in another user's home.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The owner of the home folder, when the tool runs as root there and the home is not root's; an
// error when the home cannot be examined as root (then nothing is started).
std::optional<std::optional<Account>> accountToRunAs() {
    if (geteuid() != 0) return std::optional<Account>();
    struct stat st {};
    if (stat(veyla::homeDirectory().c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid == 0) return std::optional<Account>();
    Account account{st.st_uid, st.st_gid, {}};
    std::vector<char> buffer(16384);
    passwd pw{}, *found = nullptr;
    if (getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        account.gid = pw.pw_gid;
        int count = 64;
        account.groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, account.groups.data(), &count) < 0) {
            account.groups.resize(static_cast<std::size_t>(count));
            if (getgrouplist(pw.pw_name, pw.pw_gid, account.groups.data(), &count) < 0) count = 0;
        }
        account.groups.resize(static_cast<std::size_t>(count));
    }
    if (account.groups.empty()) account.groups.push_back(account.gid);
    return std::optional<Account>(std::move(account));
}

// fork and exec as the account, with the container folder's descriptor kept open across exec.
// Only async-signal-safe calls happen in the child.
pid_t spawnAsAccount(const Account& account, const char* executable, char* const argv[], char* const envp[],
                     int containerFd) {
    pid_t child = fork();
    if (child != 0) return child;
    if (fcntl(containerFd, F_SETFD, 0) != 0) _exit(127);
    if (setgroups(account.groups.size(), account.groups.data()) != 0) _exit(127);
    if (setgid(account.gid) != 0 || setuid(account.uid) != 0) _exit(127);
    if (getuid() == 0 || geteuid() == 0) _exit(127);  // root must not be kept, nor regained
    execve(executable, argv, envp);
    _exit(127);
}

}  // namespace

bool rebuildSandboxProfile(const std::string& bundlePath, const std::string& containerPath) {
    auto executable = veyla::currentHost().workspace->bundleExecutablePath(bundlePath);
    printLine("   Rebuilding sandbox profile...");
    if (!executable) return false;

    std::string program = *executable;
    std::string entry = kExitAfterInitEntry;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {entry.data(), nullptr};

    auto account = accountToRunAs();
    if (!account) return false;
    pid_t child = -1;
    if (!*account) {
        if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp) != 0) return false;
    } else {
        // The application cannot see the descriptors of a root parent: it is handed the container
        // folder, which the caller holds locked, so that it finds its container without HOME.
        veyla::FileDescriptor folder(open(containerPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) return false;
        child = spawnAsAccount(**account, program.c_str(), argv, envp, folder.get());
        if (child < 0) return false;
    }

    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Exited normally with 0; the core-dump bit is not looked at.
    return waited == child && (status & 0xFF7F) == 0;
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
    if (!rebuildSandboxProfile(bundlePath, container->baseURL())) {
        auto bundleIdentifier = veyla::currentHost().workspace->bundleIdentifier(bundlePath);
        printLine("   Failed to rebuild sandbox profile for %s", bundleIdentifier);
        return;
    }
    printLine("   Repair completed.");
}

namespace {

// The names in the containers folder in the order the system lists them, or nothing. The folder is
// reached from the home without following a link, as the container store reaches it.
std::optional<std::vector<std::string>> containerNames(const std::string& home) {
    auto homeFolder = veyla::OpenFolder::open(home);
    if (!homeFolder) return std::nullopt;
    auto folder = homeFolder->openFolder("Library/Containers");
    if (!folder) return std::nullopt;
    int fd = dup(folder->fd());
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (!listing) {
        if (fd >= 0) close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    bool complete = errno == 0;
    closedir(listing);
    if (!complete) return std::nullopt;
    return names;
}

void repairAllContainers() {
    const std::string home = veyla::homeDirectory();
    const std::string folder = veyla::appendingPathComponent(home, "Library/Containers");
    auto names = containerNames(home);
    if (!names) fatalError(70, "Could not get containers for: %@", folder);
    for (const auto& name : *names) {
        const std::string entryPath = veyla::appendingPathComponent(folder, name);
        if (auto identity = codeIdentityForContainerAtPathWithFatalFailure(entryPath, false))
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
