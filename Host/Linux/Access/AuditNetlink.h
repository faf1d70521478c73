// The kernel's audit system through its netlink socket: whether audit is on, turning it on and off,
// and the copy of every record the kernel sends to the multicast group of readers.
#pragma once

#include <cstdint>
#include <optional>

#include "AuditRecords.h"
#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"

namespace veyla::access {

// "enabled" of the kernel's audit status: 0 off, 1 on, 2 on and locked until reboot.
inline constexpr std::uint32_t kAuditLocked = 2;

struct AuditStatus {
    std::uint32_t enabled = 0;
    std::uint32_t daemonPid = 0;  // 0: no audit daemon is registered
    std::uint32_t lost = 0;
};

// The kernel's audit status; needs CAP_AUDIT_CONTROL (POSIX EPERM otherwise).
Result<AuditStatus> auditStatus();

// Sets "enabled" to 0 or 1; EPERM without CAP_AUDIT_CONTROL or when the configuration is locked.
// Never asked for 2, which would lock it until the next boot.
Status setAuditEnabled(std::uint32_t enabled);

// A member of the readers' multicast group (needs CAP_AUDIT_READ: EPERM otherwise). Delivery is
// best effort: when the socket's buffer overflows the kernel drops records, which next() reports
// once as POSIX ENOBUFS before going on.
class AuditListener {
public:
    static Result<AuditListener> open();

    // The next record, or nothing when none came within timeoutMilliseconds (-1: wait), or when a
    // signal interrupted the wait. Messages that are not records are passed over.
    Result<std::optional<AuditRecord>> next(int timeoutMilliseconds);
    int fd() const { return socket_.get(); }

private:
    explicit AuditListener(FileDescriptor socket) : socket_(std::move(socket)) {}
    FileDescriptor socket_;
};

}  // namespace veyla::access
