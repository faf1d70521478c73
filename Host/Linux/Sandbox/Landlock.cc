/*
 * Turns sandbox rules into a Landlock rule set and puts the calling thread under it.
 * openRuleTargets opens one descriptor for each file-system rule; enforceLandlockRules creates the
 * rule set from the rights the ABI knows, adds path and port rules, and restricts the thread as
 * its last step. A rule and its descriptor share an index, so both lists must keep the same length
 * and order. A handled right is denied except where a rule grants it; one that is not handled
 * stays unrestricted.
 */
#include "Landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <optional>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Format.h"
#include "Foundation/PinnedPath.h"
#include "GuardedFolder.h"

namespace veyla::sandbox {

namespace {

// Rights and structures of ABI versions newer than the system's header may know. The values are
// the kernel's ABI and never change.
constexpr std::uint64_t kAccessFsTruncate = 1ull << 14;  // ABI 3
constexpr std::uint64_t kAccessFsIoctlDev = 1ull << 15;  // ABI 5
constexpr std::uint64_t kAccessFsResolveUnix = 1ull << 16;  // ABI 9
constexpr std::uint64_t kAccessNetBindTCP = 1ull << 0;   // ABI 4
constexpr std::uint64_t kAccessNetConnectTCP = 1ull << 1;
constexpr std::uint64_t kAccessNetBindUDP = 1ull << 2;  // ABI 10
constexpr std::uint64_t kAccessNetConnectSendUDP = 1ull << 3;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ull << 1;
constexpr int kRuleNetPort = 2;

// The ruleset attributes as of ABI 6; older kernels accept the larger size as long as the fields
// they do not know are zero.
struct RulesetAttributes {
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

// Handed to the kernel as it lies in memory, so the order and width of the fields must stay. The
// port is in host byte order and needs no htons.
struct NetPortAttributes {
    std::uint64_t allowedAccess = 0;
    std::uint64_t port = 0;
};

constexpr std::uint64_t kAbi1Fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                                  LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                  LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                                  LANDLOCK_ACCESS_FS_MAKE_SYM;
// Rights that a rule on something other than a folder may hold.
constexpr std::uint64_t kFileOnlyRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kAccessFsTruncate | kAccessFsIoctlDev |
    kAccessFsResolveUnix;

// Builds up by version: ABI 3, for example, gives the ABI 1 rights plus REFER and truncation, but
// no device ioctls.
std::uint64_t handledFileSystemRights(int abi) {
    std::uint64_t rights = kAbi1Fs;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= kAccessFsTruncate;
    if (abi >= 5) rights |= kAccessFsIoctlDev;
    if (abi >= 9) rights |= kAccessFsResolveUnix;
    return rights;
}

// Making devices and device ioctls are granted by no rule.
std::uint64_t landlockRights(const FileSystemRule& rule) {
    const unsigned access = rule.access;
    std::uint64_t rights = rule.connectUnixSockets ? kAccessFsResolveUnix : 0;
    if (access & kFileRead) rights |= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    // Truncation goes with writing: where it is handled, opening a file with O_TRUNC needs it as
    // well as the write right.
    if (access & kFileWrite) rights |= LANDLOCK_ACCESS_FS_WRITE_FILE | kAccessFsTruncate;
    if (access & kFileExecute) rights |= LANDLOCK_ACCESS_FS_EXECUTE;
    if (access & kFileMake)
        rights |= LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_SYM |
                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_REFER;
    // REFER stands under both making and removing, because a move between folders needs it at the
    // source and at the destination.
    if (access & kFileRemove) rights |= LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REFER;
    return rights;
}

std::uint64_t netRight(NetworkAccess access) {
    switch (access) {
    case NetworkAccess::kConnectTCP: return kAccessNetConnectTCP;
    case NetworkAccess::kBindTCP: return kAccessNetBindTCP;
    case NetworkAccess::kSendUDP: return kAccessNetConnectSendUDP;
    case NetworkAccess::kBindUDP: return kAccessNetBindUDP;
    }
    // A value outside the enumeration maps to no right, so it neither lifts a restriction nor adds
    // a port rule.
    return 0;
}

// A network access the ABI knows is handled (denied but for its port rules) unless some rule grants
// every port.
std::uint64_t handledNetworkRights(const SandboxRules& rules, int abi) {
    std::uint64_t handled = 0;
    if (abi >= 4) handled |= kAccessNetBindTCP | kAccessNetConnectTCP;
    if (abi >= kUDPLandlockABI) handled |= kAccessNetBindUDP | kAccessNetConnectSendUDP;
    // An empty port list means every port, which no port rule can express, so the right is taken
    // out of the handled set instead. On ABI 4 a bind-TCP rule without ports turns the mask 3 into
    // 2: binding is free, connecting stays restricted.
    for (const auto& rule : rules.network)
        if (rule.ports.empty()) handled &= ~netRight(rule.access);
    return handled;
}

}  // namespace

Result<int> kernelLandlockABI() {
    // With the version flag, a null attribute and size 0, the call returns the ABI number and
    // creates no descriptor.
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) return failure(Error::posix(errno, "landlock_create_ruleset"));
    return static_cast<int>(abi);
}

Result<std::vector<FileDescriptor>> openRuleTargets(const SandboxRules& rules, const std::map<std::string, int>& held) {
    std::vector<FileDescriptor> targets;
    targets.reserve(rules.fileSystem.size());
    for (const auto& rule : rules.fileSystem) {
        if (auto found = held.find(rule.path); found != held.end()) {
            // Duplicated because the returned list closes its descriptors, while the one in held
            // stays with the caller.
            FileDescriptor again(fcntl(found->second, F_DUPFD_CLOEXEC, 0));
            if (!again) return failure(Error::posix(errno, "cannot make the Landlock rule for " + rule.path, rule.path));
            targets.push_back(std::move(again));
            continue;
        }
        auto opened = openPinnedPath(rule.path, O_PATH);
        // Only ELOOP refuses the whole set; any other failure to open falls through to an invalid
        // descriptor.
        if (!opened && opened.error().code == ELOOP) {
            Error refused = opened.error();
            refused.localizedDescription =
                format("cannot make the rule for %@ (\"%@\"): %@", rule.path, rule.entitlement, opened.error().localizedDescription);
            return failure(std::move(refused));
        }
        // The empty entry keeps later descriptors at the index of their rules.
        targets.push_back(opened ? std::move(*opened) : FileDescriptor());  // nothing there to grant
    }
    return targets;
}

// Takes the kernel's own ABI, not the enforced one, which stops at 10 and would never bring in
// NO_NEW_PRIVS. ABI 7 gives 0, ABI 8 gives 8 and ABI 11 gives 24.
std::uint32_t restrictSelfFlags(int kernelABI) {
    std::uint32_t flags = 0;
    if (kernelABI >= 8) flags |= kRestrictSelfTsync;
    if (kernelABI >= 11) flags |= kRestrictSelfNoNewPrivs;
    return flags;
}

Status enforceLandlockRules(const SandboxRules& rules, int abi) {
    auto targets = openRuleTargets(rules);
    if (!targets) return failure(targets.error());
    // Passes no flags and no guarded folder, so no-new-privileges must be set beforehand and no
    // rule is left out for reaching the host's folder.
    return enforceLandlockRules(rules, *targets, abi);
}

Status enforceLandlockRules(const SandboxRules& rules, const std::vector<FileDescriptor>& targets, int abi, std::uint32_t flags,
                            const std::string& guardedFolder) {
    if (abi < 1) return failure(Error::posix(EINVAL, "no Landlock ABI to enforce"));
    if (targets.size() != rules.fileSystem.size()) return failure(Error::posix(EINVAL, "the Landlock rules and their targets differ in number"));
    RulesetAttributes attributes;
    attributes.handledAccessFs = handledFileSystemRights(abi);
    attributes.handledAccessNet = handledNetworkRights(rules, abi);
    // Scopes have no exceptions by rule: signals and abstract-socket connections to processes
    // outside the domain are denied outright.
    if (abi >= 6) attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    long made = syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
    if (made < 0) return failure(Error::posix(errno, "landlock_create_ruleset"));
    FileDescriptor ruleset(static_cast<int>(made));

    std::optional<GuardedFolder> guarded;
    if (!guardedFolder.empty()) guarded.emplace(guardedFolder);
    for (std::size_t i = 0; i < rules.fileSystem.size(); ++i) {
        const auto& rule = rules.fileSystem[i];
        const FileDescriptor& target = targets[i];
        if (!target) continue;  // nothing there to grant
        struct stat st {};
        if (fstat(target.get(), &st) != 0) return failure(Error::posix(errno, "cannot examine " + rule.path, rule.path));
        // Skipping the rule grants nothing here, and the remaining rules still apply.
        if (guarded && guarded->isReachedBy(target.get(), st)) continue;
        // The kernel refuses a rule that names a right the rule set does not handle, such as REFER
        // on ABI 1.
        std::uint64_t allowed = landlockRights(rule) & attributes.handledAccessFs;
        // The kernel also refuses folder rights on other files: a read rule on a regular file
        // keeps READ_FILE and loses READ_DIR.
        if (!S_ISDIR(st.st_mode)) allowed &= kFileOnlyRights;
        // A rule with no rights would be an error to the kernel, and it would grant nothing.
        if (allowed == 0) continue;
        landlock_path_beneath_attr beneath{};
        beneath.allowed_access = allowed;
        beneath.parent_fd = target.get();
        if (syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
            return failure(Error::posix(errno, "cannot add the Landlock rule for " + rule.path, rule.path));
    }
    for (const auto& rule : rules.network) {
        // Passes over accesses the ABI does not know and those some rule opens for every port.
        // Port rules for them would be refused, as the right is not handled.
        if (!(attributes.handledAccessNet & netRight(rule.access))) continue;
        for (auto port : rule.ports) {
            NetPortAttributes attribute;
            attribute.allowedAccess = netRight(rule.access);
            attribute.port = port;
            if (syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &attribute, 0) != 0)
                return failure(Error::posix(errno, "cannot add a Landlock rule for port " + std::to_string(port)));
        }
    }
    // Nothing is restricted until this call, so after any earlier error return the thread is as
    // unconfined as before.
    if (syscall(SYS_landlock_restrict_self, ruleset.get(), flags) != 0) return failure(Error::posix(errno, "landlock_restrict_self"));
    return {};
}

}  // namespace veyla::sandbox
