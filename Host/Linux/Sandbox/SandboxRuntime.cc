#include "SandboxRuntime.h"

#include <dirent.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "Linux/Containers/ContainerLock.h"
#include "Linux/Containers/LinuxContainers.h"
#include "Linux/LinuxHost.h"
#include "ProcessRegistry.h"
#include "PropertyList/PropertyList.h"

namespace veyla::sandbox {

namespace {

Error notPermitted(std::string description) { return Error::osStatus(kSandboxNotPermittedStatus, std::move(description)); }

Status confineWithKernel() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failure(Error::posix(errno, "cannot set no-new-privileges"));
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) return failure(Error::posix(ENOMEM, "cannot make the seccomp filter"));
    for (const auto& name : deniedSystemCalls()) {
        int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) continue;  // not a system call of this architecture
        if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), number, 0); rc < 0) {
            seccomp_release(filter);
            return failure(Error::posix(-rc, "cannot add " + name + " to the seccomp filter"));
        }
    }
    int rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc < 0) return failure(Error::posix(-rc, "cannot load the seccomp filter"));
    return {};
}

// The home of the container that the parent process holds locked for this application, among the
// descriptors in the folder fds, or "".
std::string homeOfContainerLockedByParent(const std::string& identifier, const std::string& fds) {
    pid_t parent = getppid();
    DIR* listing = opendir(fds.c_str());
    if (!listing) return {};
    const std::string suffix = "/Library/Containers/" + identifier;
    std::string home;
    while (dirent* entry = readdir(listing)) {
        char target[PATH_MAX];
        std::string fd = appendingPathComponent(fds, entry->d_name);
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
    closedir(listing);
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

}  // namespace

const std::vector<std::string>& deniedSystemCalls() {
    static const std::vector<std::string> calls = {
#if !defined(__SANITIZE_ADDRESS__)
        "ptrace",
#endif
        "process_vm_readv", "process_vm_writev", "kexec_load", "kexec_file_load", "init_module", "finit_module",
        "delete_module", "reboot", "swapon", "swapoff", "mount", "umount2", "pivot_root", "acct",
    };
    return calls;
}

Result<Data> sandboxProfileFor(const std::string& identifier, const std::string& containerPath, const Dictionary& entitlements) {
    Dictionary profile;
    profile["ProfileVersion"] = Value(1);
    profile["Identifier"] = Value(identifier);
    profile["ContainerPath"] = Value(containerPath);
    profile["Entitlements"] = Value(entitlements);
    Array denied;
    for (const auto& name : deniedSystemCalls()) denied.emplace_back(name);
    profile["DeniedSystemCalls"] = Value(std::move(denied));
    auto xml = plist::writeXMLPropertyList(Value(std::move(profile)));
    if (!xml) return failure(std::move(xml.error()));
    return Data(xml->begin(), xml->end());
}

Result<std::string> enterSandbox(CodeIdentityService& codeIdentity, ContainerStore& store) {
    auto identity = codeIdentity.dynamicCodeIdentityForProcessIdentifier(getpid());
    if (!identity) return failure(identity.error());
    auto entitlements = (*identity)->getEntitlementsAndReturnError();
    if (!entitlements) return failure(entitlements.error());
    const Value* veyla = lookup(*entitlements, {kVeylaEntitlement});
    if (!veyla || !veyla->isBoolean() || !veyla->boolean())
        return failure(notPermitted(format("%@ is not signed with the \"%s\" entitlement", (*identity)->description(), kVeylaEntitlement)));

    if (auto identifier = (*identity)->signingIdentifier()) settleHome(*identifier);
    auto container = store.containerForCodeIdentity(**identity, kVeylaContainerCreateIfMissing | containers::kAcceptLockHeldByParent);
    if (!container) return failure(container.error());
    std::string containerPath = (*container)->baseURL();
    if (!(*container)->hasLatestSchema())
        if (auto upgraded = (*container)->upgradeAndReturnError(); !upgraded) return failure(upgraded.error());

    bool admitted = false;
    for (const auto& requirement : (*container)->requirementACL())
        if (requirement && requirement->validateCode(**identity)) {
            admitted = true;
            break;
        }
    if (!admitted)
        return failure(notPermitted(format("%@ satisfies no requirement of the ACL of container %@", (*identity)->description(), containerPath)));

    auto bundle = (*identity)->pathURL();
    if (!bundle) return failure(Error::osStatus(-1, format("%@ has no location on disk", (*identity)->description())));
    auto profile = sandboxProfileFor(*(*identity)->signingIdentifier(), containerPath, *entitlements);
    if (!profile) return failure(profile.error());
    (*container)->setSandboxProfileData(std::move(*profile));
    Dictionary parameters;
    parameters[containers::kApplicationBundleKey] = Value(*bundle);
    Dictionary validation;
    validation[containers::kValidationParametersKey] = Value(std::move(parameters));
    (*container)->setSandboxProfileDataValidationInfo(std::move(validation));
    if (auto saved = (*container)->saveAndReturnError(); !saved) return failure(saved.error());
    container->reset();  // the lock is not held while the application runs

    if (auto registered = registerProcess(homeDirectory(), getpid(), containerPath); !registered) return failure(registered.error());
    if (auto confined = confineWithKernel(); !confined) return failure(confined.error());
    return containerPath;
}

void initializeApplicationSandbox() {
    auto codeIdentity = makeLinuxCodeIdentityService();
    auto store = makeLinuxContainerStore(codeIdentity);
    auto entered = enterSandbox(*codeIdentity, *store);
    if (!entered) {
        log("cannot enter the sandbox: %@", entered.error());
        std::exit(entered.error().domain == QuOSStatusErrorDomain && entered.error().code == kSandboxNotPermittedStatus
                      ? kExitNotPermitted
                      : kExitFailed);
    }
    if (std::getenv(kExitAfterInitVariable)) std::exit(0);
}

}  // namespace veyla::sandbox
