#include "SandboxRuntime.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <map>
#include <optional>

#include "Foundation/FileIO.h"
#include "Foundation/TextFile.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/FileTree.h"
#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "Capabilities.h"
#include "Foundation/OpenFolder.h"
#include "Linux/CodeSigning/LinuxCodeIdentity.h"
#include "Linux/Containers/ContainerLock.h"
#include "Linux/Containers/LinuxContainers.h"
#include "EntryLog.h"
#include "GuardedFolder.h"
#include "Landlock.h"
#include "Namespaces.h"
#include "Linux/LinuxHost.h"
#include "ProcessRegistry.h"
#include "PropertyList/PropertyList.h"
#include "SandboxProfile.h"
#include "Seccomp.h"
#include "Terminal.h"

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

// The capabilities go first: once confined, nothing the process holds may reach beyond the rules.
// On a kernel whose restrict_self sets no-new-privileges itself, it is set only together with the
// Landlock domain.
// logged: denials are logged after exec too (where the kernel can).
Status confineWithKernel(const SandboxRules& rules, const std::vector<FileDescriptor>& targets, int abi, int kernelABI,
                         const FilterConditions& conditions, bool logged, const std::string& home) {
    if (auto single = requireSingleThread(); !single) return single;
    if (auto dropped = dropCapabilities(); !dropped) return dropped;
    const std::uint32_t flags = restrictSelfFlags(kernelABI) | (logged ? denialLoggingFlags(kernelABI) : 0);
    if (!(flags & kRestrictSelfNoNewPrivs) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failure(Error::posix(errno, "cannot set no-new-privileges"));
    if (auto landlocked = enforceLandlockRules(rules, targets, abi, flags, appendingPathComponent(home, kHostFolder)); !landlocked)
        return landlocked;
    if (auto filtered = loadSeccompFilter(rules, conditions); !filtered) return filtered;
    return denySetIdBitsAsRoot();
}

Error dataIsALink(const std::string& dataPath) {
    Error e = Error::posix(ELOOP, {}, dataPath);
    e.localizedDescription = dataPath + " is a symbolic link, which is not followed: the container's Data must be a folder";
    return e;
}

// The container's Data beneath the container folder held locked, never followed if it is a link:
// the rule for it is made from this descriptor. Nothing there: an invalid descriptor (no rule).
Result<FileDescriptor> openHeldData(const VeylaMutableContainer& container, const std::string& dataPath) {
    auto folder = container.openHeldFolder();
    if (!folder) return failure(folder.error());
    FileDescriptor data(openat(folder->get(), "Data", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!data) {
        struct stat st {};
        if (errno == ENOENT) return FileDescriptor();
        if ((errno == ENOTDIR || errno == ELOOP) && fstatat(folder->get(), "Data", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return failure(dataIsALink(dataPath));
        return failure(Error::posix(errno, "cannot open " + dataPath, dataPath));
    }
    struct stat st {};
    if (fstat(data.get(), &st) != 0 || S_ISLNK(st.st_mode))
        return failure(dataIsALink(dataPath));
    return data;
}

// The bundle folder the identity was read from and checked beneath, when it holds one.
const OpenFolder* heldBundleFolder(const CodeIdentity& identity) {
    const auto* code = dynamic_cast<const codesigning::LinuxCodeIdentity*>(&identity);
    if (!code || !code->bundle() || !code->bundle()->folder) return nullptr;
    return code->bundle()->folder.get();
}

std::optional<std::string> teamOf(const CodeIdentity& identity) {
    const auto* code = dynamic_cast<const codesigning::LinuxCodeIdentity*>(&identity);
    if (!code || !code->signature()) return std::nullopt;
    return code->signature()->team;
}

bool hasTrue(const Dictionary& entitlements, const char* key) {
    const Value* value = lookup(entitlements, {key});
    return value && value->isBoolean() && value->boolean();
}

// What the kernel shows of a confinement this runtime set up: no-new-privileges and a seccomp
// filter in /proc/self/status, and "/" closed to reading, which no rule set of the runtime grants.
bool runsInInheritedConfinement() {
    const std::string status = readTextFile("/proc/self/status", std::size_t{1} << 20).value_or("");
    if (status.find("\nNoNewPrivs:\t1\n") == std::string::npos || status.find("\nSeccomp:\t2\n") == std::string::npos) return false;
    FileDescriptor root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return !root && errno == EACCES;
}

Error missingLandlock(const Error& reason, const std::string& settingsPath) {
    return Error::osStatus(-1, format("the kernel provides no Landlock (%@): the Landlock security module must be built in and "
                                      "enabled, unless \"%s\" in %@ allows unconfined applications",
                                      reason, kAllowUnconfinedApplicationsKey, settingsPath));
}

// Makes each missing folder of relative beneath home, walked from the home's descriptor without
// following a link; run as root, what is made is given to the home's owner.
Status makeFolders(const std::string& home, const std::string& relative) {
    auto folder = OpenFolder::open(home);
    if (!folder) return failure(folder.error());
    std::optional<FileOwner> owner;
    if (geteuid() == 0) {
        auto status = folder->status();
        if (!status) return failure(status.error());
        owner = ownerOf(*status);
    }
    auto made = folder->makeFolders(relative, 0700, owner);
    if (!made) return failure(made.error());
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
        std::string fd = appendingPathComponent(fds, entry.name);
        auto target = readLink(fd);
        if (!target || target->empty()) continue;
        const std::string& path = *target;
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

bool executesCopyInMemory() {
    auto target = readLink("/proc/self/exe");
    return target && target->starts_with("/memfd:");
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
    // Executed by the launcher from its sealed copy: the identity of the bundle it names counts
    // only for finding the confinement in place (launchedContainer asks the kernel for it).
    if (const char* bundle = std::getenv(kLaunchedBundleVariable); bundle && *bundle && executesCopyInMemory())
        if (auto named = codeIdentity.codeIdentityOfApplicationAtURL(bundle))
            if (auto launched = launchedContainer(**named)) return *launched;
    return enterSandboxForIdentity(**identity, store, settingsPath);
}

int exitStatusForEntryFailure(const Error& error) {
    return error.domain == QuOSStatusErrorDomain && error.code == kSandboxNotPermittedStatus ? kExitNotPermitted : kExitFailed;
}

bool exitsAfterEntry() { return std::getenv(kExitAfterInitVariable) != nullptr; }

Result<std::string> enterSandboxForIdentity(const CodeIdentity& identity, ContainerStore& store, const std::string& settingsPath,
                                            const LaunchedCode* launched) {
    auto entitlements = identity.getEntitlementsAndReturnError();
    if (!entitlements) return failure(entitlements.error());
    if (!hasTrue(*entitlements, kVeylaEntitlement))
        return failure(notPermitted(format("%@ is not signed with the \"%s\" entitlement", identity.description(), kVeylaEntitlement)));
    // A group container is shared by the applications of one team: its identifier names the team,
    // so an application cannot name another team's group and read its files.
    const auto team = teamOf(identity);
    for (const auto& group : applicationGroups(*entitlements))
        if (!groupBelongsToTeam(group, team))
            return failure(notPermitted(
                team ? format("%@ names the application group \"%@\", which is not of its team: a group identifier must begin with \"%@.\"",
                              identity.description(), group, *team)
                     : format("%@ names the application group \"%@\", but it is signed ad hoc: code without a team gets no group container",
                              identity.description(), group)));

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

    // On a terminal without job control, what the application leaves behind is ended with it. The
    // supervisor stays unconfined: no other thread may be left running in it.
    if (!unconfined) {
        if (auto single = requireSingleThread(); !single) return failure(single.error());
        if (auto supervised = superviseOutsideJobControl(); !supervised) return failure(supervised.error());
    }
    if (auto identifier = identity.signingIdentifier()) settleHome(*identifier);
    auto container = store.containerForCodeIdentity(identity, kVeylaContainerCreateIfMissing | containers::kAcceptLockHeldByParent);
    if (!container) return failure(container.error());
    std::string containerPath = (*container)->baseURL();
    if (!(*container)->hasLatestSchema())
        if (auto upgraded = (*container)->upgradeAndReturnError(); !upgraded) return failure(upgraded.error());

    bool admitted = false;
    for (const auto& requirement : (*container)->requirementACL())
        if (requirement && requirement->validateCode(identity, launched ? kCodeRequirementSignatureChecked : 0)) {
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
    profile.rules = rulesForEntitlements(*entitlements, {home, containerPath, *bundle, team});
    // Group containers are made here: once confined, the application could not make them.
    for (const auto& group : applicationGroups(*entitlements))
        if (auto made = makeFolders(home, appendingPathComponent(kGroupContainersFolder, group)); !made) return failure(made.error());
    // The rules for the container's Data and for the bundle are made from what was opened and
    // checked, not from their paths looked up again; the others are opened before the namespaces
    // (in a user namespace of its own, root's files seem nobody's). Data is opened once the
    // container is saved, below; its place among the targets waits for it.
    const std::string dataPath = appendingPathComponent(containerPath, "Data");
    std::optional<std::size_t> dataRule;
    PrivateNamespaces namespaces;
    std::vector<FileDescriptor> targets;
    if (!unconfined) {
        SandboxRules others = profile.rules;
        for (std::size_t i = 0; i < others.fileSystem.size(); ++i)
            if (others.fileSystem[i].path == dataPath) {
                dataRule = i;
                others.fileSystem.erase(others.fileSystem.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        std::map<std::string, int> held;
        if (const OpenFolder* folder = heldBundleFolder(identity)) held[*bundle] = folder->fd();
        auto opened = openRuleTargets(others, held);
        if (!opened) return failure(opened.error());
        targets = std::move(*opened);
        auto made = enterPrivateNamespaces();
        if (!made) return failure(made.error());
        namespaces = std::move(*made);
        if (auto readOnly = makeSystemFoldersReadOnlyAsRoot(namespaces.mount); !readOnly) return failure(readOnly.error());
        if (namespaces.sharedMemory) {
            profile.rules.fileSystem.push_back({kSharedMemoryFolder, kFileReadWrite, kVeylaEntitlement});
            targets.push_back(std::move(namespaces.sharedMemory));
        }
    }
    FilterConditions conditions;
    conditions.ownIPCNamespace = namespaces.ipc;
    profile.namespaces = namespaces.names();
    profile.systemCallGroups = allowedGroups(profile.rules, conditions);
    profile.landlockABI = unconfined ? 0 : enforcedLandlockABI(*kernelABI);
    profile.rules.sockets = socketsOnLandlockABI(profile.rules.sockets, profile.landlockABI);
    auto profileBytes = profileData(profile);
    if (!profileBytes) return failure(profileBytes.error());
    (*container)->setSandboxProfileData(std::move(*profileBytes));
    Dictionary parameters;
    parameters[containers::kApplicationBundleKey] = Value(*bundle);
    Dictionary validation;
    validation[containers::kValidationParametersKey] = Value(std::move(parameters));
    (*container)->setSandboxProfileDataValidationInfo(std::move(validation));
    if (auto saved = (*container)->saveAndReturnError(); !saved) return failure(saved.error());
    auto data = openHeldData(**container, dataPath);
    if (!data) return failure(data.error());
    if (dataRule) targets.insert(targets.begin() + static_cast<std::ptrdiff_t>(*dataRule), std::move(*data));
    container->reset();  // the lock is not held while the application runs

    std::optional<FileIdentity> executable;
    if (struct stat st {}; launched && fstat(launched->executable, &st) == 0)
        executable = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (auto registered = registerProcess(home, getpid(), containerPath, unconfined ? Confinement::kUnconfined : Confinement::kLandlock,
                                          *bundle, executable);
        !registered)
        return failure(registered.error());
    // Denials are logged for the whole process, programs it executes included, and the entry is
    // logged so that a denial can be tied to the application after the process has gone. The log is
    // for the administrator's questions: failing to write it does not refuse the application.
    const bool logged = !unconfined && denialLoggingEnabled();
    if (logged) {
        auto start = processStartOf(getpid());
        EntryRecord entry{getpid(), start ? start->startTime : 0, bootIdentifier(), static_cast<std::int64_t>(std::time(nullptr)),
                          profile.identifier, containerPath};
        if (auto appended = appendEntry(home, entry); !appended) log("cannot log the entry: %@", appended.error());
    }
    if (!unconfined)
        if (auto confined = confineWithKernel(profile.rules, targets, profile.landlockABI, *kernelABI, conditions, logged, home); !confined)
            return failure(confined.error());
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
