/*
 * Reads Landlock's events from the kernel's tracing file system and turns their text into denials.
 * LandlockTraceReader::open finds or mounts that file system, makes an instance named after the
 * process and switches the events on there. next then waits on the instance's pipe, cuts what it
 * reads into lines and passes them through parseTraceLine. TraceAssembler::add takes such lines in
 * the order they came, because a domain's creator is known only if its enforcement line was added
 * before the denial. The reader's destructor undoes in reverse what open set up.
 */
#include "LandlockTrace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "Foundation/FileIO.h"
#include "Foundation/FileTree.h"
#include "Foundation/Format.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"

namespace veyla::access {

namespace {

// The events read: the denials, and the enforcement that names a domain's creator.
constexpr const char* kEvents[] = {"landlock_enforce_domain", "landlock_deny_access_fs", "landlock_deny_access_net",
                                   "landlock_deny_ptrace", "landlock_deny_scope_signal", "landlock_deny_scope_abstract_unix_socket"};

// Takes the first blank-separated word that is the name followed directly by "=": "domain" finds
// "1a" in "domain=1a blockers=x", but does not match "domain_x=1". A value therefore ends at the
// first blank. "name=" gives an empty string, a missing name gives nothing.
std::optional<std::string> field(std::string_view fields, std::string_view name) {
    for (std::size_t at = 0; at < fields.size();) {
        auto end = fields.find(' ', at);
        if (end == std::string_view::npos) end = fields.size();
        std::string_view word = fields.substr(at, end - at);
        if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') return std::string(word.substr(name.size() + 1));
        at = end + 1;
    }
    return std::nullopt;
}

// The tracer writes untrusted strings with blanks and controls as octal escapes ("\040").
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte: "\377" is 3*64 + 7*8 + 7 =
        // 255. A backslash without three such digits after it is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            // "\040" gives 0*64 + 4*8 + 0 = 32, a blank. The loop's own step passes the backslash,
            // the added three pass the digits.
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Without O_CREAT a control file the kernel does not offer is an error instead of a new file. The
// text goes out in one write, and a short write counts as failure.
Status writeFile(const std::string& path, std::string_view text) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return failure(Error::posixAt(errno, "cannot open", path));
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return failure(Error::posixAt(errno, "cannot write", path));
    return {};
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The instances of readers that were killed before they could remove theirs ("veyla-access-PID" of
// a pid that no longer runs). An instance goes only once its events are off.
void removeAbandonedInstances(const std::string& root) {
    auto entries = listFolder(root + "/instances");
    if (!entries) return;
    std::vector<std::string> abandoned;
    for (const auto& entry : *entries) {
        std::string_view name = entry.name;
        if (!name.starts_with("veyla-access-")) continue;
        int pid = 0;
        // 13 is the length of "veyla-access-". The rest must be a positive number to its last
        // character, so a folder with any other ending is left alone.
        std::string_view digits = name.substr(13);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ptr != digits.data() + digits.size() || pid <= 0) continue;
        // Signal 0 sends nothing and only asks whether the pid exists. Only ESRCH means it is
        // gone; EPERM means a process of another user runs under it, so its instance stays.
        if (kill(pid, 0) != 0 && errno == ESRCH) abandoned.emplace_back(name);
    }
    for (const auto& name : abandoned) {
        const std::string instance = root + "/instances/" + name;
        writeFile(instance + "/events/landlock/enable", "0");
        // The tracing file system removes an instance with all its control files on a single
        // rmdir, so the folder need not be emptied first.
        rmdir(instance.c_str());
    }
}

}  // namespace

std::optional<TraceLine> parseTraceLine(std::string_view line) {
    // The task is "COMM-PID" before the "[CPU]"; COMM may hold blanks and dashes.
    auto cpu = line.find(" [");
    if (cpu == std::string_view::npos) return std::nullopt;
    std::string_view task = line.substr(0, cpu);
    while (!task.empty() && task.back() == ' ') task.remove_suffix(1);
    while (!task.empty() && task.front() == ' ') task.remove_prefix(1);
    // The last dash is the one before the pid: "my-app-1234" gives the command "my-app" and the
    // pid 1234.
    auto dash = task.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    TraceLine parsed;
    std::string_view pid = task.substr(dash + 1);
    // An empty or overflowing number leaves pid at 0, so the second test rejects those too, along
    // with the idle task's pid 0.
    if (std::from_chars(pid.data(), pid.data() + pid.size(), parsed.pid).ptr != pid.data() + pid.size() || parsed.pid <= 0)
        return std::nullopt;
    parsed.command = std::string(task.substr(0, dash));
    if (parsed.command == "<...>") parsed.command.clear();
    // "] FLAGS SECONDS: EVENT: FIELDS"
    auto close = line.find("] ", cpu);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 2);
    auto space = rest.find(' ');
    auto colon = rest.find(": ");
    // A colon before the first blank means there is no flags column, and the length computed for
    // the stamp below would wrap around.
    if (space == std::string_view::npos || colon == std::string_view::npos || colon < space) return std::nullopt;
    std::string_view stamp = rest.substr(space + 1, colon - space - 1);
    while (!stamp.empty() && stamp.front() == ' ') stamp.remove_prefix(1);
    std::string seconds(stamp);
    // Seconds since boot in decimal, nothing else ("inf" or "1e400" would be no time).
    if (seconds.empty() || seconds.size() > 20 || seconds.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    parsed.uptime = std::strtod(seconds.c_str(), &end);
    // The characters allowed above still let "1.2.3" or "." through. strtod stops early on the
    // first and reads nothing of the second, and both are refused here.
    if (end == seconds.c_str() || *end) return std::nullopt;
    rest.remove_prefix(colon + 2);
    auto eventEnd = rest.find(": ");
    if (eventEnd == std::string_view::npos) return std::nullopt;
    parsed.event = std::string(rest.substr(0, eventEnd));
    parsed.fields = std::string(rest.substr(eventEnd + 2));
    return parsed;
}

// Each line either records a domain or ends in one call of handler_. Lines without a domain, and
// events of other kinds, are dropped silently.
void TraceAssembler::add(const TraceLine& line) {
    auto domain = field(line.fields, "domain");
    if (!domain) return;
    if (line.event == "landlock_enforce_domain") {
        LandlockDomain made;
        made.id = *domain;
        made.creatorPid = line.pid;
        // Asked right away, as the creator's /proc entry lasts only as long as the process.
        // creatorPid must be set before, since the lookup starts from it.
        if (lookups_.creator) lookups_.creator(made);
        made.firstSeen = bootTime_ + static_cast<std::int64_t>(line.uptime);
        // A second enforcement line with the same id replaces the earlier record.
        domains_[made.id] = std::move(made);
        return;
    }
    LandlockDenial denial;
    denial.seconds = bootTime_ + static_cast<std::int64_t>(line.uptime);
    // The fraction of the second, cut to whole milliseconds: an uptime of 12.5 dates the denial at
    // bootTime_ + 12 with 500 milliseconds.
    denial.milliseconds = static_cast<int>((line.uptime - static_cast<double>(static_cast<std::int64_t>(line.uptime))) * 1000);
    denial.domain = *domain;
    denial.taskPid = line.pid;
    denial.taskCommand = line.command;
    if (denial.taskCommand.empty() && lookups_.command) denial.taskCommand = lookups_.command(line.pid);
    if (line.event == "landlock_deny_access_fs" || line.event == "landlock_deny_access_net") {
        const std::string prefix = line.event == "landlock_deny_access_fs" ? "fs." : "net.";
        std::string blockers = field(line.fields, "blockers").value_or("");
        // "a|b" of a file event becomes "fs.a" and "fs.b". Empty pieces are skipped, so a missing
        // blockers field leaves the list empty. At the last piece bar is the size, and at moves
        // past it to end the loop.
        for (std::size_t at = 0; at <= blockers.size();) {
            auto bar = blockers.find('|', at);
            if (bar == std::string::npos) bar = blockers.size();
            if (bar > at) denial.blockers.push_back(prefix + blockers.substr(at, bar - at));
            at = bar + 1;
        }
        // A path is the last field, and may hold what looks like another.
        if (auto at = line.fields.find(" path="); at != std::string::npos) denial.path = unescaped(std::string_view(line.fields).substr(at + 6));
        denial.device = field(line.fields, "dev").value_or("");
        denial.inode = field(line.fields, "ino").value_or("");
        if (auto port = field(line.fields, "port")) std::from_chars(port->data(), port->data() + port->size(), denial.port);
        // The events carry the port alone, no address.
    } else if (line.event == "landlock_deny_scope_signal" || line.event == "landlock_deny_ptrace") {
        denial.blockers = {line.event == "landlock_deny_ptrace" ? "ptrace" : "scope.signal"};
        // One branch serves both events: the signal's field names are tried first, then those of
        // ptrace. With neither present the text is empty and otherPid keeps its default.
        std::string target = field(line.fields, "target_pid").value_or(field(line.fields, "tracee_pid").value_or(""));
        std::from_chars(target.data(), target.data() + target.size(), denial.otherPid);
        denial.otherCommand = field(line.fields, "target_comm").value_or(field(line.fields, "tracee_comm").value_or(""));
    } else if (line.event == "landlock_deny_scope_abstract_unix_socket") {
        denial.blockers = {"scope.abstract_unix_socket"};
        if (auto at = line.fields.find(" sun_path="); at != std::string::npos) denial.path = unescaped(std::string_view(line.fields).substr(at + 10));
    } else {
        return;
    }
    auto found = domains_.find(denial.domain);
    // The handler gets a null domain when no enforcement line for it was added, for example when
    // it was enforced before reading began.
    handler_(denial, found == domains_.end() ? nullptr : &found->second);
}

TraceAssembler::Lookups TraceAssembler::processLookups() {
    Lookups lookups;
    lookups.command = [](pid_t pid) {
        FileDescriptor comm(::open(format("/proc/%d/comm", static_cast<int>(pid)).c_str(), O_RDONLY | O_CLOEXEC));
        char name[64];
        ssize_t n = comm ? read(comm.get(), name, sizeof name) : -1;
        // The kernel ends comm with a newline, which is cut off. A process that has already gone
        // gives an empty name.
        return n > 0 ? std::string(name, static_cast<std::size_t>(n) - (name[n - 1] == '\n' ? 1 : 0)) : std::string();
    };
    // Each part is filled in only if it can be read, so for a creator that has exited the domain
    // keeps its defaults.
    lookups.creator = [](LandlockDomain& domain) {
        struct stat st {};
        if (stat(format("/proc/%d", static_cast<int>(domain.creatorPid)).c_str(), &st) == 0) domain.creatorUid = st.st_uid;
        if (auto exe = readLink(format("/proc/%d/exe", static_cast<int>(domain.creatorPid))); exe && !exe->empty())
            domain.creatorExe = std::move(*exe);
    };
    return lookups;
}

// An empty optional means this kernel offers no such events, which a caller can tell from a
// failure. Once mountPoint_ or instance_ is set, every early return lets the reader's destructor
// clean up.
Result<std::optional<LandlockTraceReader>> LandlockTraceReader::open() {
    LandlockTraceReader reader;
    std::string root;
    for (const char* candidate : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"})
        if (isFolder(std::string(candidate) + "/instances")) {
            root = candidate;
            break;
        }
    if (root.empty()) {
        // Not mounted: a tracing file system of the reader's own, in a mount namespace of its own,
        // so the machine's mounts stay as they are.
        if (geteuid() != 0) return failure(Error::posix(EPERM, "reading Landlock's trace events needs root"));
        // This moves only the calling thread, and it stays in the new namespace. The destructor
        // works by path, so it must run on a thread that sees the same mounts.
        if (unshare(CLONE_NEWNS) != 0) return failure(Error::posix(errno, "cannot make a mount namespace for the tracing file system"));
        // The copied mounts may still be shared with the old namespace. Unless they are made
        // private first, the mount below could spread back to the machine.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return failure(Error::posix(errno, "cannot make the mounts private"));
        char folder[] = "/tmp/veyla-access-tracing-XXXXXX";
        if (!mkdtemp(folder)) return failure(Error::posix(errno, "cannot make a folder for the tracing file system"));
        if (mount("nodev", folder, "tracefs", 0, nullptr) != 0) {
            // Saved because rmdir may change errno. ENODEV says the kernel does not know tracefs,
            // which counts as having no events, not as an error.
            int saved = errno;
            rmdir(folder);
            if (saved == ENODEV) return std::optional<LandlockTraceReader>{};
            return failure(Error::posix(saved, "cannot mount the tracing file system"));
        }
        reader.mountPoint_ = root = folder;
    }
    if (!isFolder(root + "/events/landlock")) return std::optional<LandlockTraceReader>{};
    removeAbandonedInstances(root);
    // The pid in the name is what removeAbandonedInstances later reads to tell whether the reader
    // still runs.
    const std::string instance = format("%@/instances/veyla-access-%d", root, static_cast<int>(getpid()));
    // A folder made in the tracing file system's instances is a tracing instance of its own.
    auto instances = OpenFolder::open(root + "/instances");
    if (!instances) return failure(Error::posixAt(static_cast<int>(instances.error().code), "cannot make the tracing instance", instance));
    if (auto made = instances->makeFolder(lastPathComponent(instance), 0700); !made)
        return failure(Error::posixAt(static_cast<int>(made.error().code), "cannot make the tracing instance", instance));
    // Set only once the folder is made, so the destructor never removes one this reader did not
    // make, and before the events go on, so a failure there still removes it.
    reader.instance_ = instance;
    for (const char* event : kEvents) {
        const std::string enable = format("%@/events/landlock/%s/enable", instance, event);
        if (::access(enable.c_str(), F_OK) != 0) continue;  // an event this kernel lacks
        if (auto on = writeFile(enable, "1"); !on) return failure(on.error());
    }
    // Nonblocking, so that a read in next finding nothing after poll returns at once and the
    // timeout holds.
    reader.pipe_ = FileDescriptor(::open((instance + "/trace_pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!reader.pipe_) return failure(Error::posixAt(errno, "cannot open", instance + "/trace_pipe"));
    return std::optional<LandlockTraceReader>(std::move(reader));
}

LandlockTraceReader::LandlockTraceReader(LandlockTraceReader&& other) noexcept
    : mountPoint_(std::move(other.mountPoint_)), instance_(std::move(other.instance_)), pipe_(std::move(other.pipe_)),
      partial_(std::move(other.partial_)) {
    // A moved-from string may hold anything. Cleared, the two paths keep the old reader's
    // destructor from removing the instance and mount the new one now owns.
    other.mountPoint_.clear();
    other.instance_.clear();
}

LandlockTraceReader::~LandlockTraceReader() {
    // The order matters: an instance with its pipe open is busy and cannot be removed, and the
    // mount must stay until the instance's paths are no longer needed.
    pipe_ = FileDescriptor();
    if (!instance_.empty()) {
        writeFile(instance_ + "/events/landlock/enable", "0");
        rmdir(instance_.c_str());
    }
    if (!mountPoint_.empty()) {
        umount2(mountPoint_.c_str(), MNT_DETACH);
        rmdir(mountPoint_.c_str());
    }
}

// Does at most one wait and one read, so more events may be waiting when it returns. An empty
// result is normal, also when only part of a line arrived.
Result<std::vector<TraceLine>> LandlockTraceReader::next(int timeoutMilliseconds) {
    std::vector<TraceLine> lines;
    pollfd ready{pipe_.get(), POLLIN, 0};
    int n = poll(&ready, 1, timeoutMilliseconds);
    if (n < 0 && errno == EINTR) return lines;
    if (n < 0) return failure(Error::posix(errno, "cannot wait for trace events"));
    if (n == 0) return lines;
    char buffer[65536];
    ssize_t got = read(pipe_.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return lines;
    if (got < 0) return failure(Error::posix(errno, "cannot read trace events"));
    // A read may end in the middle of a line. After "A\nB\nC" the lines A and B are handled and
    // "C" stays in partial_, where the next read completes it.
    partial_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
        // Lines that do not parse are skipped without an error, so one odd line does not stop the
        // reading.
        if (auto line = parseTraceLine(std::string_view(partial_).substr(start, end - start))) lines.push_back(std::move(*line));
        start = end + 1;
    }
    partial_.erase(0, start);
    return lines;
}

}  // namespace veyla::access
