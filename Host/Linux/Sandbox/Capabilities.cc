#include "Capabilities.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/FileDescriptor.h"
#include "Foundation/FileTree.h"
#include "Foundation/Format.h"
#include "Foundation/Paths.h"
#include "Linux/Processes/UserNamespace.h"

namespace veyla::sandbox {

namespace {

// Mounted again for uid 0, where they are folders rather than links into /usr.
constexpr const char* kSystemFolders[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

bool capget3(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool runsAsRoot() {
    uid_t real = 0, effective = 0, saved = 0;
    return getresuid(&real, &effective, &saved) == 0 && (real == 0 || effective == 0 || saved == 0);
}

// struct mount_attr of <linux/mount.h>, which cannot be included beside <sys/mount.h>.
struct MountAttributes {
    std::uint64_t set = 0, clear = 0, propagation = 0, userNamespace = 0;
};
constexpr std::uint64_t kMountAttrReadOnly = 0x1;
constexpr std::uint64_t kMountAttrIdmap = 0x100000;
constexpr unsigned kAtRecursive = 0x8000;
constexpr unsigned kOpenTreeClone = 1;
constexpr unsigned kMoveMountFromEmptyPath = 0x4;

// Every id but 0 as itself: on a mount mapped through it, root's files and root's group's belong
// to no one the process can be, so uid 0 gets the permissions of any other user there.
constexpr const char* kAllButRoot = "1 1 4294967294\n";

Error rootWouldReadRootsFiles(const std::string& path, const std::string& why) {
    return Error::osStatus(-1, format("a program started as root would read root's files that other users cannot read beneath %@ (%@): "
                                      "start it as an ordinary user",
                                      path, why));
}

// path's mounts, cloned, made read-only and mapped through userNamespace, in place of path's.
Status mountMappedReadOnly(const char* path, int userNamespace) {
    auto failed = [&](const char* step) {
        return failure(rootWouldReadRootsFiles(path, std::string(step) + ": " + std::strerror(errno)));
    };
    FileDescriptor tree(static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, path, kOpenTreeClone | kAtRecursive | O_CLOEXEC)));
    if (!tree) return failed("cannot clone its mounts");
    MountAttributes attributes;
    attributes.set = kMountAttrReadOnly | kMountAttrIdmap;
    attributes.userNamespace = static_cast<std::uint64_t>(userNamespace);
    if (syscall(SYS_mount_setattr, tree.get(), "", AT_EMPTY_PATH | kAtRecursive, &attributes, sizeof attributes) != 0)
        return failed("cannot map the owners of its mounts");
    if (syscall(SYS_move_mount, tree.get(), "", AT_FDCWD, path, kMoveMountFromEmptyPath) != 0) return failed("cannot mount it");
    return {};
}

// /proc cannot be id-mapped: the files there of root's alone that need no capability to be read
// are covered with /dev/null (read as empty). A reviewed list, since listing /proc and looking at
// every sysctl would cost more than the rest of a start: the kernel's figures at its top, and the
// sysctls that hold secrets (an interface's IPv6 address secret only where one is set; unset, it
// cannot be read).
Status coverRootOnlyProcFiles() {
    std::vector<std::string> paths{"/proc/slabinfo", "/proc/timer_list", "/proc/vmallocinfo", "/proc/pagetypeinfo",
                                   "/proc/sys/net/ipv4/tcp_fastopen_key"};
    if (auto interfaces = listFolder("/proc/sys/net/ipv6/conf"))
        for (const auto& entry : *interfaces) {
            std::string secret = "/proc/sys/net/ipv6/conf/" + entry.name + "/stable_secret";
            FileDescriptor fd(open(secret.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (char byte; fd && read(fd.get(), &byte, 1) == 1) paths.push_back(std::move(secret));
        }
    for (const auto& path : paths) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IROTH)) continue;
        if (mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return failure(rootWouldReadRootsFiles(path, std::string("cannot cover it: ") + std::strerror(errno)));
    }
    return {};
}

}  // namespace

bool rootsIdsUnmappedAt(const std::string& path) {
    for (const char* folder : kSystemFolders) {
        struct stat st {};
        if (pathIsInside(path, folder) && lstat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

Status makeSystemFoldersReadOnlyAsRoot(bool ownMountNamespace) {
    if (!runsAsRoot()) return {};
    if (!ownMountNamespace) return failure(rootWouldReadRootsFiles("/etc", "no mount namespace of its own could be made"));
    // The folders are seen as by an ordinary user: root's files there are shown as nobody's
    // (mapped to no id), so that owning them gives nothing, and all mounts beneath are read-only.
    FileDescriptor userNamespace;
    for (const char* path : kSystemFolders) {
        struct stat st {};
        if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // missing, or a link into /usr
        if (!userNamespace) {
            auto made = processes::makeUserNamespace(kAllButRoot, kAllButRoot);
            if (!made) return failure(rootWouldReadRootsFiles(path, made.error().localizedDescription));
            userNamespace = std::move(*made);
        }
        if (auto mapped = mountMappedReadOnly(path, userNamespace.get()); !mapped) return mapped;
    }
    // A working folder beneath them is entered again through the new mounts.
    if (char cwd[PATH_MAX]; getcwd(cwd, sizeof cwd) && *cwd == '/') (void)!chdir(cwd);
    // The devices every application may read and write stay usable on a read-only mount: only
    // their inodes can no longer change. Their file system maps no owners, and they are everyone's.
    for (const char* path : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
        struct stat st {};
        if (lstat(path, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (mount(path, path, nullptr, MS_BIND, nullptr) != 0 || mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return failure(Error::posix(errno, std::string("cannot make ") + path + " read-only for the application", path));
    }
    return coverRootOnlyProcFiles();
}

int lockedSecurebits() {
    return SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
           SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
}

Status dropCapabilities() {
    __user_cap_data_struct data[2] = {};
    if (!capget3(data)) return failure(Error::posix(errno, "cannot read the process's capabilities"));
    const bool canChangeBounds = data[CAP_SETPCAP / 32].effective & (1u << (CAP_SETPCAP % 32));
    if (canChangeBounds) {
        // Securebits and the bounding set need CAP_SETPCAP, so they go before the sets are emptied.
        if (prctl(PR_SET_SECUREBITS, lockedSecurebits(), 0, 0, 0) != 0) return failure(Error::posix(errno, "cannot lock the securebits"));
        // One call a capability: the kernel refuses a number it does not know with EINVAL, which
        // ends the loop; dropping one the set no longer holds succeeds.
        int cap = 0;
        while (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) ++cap;
        if (errno != EINVAL || cap == 0)
            return failure(Error::posix(errno, "cannot drop capability " + std::to_string(cap) + " from the bounding set"));
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return failure(Error::posix(errno, "cannot clear the ambient capabilities"));
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0) return failure(Error::posix(errno, "cannot drop the process's capabilities"));
    if (!capget3(data)) return failure(Error::posix(errno, "cannot read the process's capabilities"));
    for (const auto& half : data)
        if (half.effective || half.permitted || half.inheritable)
            return failure(Error::posix(EPERM, "capabilities are still held after dropping them"));
    return {};
}

Status denySetIdBitsAsRoot() {
    if (!runsAsRoot()) return {};
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter) return failure(Error::posix(ENOMEM, "cannot make the seccomp filter for root"));
    int rc = 0;
    // The argument that holds the mode.
    for (auto [name, argument] : {std::pair{"chmod", 1u}, {"fchmod", 1u}, {"fchmodat", 2u}, {"fchmodat2", 2u}}) {
        int call = seccomp_syscall_resolve_name(name);
        if (call == __NR_SCMP_ERROR) continue;  // a call this libseccomp does not know
        for (scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
            scmp_arg_cmp setsId{argument, SCMP_CMP_MASKED_EQ, bit, bit};
            if ((rc = seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(EPERM), call, 1, &setsId)) != 0) break;
        }
        if (rc != 0) break;
    }
    if (rc == 0) rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0) return failure(Error::posix(-rc, "cannot load the seccomp filter for root"));
    return {};
}

Result<CapabilityState> capabilityState() {
    FileDescriptor fd(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return failure(Error::posix(errno, "cannot read /proc/self/status"));
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    CapabilityState state;
    auto field = [&](const char* name) -> unsigned long long {
        std::string key = std::string("\n") + name + ":\t";
        auto at = text.find(key);
        return at == std::string::npos ? ~0ull : std::strtoull(text.c_str() + at + key.size(), nullptr, 16);
    };
    state.inheritable = field("CapInh");
    state.permitted = field("CapPrm");
    state.effective = field("CapEff");
    state.bounding = field("CapBnd");
    state.ambient = field("CapAmb");
    state.securebits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    return state;
}

}  // namespace veyla::sandbox
