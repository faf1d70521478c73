#include "Seccomp.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace veyla::sandbox {

namespace {

using Comparisons = std::vector<scmp_arg_cmp>;

scmp_arg_cmp equal(unsigned arg, scmp_datum_t value) { return {arg, SCMP_CMP_EQ, value, 0}; }
// The kernel reads int arguments from the low 32 bits of the register.
scmp_arg_cmp lowWordEqual(unsigned arg, scmp_datum_t value) { return {arg, SCMP_CMP_MASKED_EQ, 0xffffffffu, value}; }
// socket(2) and socketpair(2) take the type from the low four bits; the rest are flags.
constexpr unsigned kTypeArgument = 1;
constexpr scmp_datum_t kSocketTypeMask = 0xf;

class Filter {
public:
    Filter() : context_(seccomp_init(SCMP_ACT_ALLOW)) {}
    ~Filter() {
        if (context_) seccomp_release(context_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    explicit operator bool() const { return context_ != nullptr; }

    Status deny(int error, int call, Comparisons when, const char* what) {
        int rc = seccomp_rule_add_array(context_, SCMP_ACT_ERRNO(error), call, static_cast<unsigned>(when.size()), when.data());
        if (rc < 0) return failure(Error::posix(-rc, std::string("cannot add ") + what + " to the seccomp filter"));
        return {};
    }

    // Denies the call (under the comparisons of when) whenever argument arg holds none of the
    // small values allowed. A rule compares one argument once, so each value below the largest
    // allowed one that is not allowed gets a rule of its own, and one rule takes everything
    // above: a value with bits set above the low 32, which the kernel could read as an allowed
    // int, is refused with them.
    Status denyUnlessOneOf(int error, int call, const Comparisons& when, unsigned arg, const std::vector<scmp_datum_t>& allowed,
                           const char* what) {
        scmp_datum_t largest = *std::max_element(allowed.begin(), allowed.end());
        for (scmp_datum_t value = 0; value <= largest; ++value) {
            if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) continue;
            if (auto added = deny(error, call, with(when, equal(arg, value)), what); !added) return added;
        }
        return deny(error, call, with(when, {arg, SCMP_CMP_GT, largest, 0}), what);
    }

    // The same for the socket type: the four low bits of the type argument.
    Status denyTypeUnlessOneOf(int error, int call, const Comparisons& when, const std::vector<scmp_datum_t>& allowed, const char* what) {
        for (scmp_datum_t type = 0; type <= kSocketTypeMask; ++type) {
            if (std::find(allowed.begin(), allowed.end(), type) != allowed.end()) continue;
            if (auto added = deny(error, call, with(when, {kTypeArgument, SCMP_CMP_MASKED_EQ, kSocketTypeMask, type}), what); !added)
                return added;
        }
        return {};
    }

    Status load() {
        int rc = seccomp_load(context_);
        if (rc < 0) return failure(Error::posix(-rc, "cannot load the seccomp filter"));
        return {};
    }

private:
    static Comparisons with(Comparisons when, scmp_arg_cmp more) {
        when.push_back(more);
        return when;
    }

    scmp_filter_ctx context_;
};

struct SocketFamily {
    int domain;
    std::vector<scmp_datum_t> types;
    std::vector<scmp_datum_t> protocols;  // of each of those types
};

// What socket(2) may make, by domain: everything else fails with EACCES, the error socket(2)
// gives for a kind the caller may not create.
Status addSocketRules(Filter& filter, unsigned sockets) {
    const int call = SCMP_SYS(socket);
    std::vector<SocketFamily> families;
    for (int domain : {AF_INET, AF_INET6}) {
        if (sockets & kSocketTCP) families.push_back({domain, {SOCK_STREAM}, {0, IPPROTO_TCP}});
        if (sockets & kSocketUDP) families.push_back({domain, {SOCK_DGRAM}, {0, IPPROTO_UDP}});
    }
    if (sockets & kSocketNetlinkRoute) families.push_back({AF_NETLINK, {SOCK_RAW, SOCK_DGRAM}, {NETLINK_ROUTE}});

    std::vector<scmp_datum_t> domains;
    for (const auto& family : families)
        if (std::find(domains.begin(), domains.end(), static_cast<scmp_datum_t>(family.domain)) == domains.end())
            domains.push_back(static_cast<scmp_datum_t>(family.domain));
    if (domains.empty()) return filter.deny(EACCES, call, {}, "socket");
    if (auto added = filter.denyUnlessOneOf(EACCES, call, {}, 0, domains, "socket"); !added) return added;
    for (scmp_datum_t domain : domains) {
        std::vector<scmp_datum_t> types;
        for (const auto& family : families)
            if (static_cast<scmp_datum_t>(family.domain) == domain) types.insert(types.end(), family.types.begin(), family.types.end());
        if (auto added = filter.denyTypeUnlessOneOf(EACCES, call, {equal(0, domain)}, types, "socket"); !added) return added;
        for (const auto& family : families) {
            if (static_cast<scmp_datum_t>(family.domain) != domain) continue;
            for (scmp_datum_t type : family.types) {
                Comparisons when{equal(0, domain), {kTypeArgument, SCMP_CMP_MASKED_EQ, kSocketTypeMask, type}};
                if (auto added = filter.denyUnlessOneOf(EACCES, call, when, 2, family.protocols, "socket"); !added) return added;
            }
        }
    }
    return {};
}

}  // namespace

const std::vector<std::string>& deniedSystemCalls() {
    static const std::vector<std::string> calls = {
#if !defined(__SANITIZE_ADDRESS__)
        "ptrace",
#endif
        "process_vm_readv", "process_vm_writev", "kexec_load", "kexec_file_load", "init_module", "finit_module",
        "delete_module", "reboot", "swapon", "swapoff", "mount", "umount2", "pivot_root", "acct",
        "io_uring_setup", "io_uring_enter", "io_uring_register",
    };
    return calls;
}

Status loadSeccompFilter(const SandboxRules& rules) {
    Filter filter;
    if (!filter) return failure(Error::posix(ENOMEM, "cannot make the seccomp filter"));
    for (const auto& name : deniedSystemCalls()) {
        int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) continue;  // not a system call of this architecture
        if (auto added = filter.deny(EPERM, number, {}, name.c_str()); !added) return added;
    }
    // Input pushed into the terminal the application inherited would be read by whatever reads
    // that terminal next, the unconfined shell that started it included. The kernel reads the
    // request as an unsigned int.
    for (unsigned long request : {TIOCSTI, TIOCLINUX})
        if (auto added = filter.deny(EPERM, SCMP_SYS(ioctl), {lowWordEqual(1, request)}, "ioctl"); !added) return added;
    if (auto added = addSocketRules(filter, rules.sockets); !added) return added;
    // A datagram pair (AF_UNIX SOCK_RAW is one too) can be connected anew, to any socket by path.
    if (auto added = filter.denyTypeUnlessOneOf(EACCES, SCMP_SYS(socketpair), {}, {SOCK_STREAM, SOCK_SEQPACKET}, "socketpair"); !added)
        return added;
    return filter.load();
}

}  // namespace veyla::sandbox
