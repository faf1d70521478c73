/*
 * Speaks to the kernel's audit system over netlink in two ways. Reading or setting the status
 * opens a control socket for that one call, sends a request with sendRequest and waits in
 * receiveAnswer for the reply or the kernel's error, so nothing is kept between calls.
 * AuditListener instead holds one socket that open() joins to the readers' group; next() polls it,
 * reads a message and passes its text to parseAuditText, going on until a record parses, the wait
 * ends or reading fails.
 */
#include "AuditNetlink.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace veyla::access {

namespace {

// The kernel's audit protocol (<linux/audit.h>): message types and the status structure's head.
constexpr int kNetlinkAudit = 9;
constexpr std::uint16_t kAuditGet = 1000;
constexpr std::uint16_t kAuditSet = 1001;
// A bit of the status mask: it marks "enabled" as the field that a set request changes.
constexpr std::uint32_t kStatusEnabled = 1;
// nl_groups is a bit mask, so the value 1 (bit 0) joins group number 1.
constexpr std::uint32_t kReadersGroup = 1;

// Copied byte for byte to and from messages, so the order and width of the fields are the kernel's
// layout and must stay as they are.
struct StatusHead {
    std::uint32_t mask, enabled, failure, pid, rateLimit, backlogLimit, lost, backlog;
};

Result<FileDescriptor> controlSocket() {
    FileDescriptor fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkAudit));
    if (!fd) return failure(Error::posix(errno, "cannot open the audit socket"));
    // Without a limit a missing answer would block recv for good; with it recv fails after 2
    // seconds and receiveAnswer returns that as an error.
    timeval timeout{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// The body may take up to 96 bytes (the 32 of StatusHead and 64 more), which is the room the
// buffer has after the header; callers must keep within that. The largest sent here is the 64
// bytes of setAuditEnabled.
Status sendRequest(int fd, std::uint16_t type, std::uint16_t flags, const void* body, std::size_t size) {
    char buffer[NLMSG_SPACE(sizeof(StatusHead) + 64)] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    header->nlmsg_seq = 1;
    if (size) std::memcpy(NLMSG_DATA(header), body, size);
    // nl_pid stays 0, which is the kernel's own address.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, buffer, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return failure(Error::posix(errno, "cannot ask the kernel's audit system"));
    return {};
}

// The answer of type wanted (or the error answer) to a request.
Result<std::string> receiveAnswer(int fd, std::uint16_t wanted) {
    alignas(nlmsghdr) char buffer[8192];
    // Messages of other types are passed over, but for 16 reads at most, so that a stream of them
    // cannot keep the caller here.
    for (int tries = 0; tries < 16; ++tries) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return failure(Error::posix(errno, "no answer from the kernel's audit system"));
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, static_cast<unsigned>(n));
             header = NLMSG_NEXT(header, n)) {
            if (header->nlmsg_type == NLMSG_ERROR) {
                // An error message carries a negative errno, or 0 as the acknowledgement of a
                // request. The 0 ends the wait only for a caller that asked for it; one that waits
                // for data reads on.
                int code = 0;
                std::memcpy(&code, NLMSG_DATA(header), sizeof code);
                if (code != 0) return failure(Error::posix(-code, "the kernel's audit system refused"));
                if (wanted == NLMSG_ERROR) return std::string();
                continue;
            }
            if (header->nlmsg_type == wanted)
                return std::string(static_cast<const char*>(NLMSG_DATA(header)), header->nlmsg_len - NLMSG_HDRLEN);
        }
    }
    return failure(Error::posix(EPROTO, "no answer from the kernel's audit system"));
}

}  // namespace

Result<AuditStatus> auditStatus() {
    auto fd = controlSocket();
    if (!fd) return failure(fd.error());
    if (auto sent = sendRequest(fd->get(), kAuditGet, NLM_F_REQUEST, nullptr, 0); !sent) return failure(sent.error());
    auto answer = receiveAnswer(fd->get(), kAuditGet);
    if (!answer) return failure(answer.error());
    // An answer shorter than this structure leaves its last fields at zero, and a longer one is
    // cut to the fields known here.
    StatusHead head{};
    std::memcpy(&head, answer->data(), std::min(answer->size(), sizeof head));
    return AuditStatus{head.enabled, head.pid, head.lost};
}

Status setAuditEnabled(std::uint32_t enabled) {
    if (enabled > 1) return failure(Error::posix(EINVAL, "audit is only ever turned on or off here"));
    auto fd = controlSocket();
    if (!fd) return failure(fd.error());
    // The kernel reads the whole status structure; its later fields stay zero, which the mask leaves alone.
    char body[sizeof(StatusHead) + 32] = {};
    StatusHead head{};
    head.mask = kStatusEnabled;
    head.enabled = enabled;
    std::memcpy(body, &head, sizeof head);
    // Without NLM_F_ACK the kernel would stay silent on success. The acknowledgement has the type
    // NLMSG_ERROR, hence the type awaited below.
    if (auto sent = sendRequest(fd->get(), kAuditSet, NLM_F_REQUEST | NLM_F_ACK, body, sizeof body); !sent) return sent;
    auto answer = receiveAnswer(fd->get(), NLMSG_ERROR);
    if (!answer) return failure(answer.error());
    return {};
}

Result<AuditListener> AuditListener::open() {
    FileDescriptor fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkAudit));
    if (!fd) return failure(Error::posix(errno, "cannot open the audit socket"));
    // Records come in bursts (one event is four or five of them); a larger buffer drops fewer.
    int size = 4 << 20;
    // Going beyond the system's limit needs CAP_NET_ADMIN; without it the plain option gets as
    // much as the limit allows. A smaller buffer is no reason to fail.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = kReadersGroup;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&group), sizeof group) != 0)
        return failure(Error::posix(errno, "cannot read the kernel's audit records"));
    return AuditListener(std::move(fd));
}

Result<std::optional<AuditRecord>> AuditListener::next(int timeoutMilliseconds) {
    // Static, as 64 KiB is much for a stack: all listeners share it, so two calls must not run at
    // the same time. The text of a record is copied out before the next read.
    alignas(nlmsghdr) static char buffer[1 << 16];
    for (;;) {
        pollfd ready{socket_.get(), POLLIN, 0};
        int n = poll(&ready, 1, timeoutMilliseconds);
        // Given back as "nothing" rather than waited on again, so that the caller can act on the
        // signal.
        if (n < 0 && errno == EINTR) return std::optional<AuditRecord>{};
        if (n < 0) return failure(Error::posix(errno, "cannot wait for audit records"));
        if (n == 0) return std::optional<AuditRecord>{};
        // poll also wakes for an error on the socket, such as an overflow; revents need not be
        // looked at because recv returns that error. MSG_DONTWAIT keeps recv from blocking past
        // the timeout when there is nothing to read after all.
        ssize_t got = recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) return failure(Error::posix(errno, "cannot read audit records"));
        if (static_cast<std::size_t>(got) < NLMSG_HDRLEN) continue;
        // One record a message; its length need not be aligned, so the header's length is trusted
        // only as far as the bytes received.
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        std::size_t length = std::min<std::size_t>(header->nlmsg_len, static_cast<std::size_t>(got));
        if (length < NLMSG_HDRLEN) continue;
        std::string_view text(buffer + NLMSG_HDRLEN, length - NLMSG_HDRLEN);
        // Text without a valid stamp gives nothing, and the loop then polls again with the full
        // timeout.
        if (auto record = parseAuditText(header->nlmsg_type, text)) return std::optional<AuditRecord>(std::move(*record));
    }
}

}  // namespace veyla::access
