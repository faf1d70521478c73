// The kernel's audit records of Landlock denials: a record line parsed (as the netlink socket, the
// audit daemon's log or the kernel log give it), and the records of one system call put together
// into the denials they report, with the domain each belongs to and the task that met it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyla::access {

inline constexpr int kAuditSyscall = 1300;
inline constexpr int kAuditEndOfEvent = 1320;
inline constexpr int kAuditLandlockAccess = 1423;
inline constexpr int kAuditLandlockDomain = 1424;

struct AuditRecord {
    int type = 0;
    std::int64_t seconds = 0;  // the event's time, seconds since 1970
    int milliseconds = 0;
    std::uint64_t serial = 0;  // the event's serial: every record of one system call shares it
    std::string fields;        // the text after "): "
};

// A record from its type and the text "audit(SEC.MSEC:SERIAL): FIELDS" (the netlink form).
std::optional<AuditRecord> parseAuditText(int type, std::string_view text);
// A record line: "type=1423 audit(...): ...", the daemon's "type=LANDLOCK_ACCESS msg=audit(...): ..."
// or "type=UNKNOWN[1423] msg=...", with or without the kernel log's "audit: " in front. Nothing for
// another line.
std::optional<AuditRecord> parseAuditLine(std::string_view line);

// The value of field name in a record's fields: a quoted value without its quotes, a bare value as
// it is, and with decodeHex a bare value of even length in upper-case hex decoded (the kernel writes
// untrusted strings that hold blanks, quotes or controls so). Nothing when the field is absent.
std::optional<std::string> auditField(std::string_view fields, std::string_view name, bool decodeHex = false);

// A domain as its allocation record describes it: whoever called landlock_restrict_self.
struct LandlockDomain {
    std::string id;
    pid_t creatorPid = 0;
    uid_t creatorUid = 0;
    std::string creatorExe;
    std::int64_t firstSeen = 0;  // seconds since 1970
};

struct LandlockDenial {
    std::int64_t seconds = 0;
    int milliseconds = 0;
    std::uint64_t serial = 0;
    std::string domain;
    std::vector<std::string> blockers;  // "fs.read_file", "net.connect_tcp", ...
    // The object: a path (with its device and inode), an address and port, or another process.
    std::string path, device, inode, ioctlCommand;
    std::string address;
    int port = -1;
    pid_t otherPid = 0;
    std::string otherCommand;
    // The task that was denied (from the event's SYSCALL record; 0 when there was none).
    pid_t taskPid = 0;
    std::string taskCommand, taskExe;
};

// Puts records together into denials. Records of an event are gathered by serial until its end
// record (EOE) arrives or flush() is called; each domain allocation is kept once seen, so a later
// denial of the same domain still finds its creator.
class DenialAssembler {
public:
    using Handler = std::function<void(const LandlockDenial&, const LandlockDomain*)>;
    explicit DenialAssembler(Handler handler) : handler_(std::move(handler)) {}

    void add(const AuditRecord& record);
    // Reports every event still gathered (the end of a file, a quiet moment of the socket).
    void flush();
    // Reports the events gathered before serial, as an event without an end record (the daemon's
    // log keeps none) is complete once later ones arrive.
    void flushBefore(std::uint64_t serial);

    const LandlockDomain* domain(const std::string& id) const;
    std::size_t pendingEvents() const { return pending_.size(); }

private:
    struct Event {
        std::vector<LandlockDenial> denials;
        pid_t pid = 0;
        std::string comm, exe;
    };
    void report(Event& event);

    Handler handler_;
    std::map<std::uint64_t, Event> pending_;
    std::map<std::string, LandlockDomain, std::less<>> domains_;
};

}  // namespace veyla::access
