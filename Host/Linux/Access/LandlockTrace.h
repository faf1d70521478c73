// Landlock's trace events, where the kernel has them: every denial, with audit on or off (root
// only). A private instance of the tracing file system's buffer is made for the reader, so the
// global buffer and other users of tracing are untouched, and removed when the reader goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "AuditRecords.h"
#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"

namespace veyla::access {

// One line of trace_pipe: "COMM-PID [CPU] FLAGS SECONDS: EVENT: FIELDS".
struct TraceLine {
    pid_t pid = 0;
    std::string command;  // "" when the tracer did not know it ("<...>")
    double uptime = 0;    // seconds since boot
    std::string event;    // "landlock_deny_access_fs", ...
    std::string fields;
};
std::optional<TraceLine> parseTraceLine(std::string_view line);

// Puts trace lines together into denials: a domain's creator is the task that enforced it
// (landlock_enforce_domain), known for the domains enforced while the events are read.
class TraceAssembler {
public:
    using Handler = std::function<void(const LandlockDenial&, const LandlockDomain*)>;
    // What the events leave out, asked of the running processes: a task's command when the tracer
    // did not keep it, and a domain's creator's user id and executable. Empty: left out.
    struct Lookups {
        std::function<std::string(pid_t)> command;
        std::function<void(LandlockDomain&)> creator;
    };
    // bootTime: seconds since 1970 at boot, to date the events.
    TraceAssembler(Handler handler, std::int64_t bootTime, Lookups lookups = {})
        : handler_(std::move(handler)), bootTime_(bootTime), lookups_(std::move(lookups)) {}
    void add(const TraceLine& line);

    // The lookups of the running processes (/proc).
    static Lookups processLookups();

private:
    Handler handler_;
    std::int64_t bootTime_;
    Lookups lookups_;
    std::map<std::string, LandlockDomain, std::less<>> domains_;
};

// A reader of Landlock's events in a tracing instance of its own.
class LandlockTraceReader {
public:
    // Nothing when the kernel has no Landlock trace events (or no tracing file system); POSIX
    // EACCES/EPERM without root.
    static Result<std::optional<LandlockTraceReader>> open();
    ~LandlockTraceReader();
    LandlockTraceReader(LandlockTraceReader&& other) noexcept;
    LandlockTraceReader& operator=(LandlockTraceReader&&) = delete;

    // The lines that came within timeoutMilliseconds (none on a timeout or a signal).
    Result<std::vector<TraceLine>> next(int timeoutMilliseconds);

private:
    LandlockTraceReader() = default;
    std::string mountPoint_;  // a tracing file system mounted for the reader, or ""
    std::string instance_;
    FileDescriptor pipe_;
    std::string partial_;
};

}  // namespace veyla::access
