#include "Seccomp.h"

#include <linux/ioprio.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
    explicit Filter(std::uint32_t defaultAction) : context_(seccomp_init(defaultAction)) {
        // The same decisions, as a binary tree of the call numbers instead of a chain: libseccomp
        // builds it faster (a confined start was about 0.5 ms sooner, a quarter of what making and
        // loading the filters took), and a call is answered after a few comparisons, not up to
        // some three hundred. Only a speed choice: a library that refused it would build the chain.
        if (context_) seccomp_attr_set(context_, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    }
    ~Filter() {
        if (context_) seccomp_release(context_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    explicit operator bool() const { return context_ != nullptr; }

    Status allow(int call, Comparisons when, const char* what) {
        int rc = seccomp_rule_add_array(context_, SCMP_ACT_ALLOW, call, static_cast<unsigned>(when.size()), when.data());
        if (rc < 0) return failure(Error::posix(-rc, std::string("cannot add ") + what + " to the seccomp filter"));
        return {};
    }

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
    if (sockets & kSocketUnix) families.push_back({AF_UNIX, {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}, {0}});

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

const std::vector<std::string>& metadataCallsByPath() {
    static const std::vector<std::string> calls = {
        "chmod", "fchmodat", "fchmodat2", "chown", "lchown", "fchownat", "setxattr", "lsetxattr", "removexattr", "lremovexattr",
        "setxattrat", "removexattrat", "utime", "utimes", "futimesat",
    };
    return calls;
}

namespace {

// The allow list: every call of the groups, nothing else.
Status addAllowList(Filter& filter, const std::vector<std::string>& groups) {
    for (const auto& group : systemCallGroups()) {
        if (std::find(groups.begin(), groups.end(), group.name) == groups.end()) continue;
        for (const char* name : group.calls) {
            int number = seccomp_syscall_resolve_name(name);
            if (number == __NR_SCMP_ERROR) continue;  // not a system call of this architecture (or of this libseccomp)
            if (std::string(name) == "personality") {
                // Asking (0xffffffff) and the plain Linux personality only: the others turn off
                // address randomization or change what the kernel emulates.
                for (scmp_datum_t persona : {0x0u, 0xffffffffu})
                    if (auto added = filter.allow(number, {lowWordEqual(0, persona)}, name); !added) return added;
                continue;
            }
            if (auto added = filter.allow(number, {}, name); !added) return added;
        }
    }
    return {};
}

constexpr std::uint64_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// What the allowed calls may not do with some arguments. A pid or who compared to 0 in all 64 bits
// refuses more than the kernel would read (it takes the low 32), never less.
Status addRefinements(Filter& filter, const SandboxRules& rules, const std::vector<std::string>& groups) {
    for (const auto& name : metadataCallsByPath()) {
        int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) continue;
        if (auto added = filter.deny(EPERM, number, {}, name.c_str()); !added) return added;
    }
    if (auto added = filter.deny(EPERM, SCMP_SYS(utimensat), {{1, SCMP_CMP_NE, 0, 0}}, "utimensat"); !added) return added;
    // Input pushed into the terminal the application inherited would be read by whatever reads
    // that terminal next, the unconfined shell that started it included. The kernel reads the
    // request as an unsigned int.
    // Nor may it leave the terminal's session or job control, or take the terminal's foreground:
    // a process it left behind could then read what the user types after it ended.
    for (unsigned long request : {TIOCSTI, TIOCLINUX, TIOCNOTTY, TIOCSCTTY, TIOCSPGRP, TIOCCONS})
        if (auto added = filter.deny(EPERM, SCMP_SYS(ioctl), {lowWordEqual(1, request)}, "ioctl"); !added) return added;
    if (auto added = filter.deny(EPERM, SCMP_SYS(setsid), {}, "setsid"); !added) return added;
    if (std::find(groups.begin(), groups.end(), "@network-server") == groups.end())
        if (auto added = filter.deny(EACCES, SCMP_SYS(listen), {}, "listen"); !added) return added;
    // Another process's limits, priorities, scheduling and I/O priority: prlimit could set its CPU
    // limit to one second, though kill is refused.
    const scmp_arg_cmp notZero0{0, SCMP_CMP_NE, 0, 0}, notZero1{1, SCMP_CMP_NE, 0, 0};
    for (int call : {SCMP_SYS(prlimit64), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam), SCMP_SYS(sched_setattr),
                     SCMP_SYS(sched_setaffinity)})
        if (auto added = filter.deny(EPERM, call, {notZero0}, "a call on another process"); !added) return added;
    for (const auto& when : {notZero0, notZero1})  // PRIO_PROCESS (0) of who 0
        if (auto added = filter.deny(EPERM, SCMP_SYS(setpriority), {when}, "setpriority"); !added) return added;
    for (const auto& when : {scmp_arg_cmp{0, SCMP_CMP_NE, IOPRIO_WHO_PROCESS, 0}, notZero1})
        if (auto added = filter.deny(EPERM, SCMP_SYS(ioprio_set), {when}, "ioprio_set"); !added) return added;
    for (std::uint64_t flag = 1; flag != 0; flag <<= 1)
        if (flag & kNamespaceFlags)
            if (auto added = filter.deny(EPERM, SCMP_SYS(clone), {{0, SCMP_CMP_MASKED_EQ, flag, flag}}, "clone"); !added) return added;
    if (auto added = addSocketRules(filter, rules.sockets); !added) return added;
    // A datagram pair (AF_UNIX SOCK_RAW is one too) can be connected anew, to any socket by path.
    return filter.denyTypeUnlessOneOf(EACCES, SCMP_SYS(socketpair), {}, {SOCK_STREAM, SOCK_SEQPACKET}, "socketpair");
}

}  // namespace

// Two filters: the allow list, whose default is ENOSYS, then the refinements, whose default is to
// allow. The kernel takes the most restrictive answer of all filters, and of two errors the one of
// the filter loaded last, so a refinement's EPERM or EACCES stands over the allow list's ENOSYS.
Status loadSeccompFilter(const SandboxRules& rules, const FilterConditions& conditions) {
    const std::vector<std::string> groups = allowedGroups(rules, conditions);
    Filter allowList(SCMP_ACT_ERRNO(ENOSYS));
    Filter refinements(SCMP_ACT_ALLOW);
    if (!allowList || !refinements) return failure(Error::posix(ENOMEM, "cannot make the seccomp filter"));
    if (auto added = addAllowList(allowList, groups); !added) return added;
    if (auto added = addRefinements(refinements, rules, groups); !added) return added;
    if (auto loaded = allowList.load(); !loaded) return loaded;
    return refinements.load();
}

}  // namespace veyla::sandbox
