#include "SandboxRuntime.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "Foundation/FileDescriptor.h"
#include "Foundation/FileTree.h"
#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "Linux/Containers/ContainerLock.h"
#include "Linux/Containers/LinuxContainers.h"
#include "GuardedFolder.h"
#include "Landlock.h"
#include "Linux/LinuxHost.h"
#include "ProcessRegistry.h"
#include "PropertyList/PropertyList.h"
#include "SandboxProfile.h"
#include "Seccomp.h"

namespace veyla::sandbox {

namespace {

Error notPermitted(std::string description) { return Error::osStatus(kSandboxNotPermittedStatus, std::move(description)); }

// Landlock and seccomp confine the calling thread only: a thread started earlier would escape.
Status requireSingleThread() {
    auto tasks = listFolder("/proc/self/task");
    if (!tasks) return failure(Error::posix(static_cast<int>(tasks.error().code), "cannot read /proc/self/task"));
    int count = 0;
    for (const auto& task : *tasks)
        if (task.name[0] != '.') ++count;
    if (count != 1)
        return failure(Error::osStatus(-1, format("the process runs %d threads: the sandbox must be entered before any other thread starts", count)));
    return {};
}

// Takes the process away from the controlling terminal it inherited, which the seccomp filter
// alone leaves usable for everything but pushing input: a new session where it can start one, so
// that the terminal is no longer its own. A process group leader cannot (a shell with job control
// starts each command so): it gives up the terminal and stays in its group, which keeps the
// terminal's keyboard signals reaching it. A session leader keeps its terminal, since giving it up
// would hang up the terminal's foreground group.
void leaveControllingTerminal() {
    if (setsid() >= 0) return;
    if (getsid(0) == getpid()) return;
    FileDescriptor terminal(open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (terminal) ioctl(terminal.get(), TIOCNOTTY);
}

Status confineWithKernel(const SandboxRules& rules, int abi, const std::string& home) {
    if (auto single = requireSingleThread(); !single) return single;
    leaveControllingTerminal();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failure(Error::posix(errno, "cannot set no-new-privileges"));
    if (auto landlocked = enforceLandlockRules(rules, abi, appendingPathComponent(home, kHostFolder)); !landlocked) return landlocked;
    return loadSeccompFilter(rules);
}

bool hasTrue(const Dictionary& entitlements, const char* key) {
    const Value* value = lookup(entitlements, {key});
    return value && value->isBoolean() && value->boolean();
}

// What the kernel shows of a confinement this runtime set up: no-new-privileges and a seccomp
// filter in /proc/self/status, and "/" closed to reading, which no rule set of the runtime grants.
bool runsInInheritedConfinement() {
    auto status = [] {
        FileDescriptor fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
        std::string text;
        char buffer[4096];
        ssize_t n;
        while (fd && (n = read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }();
    if (status.find("\nNoNewPrivs:\t1\n") == std::string::npos || status.find("\nSeccomp:\t2\n") == std::string::npos) return false;
    FileDescriptor root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !root && errno == EACCES;
}

Error missingLandlock(const Error& reason, const std::string& settingsPath) {
    return Error::osStatus(-1, format("the kernel provides no Landlock (%@): the Landlock security module must be built in and "
                                      "enabled, unless \"%s\" in %@ allows unconfined applications",
                                      reason, kAllowUnconfinedApplicationsKey, settingsPath));
}

// Makes each missing folder of path (not home itself), as the application's owner would.
Status makeFolders(const std::string& home, const std::string& path) {
    if (path == home || !pathIsInside(path, home)) return {};
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return failure(Error::posix(EEXIST, "cannot create folder " + path + ": something else is in its place", path));
    }
    if (auto parent = makeFolders(home, deletingLastPathComponent(path)); !parent) return parent;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failure(Error::posix(errno, "cannot create folder " + path, path));
    return {};
}

// The home of the container that the parent process holds locked for this application, among the
// descriptors in the folder fds, or "".
std::string homeOfContainerLockedByParent(const std::string& identifier, const std::string& fds) {
    pid_t parent = getppid();
    auto listing = listFolder(fds);
    if (!listing) return {};
    const std::string suffix = "/Library/Containers/" + identifier;
    std::string home;
    for (const auto& entry : *listing) {
        char target[PATH_MAX];
        std::string fd = appendingPathComponent(fds, entry.name);
        ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string path(target, static_cast<std::size_t>(n));
        if (!path.ends_with(suffix) || path.size() == suffix.size()) continue;
        struct stat st {};
        if (stat(fd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!containers::processHoldsFlock(parent, st.st_dev, st.st_ino)) continue;
        home = path.substr(0, path.size() - suffix.size());
        break;
    }
    return home;
}

// Without HOME the home is the container's that the parent holds, else the account database's
// (homeDirectory() falls back to it); HOME is set to it so every part of the runtime agrees.
void settleHome(const std::string& identifier) {
    if (const char* home = std::getenv("HOME"); home && *home) return;
    // The repair that starts the application to rebuild its profile holds the container and waits.
    // The parent's descriptors show it; a parent of another user (root repairing a user's
    // container) cannot be looked into, and hands the container folder down as a descriptor.
    std::string home = homeOfContainerLockedByParent(identifier, format("/proc/%d/fd", static_cast<int>(getppid())));
    if (home.empty()) home = homeOfContainerLockedByParent(identifier, "/proc/self/fd");
    if (home.empty()) home = homeDirectory();
    setenv("HOME", home.c_str(), 1);
}

// The container of the confinement the launcher set up for this very code before it executed it
// (kLaunchedContainerVariable), or nothing. The variable alone proves nothing: the kernel must show
// the confinement, and the container must be this code's.
std::optional<std::string> launchedContainer(const CodeIdentity& identity) {
    const char* launched = std::getenv(kLaunchedContainerVariable);
    auto identifier = identity.signingIdentifier();
    if (!launched || !*launched || !identifier || !identity.isVeylaSandboxed()) return std::nullopt;
    auto expected = containers::containerPathForName(homeDirectory(), *identifier);
    if (!expected || *expected != launched || !runsInInheritedConfinement()) return std::nullopt;
    return *expected;
}

}  // namespace

Result<RuntimeSettings> readRuntimeSettings(const std::string& path) {
    RuntimeSettings settings;
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return settings;
        if (errno == ELOOP) return failure(Error::posix(ELOOP, "the runtime settings " + path + " are a link", path));
        return failure(Error::posix(errno, "cannot read the runtime settings " + path, path));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return failure(Error::posix(errno, "cannot read the runtime settings " + path, path));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return failure(Error::posix(EPERM, "the runtime settings " + path + " do not count: they must be a regular file owned by root "
                                           "and writable by no one else", path));
    constexpr off_t kMaxSize = 64 * 1024;
    if (st.st_size > kMaxSize) return failure(Error::posix(EFBIG, "cannot read the runtime settings " + path, path));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = read(fd.get(), bytes.data(), bytes.size());
    if (n < 0) return failure(Error::posix(errno, "cannot read the runtime settings " + path, path));
    bytes.resize(static_cast<std::size_t>(n));
    auto value = plist::readPropertyList(bytes);
    if (!value || !value->isDictionary())
        return failure(Error::osStatus(-1, format("the runtime settings %@ are not a property-list dictionary", path)));
    if (const Value* allow = lookup(value->dictionary(), {kAllowUnconfinedApplicationsKey})) {
        if (!allow->isBoolean())
            return failure(Error::osStatus(-1, format("\"%s\" in the runtime settings %@ is not a boolean", kAllowUnconfinedApplicationsKey, path)));
        settings.allowUnconfinedApplications = allow->boolean();
    }
    return settings;
}

Result<std::string> enterSandbox(CodeIdentityService& codeIdentity, ContainerStore& store, const std::string& settingsPath) {
    auto identity = codeIdentity.dynamicCodeIdentityForProcessIdentifier(getpid());
    if (!identity) return failure(identity.error());
    if (auto launched = launchedContainer(**identity)) return *launched;
    return enterSandboxForIdentity(**identity, store, settingsPath);
}

int exitStatusForEntryFailure(const Error& error) {
    return error.domain == QuOSStatusErrorDomain && error.code == kSandboxNotPermittedStatus ? kExitNotPermitted : kExitFailed;
}

bool exitsAfterEntry() { return std::getenv(kExitAfterInitVariable) != nullptr; }

Result<std::string> enterSandboxForIdentity(const CodeIdentity& identity, ContainerStore& store, const std::string& settingsPath,
                                            bool signatureChecked) {
    auto entitlements = identity.getEntitlementsAndReturnError();
    if (!entitlements) return failure(entitlements.error());
    if (!hasTrue(*entitlements, kVeylaEntitlement))
        return failure(notPermitted(format("%@ is not signed with the \"%s\" entitlement", identity.description(), kVeylaEntitlement)));

    // Refused before anything is written: without Landlock nothing of the profile can be enforced.
    auto kernelABI = kernelLandlockABI();
    bool unconfined = false;
    if (!kernelABI) {
        auto settings = readRuntimeSettings(settingsPath);
        if (!settings) return failure(settings.error());
        if (!settings->allowUnconfinedApplications) return failure(missingLandlock(kernelABI.error(), settingsPath));
        unconfined = true;
        log("running unconfined: the kernel provides no Landlock (%@), and %@ allows unconfined applications", kernelABI.error(),
            settingsPath);
    }
    if (hasTrue(*entitlements, kInheritEntitlement)) {
        if (!unconfined && !runsInInheritedConfinement())
            return failure(notPermitted(format("%@ has the \"%s\" entitlement but was not started by a sandboxed application",
                                               identity.description(), kInheritEntitlement)));
        return std::string();
    }

    if (auto identifier = identity.signingIdentifier()) settleHome(*identifier);
    auto container = store.containerForCodeIdentity(identity, kVeylaContainerCreateIfMissing | containers::kAcceptLockHeldByParent);
    if (!container) return failure(container.error());
    std::string containerPath = (*container)->baseURL();
    if (!(*container)->hasLatestSchema())
        if (auto upgraded = (*container)->upgradeAndReturnError(); !upgraded) return failure(upgraded.error());

    bool admitted = false;
    for (const auto& requirement : (*container)->requirementACL())
        if (requirement && requirement->validateCode(identity, signatureChecked ? kCodeRequirementSignatureChecked : 0)) {
            admitted = true;
            break;
        }
    if (!admitted)
        return failure(notPermitted(format("%@ satisfies no requirement of the ACL of container %@", identity.description(), containerPath)));

    auto bundle = identity.pathURL();
    if (!bundle) return failure(Error::osStatus(-1, format("%@ has no location on disk", identity.description())));
    const std::string home = homeDirectory();
    ProfileContents profile;
    profile.identifier = *identity.signingIdentifier();
    profile.containerPath = containerPath;
    profile.entitlements = *entitlements;
    profile.deniedSystemCalls = deniedSystemCalls();
    profile.rules = rulesForEntitlements(*entitlements, {home, containerPath, *bundle});
    profile.landlockABI = unconfined ? 0 : enforcedLandlockABI(*kernelABI);
    auto profileBytes = profileData(profile);
    if (!profileBytes) return failure(profileBytes.error());
    (*container)->setSandboxProfileData(std::move(*profileBytes));
    Dictionary parameters;
    parameters[containers::kApplicationBundleKey] = Value(*bundle);
    Dictionary validation;
    validation[containers::kValidationParametersKey] = Value(std::move(parameters));
    (*container)->setSandboxProfileDataValidationInfo(std::move(validation));
    if (auto saved = (*container)->saveAndReturnError(); !saved) return failure(saved.error());
    container->reset();  // the lock is not held while the application runs

    // Group containers are made here: once confined, the application could not make them.
    for (const auto& group : applicationGroups(*entitlements))
        if (auto made = makeFolders(home, appendingPathComponent(appendingPathComponent(home, kGroupContainersFolder), group)); !made)
            return failure(made.error());
    if (auto registered = registerProcess(home, getpid(), containerPath, unconfined ? Confinement::kUnconfined : Confinement::kLandlock);
        !registered)
        return failure(registered.error());
    if (!unconfined)
        if (auto confined = confineWithKernel(profile.rules, profile.landlockABI, home); !confined) return failure(confined.error());
    std::string temporary = appendingPathComponent(containerPath, "Data/tmp");
    if (struct stat st {}; stat(temporary.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) setenv("TMPDIR", temporary.c_str(), 1);
    return containerPath;
}

void initializeApplicationSandbox(const std::string& settingsPath) {
    auto codeIdentity = makeLinuxCodeIdentityService();
    auto store = makeLinuxContainerStore(codeIdentity);
    auto entered = enterSandbox(*codeIdentity, *store, settingsPath);
    if (!entered) {
        log("cannot enter the sandbox: %@", entered.error());
        std::exit(exitStatusForEntryFailure(entered.error()));
    }
    if (exitsAfterEntry()) std::exit(0);
}

}  // namespace veyla::sandbox
