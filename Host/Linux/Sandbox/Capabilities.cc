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
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "Foundation/FileDescriptor.h"

namespace veyla::sandbox {

namespace {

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
constexpr unsigned kAtRecursive = 0x8000;

}  // namespace

Status makeSystemFoldersReadOnlyAsRoot(bool ownMountNamespace) {
    if (!ownMountNamespace || !runsAsRoot()) return {};
    // The devices every application may read and write stay usable on a read-only mount: only
    // their inodes can no longer change.
    for (const char* path : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/dev/null", "/dev/zero", "/dev/full",
                             "/dev/random", "/dev/urandom"}) {
        struct stat st {};
        if (lstat(path, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISCHR(st.st_mode))) continue;  // missing, or a link into /usr
        if (mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return failure(Error::posix(errno, std::string("cannot make ") + path + " read-only for the application", path));
        MountAttributes attributes;
        attributes.set = kMountAttrReadOnly;
        if (syscall(SYS_mount_setattr, AT_FDCWD, path, kAtRecursive, &attributes, sizeof attributes) == 0) continue;
        // Before mount_setattr (Linux 5.12) only the folder's own mount can be made read-only.
        if (errno != ENOSYS || mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return failure(Error::posix(errno, std::string("cannot make ") + path + " read-only for the application", path));
    }
    return {};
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
