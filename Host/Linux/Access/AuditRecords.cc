/*
 * Turns audit text into denials in two stages. parseAuditLine finds the type and leaves the rest
 * to parseAuditText, which reads the stamp and keeps the fields as raw text for auditField to
 * search. DenialAssembler::add then gathers denials by serial, fills in the task from a SYSCALL
 * record and remembers domains, until an end record or a flush makes report hand them to the
 * handler. A denial has to be added before the SYSCALL record of its serial, or its task stays
 * unknown.
 */
#include "AuditRecords.h"

#include <charconv>

namespace veyla::access {

namespace {

// True only when the whole text is a number: "12x" and "" are refused. An empty text leaves value
// as it was, so callers that ignore the result keep their default for an absent field, such as
// port -1.
template <typename Number>
bool number(std::string_view text, Number& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Lower-case digits are refused on purpose: the kernel writes its encoded strings in upper case,
// so a lower-case value is taken as plain text.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte: "2F746D70" gives "/tmp". An odd length or a single wrong digit refuses
// the whole text, so the caller never gets a half-decoded string.
std::optional<std::string> fromHex(std::string_view text) {
    if (text.empty() || text.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// Numeric types by the names the audit daemon gives them.
int typeNamed(std::string_view name) {
    if (name == "LANDLOCK_ACCESS") return kAuditLandlockAccess;
    if (name == "LANDLOCK_DOMAIN") return kAuditLandlockDomain;
    if (name == "SYSCALL") return kAuditSyscall;
    if (name == "EOE") return kAuditEndOfEvent;
    // The number stands between the 8 characters of "UNKNOWN[" and the final bracket:
    // "UNKNOWN[1423]" has 13 characters, so 13 - 9 = 4 are taken from position 8. The result 0
    // means a type of no interest here, which parseAuditLine drops.
    if (name.starts_with("UNKNOWN[") && name.ends_with("]")) {
        int type = 0;
        return number(name.substr(8, name.size() - 9), type) ? type : 0;
    }
    int type = 0;
    return number(name, type) ? type : 0;
}

// Empty parts are left out, so an empty text gives an empty list and "a,,b" gives two parts.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::optional<AuditRecord> parseAuditText(int type, std::string_view text) {
    if (!text.starts_with("audit(")) return std::nullopt;
    auto close = text.find("):");
    if (close == std::string_view::npos) return std::nullopt;
    // The stamp starts after the 6 characters of "audit(". From "audit(12.045:7): x=1" it is
    // "12.045:7", read as 12 seconds, 45 milliseconds and serial 7.
    std::string_view stamp = text.substr(6, close - 6);
    auto dot = stamp.find('.'), colon = stamp.find(':');
    if (dot == std::string_view::npos || colon == std::string_view::npos || colon < dot) return std::nullopt;
    AuditRecord record;
    record.type = type;
    if (!number(stamp.substr(0, dot), record.seconds) || !number(stamp.substr(dot + 1, colon - dot - 1), record.milliseconds) ||
        !number(stamp.substr(colon + 1), record.serial))
        return std::nullopt;
    std::string_view fields = text.substr(close + 2);
    while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
    // The daemon's enriched format adds the interpreted fields after a group separator.
    if (auto separator = fields.find('\x1d'); separator != std::string_view::npos) fields = fields.substr(0, separator);
    while (!fields.empty() && (fields.back() == '\0' || fields.back() == '\n' || fields.back() == ' ')) fields.remove_suffix(1);
    record.fields = std::string(fields);
    return record;
}

std::optional<AuditRecord> parseAuditLine(std::string_view line) {
    // Searched for rather than expected at the start, which skips whatever a log puts in front of
    // the record.
    auto at = line.find("type=");
    if (at == std::string_view::npos) return std::nullopt;
    line.remove_prefix(at + 5);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    int type = typeNamed(line.substr(0, space));
    if (type == 0) return std::nullopt;
    line.remove_prefix(space + 1);
    if (line.starts_with("msg=")) line.remove_prefix(4);
    return parseAuditText(type, line);
}

// Walks the fields pair by pair instead of searching for the name, so that text inside a quoted
// value is never taken for a field: in ocomm="a pid=9" pid=5 the pid is 5. The first field of the
// name wins.
std::optional<std::string> auditField(std::string_view fields, std::string_view name, bool decodeHex) {
    for (std::size_t at = 0; at < fields.size();) {
        auto equals = fields.find('=', at);
        if (equals == std::string_view::npos) return std::nullopt;
        std::string_view key = fields.substr(at, equals - at);
        std::size_t start = equals + 1, end;
        bool quoted = start < fields.size() && fields[start] == '"';
        if (quoted) {
            // A quoted value may hold blanks, so it ends at the next quote, or at the end of the
            // text when the record was cut short.
            end = fields.find('"', start + 1);
            if (end == std::string_view::npos) end = fields.size();
        } else {
            end = fields.find(' ', start);
            if (end == std::string_view::npos) end = fields.size();
        }
        if (key == name) {
            if (quoted) return std::string(fields.substr(start + 1, end - start - 1));
            std::string_view value = fields.substr(start, end - start);
            // Ask for decoding only on fields that hold strings: a bare number such as 1234 is
            // also valid hex and would turn into two bytes. A value that does not decode is
            // returned as it stands.
            if (decodeHex && value != "(null)")
                if (auto decoded = fromHex(value)) return decoded;
            return std::string(value);
        }
        at = (quoted ? end + 1 : end);
        while (at < fields.size() && fields[at] == ' ') ++at;
    }
    return std::nullopt;
}

void DenialAssembler::add(const AuditRecord& record) {
    switch (record.type) {
    case kAuditLandlockAccess: {
        LandlockDenial denial;
        denial.seconds = record.seconds;
        denial.milliseconds = record.milliseconds;
        denial.serial = record.serial;
        // The id is kept as text and never decoded, here and in the allocation record, as the two
        // must compare equal to find the domain.
        denial.domain = auditField(record.fields, "domain").value_or("");
        denial.blockers = split(auditField(record.fields, "blockers").value_or(""), ',');
        denial.path = auditField(record.fields, "path", true).value_or("");
        denial.device = auditField(record.fields, "dev").value_or("");
        denial.inode = auditField(record.fields, "ino").value_or("");
        denial.ioctlCommand = auditField(record.fields, "ioctlcmd").value_or("");
        // The destination of an outgoing access or the source of a bind; the port is read only
        // beside its address and otherwise stays -1.
        for (auto [address, port] : {std::pair{"daddr", "dest"}, {"saddr", "src"}})
            if (auto found = auditField(record.fields, address)) {
                denial.address = *found;
                number(auditField(record.fields, port).value_or(""), denial.port);
            }
        number(auditField(record.fields, "opid").value_or(""), denial.otherPid);
        denial.otherCommand = auditField(record.fields, "ocomm", true).value_or("");
        // An abstract socket's name begins with a NUL byte: shown as the kernel wrote it, in hex.
        if (!denial.blockers.empty() && denial.blockers.front() == "scope.abstract_unix_socket")
            denial.path = auditField(record.fields, "path").value_or("");
        // Creates the event at its first denial; one system call may bring several, and they share
        // the task set later.
        pending_[record.serial].denials.push_back(std::move(denial));
        break;
    }
    case kAuditLandlockDomain: {
        auto id = auditField(record.fields, "domain");
        auto status = auditField(record.fields, "status");
        // Only the first allocation counts, and other states of a domain are ignored. Nothing is
        // ever erased from domains_, so denials that come later still find their creator.
        if (!id || status != "allocated" || domains_.contains(*id)) break;
        LandlockDomain domain;
        domain.id = *id;
        number(auditField(record.fields, "pid").value_or(""), domain.creatorPid);
        number(auditField(record.fields, "uid").value_or(""), domain.creatorUid);
        domain.creatorExe = auditField(record.fields, "exe", true).value_or("");
        domain.firstSeen = record.seconds;
        domains_.emplace(domain.id, std::move(domain));
        break;
    }
    case kAuditSyscall: {
        auto found = pending_.find(record.serial);
        // Most system calls on record have nothing to do with Landlock; keeping them would let
        // pending_ grow without use.
        if (found == pending_.end()) break;  // not an event with a denial
        number(auditField(record.fields, "pid").value_or(""), found->second.pid);
        found->second.comm = auditField(record.fields, "comm", true).value_or("");
        found->second.exe = auditField(record.fields, "exe", true).value_or("");
        break;
    }
    case kAuditEndOfEvent:
        if (auto found = pending_.find(record.serial); found != pending_.end()) {
            report(found->second);
            pending_.erase(found);
        }
        break;
    default: break;
    }
}

// Runs once the event is complete, so a domain record that came after the denial is found as well.
// Without a SYSCALL record the task keeps pid 0 and empty names.
void DenialAssembler::report(Event& event) {
    for (auto& denial : event.denials) {
        denial.taskPid = event.pid;
        denial.taskCommand = event.comm;
        denial.taskExe = event.exe;
        // The domain is null when its allocation was not seen. The handler must not call add or a
        // flush on this assembler, since the callers are still working on pending_.
        handler_(denial, domain(denial.domain));
    }
}

// An event flushed too early loses its task: a SYSCALL record that comes afterwards finds no entry
// and is dropped.
void DenialAssembler::flush() {
    for (auto& [serial, event] : pending_) report(event);
    pending_.clear();
}

// The map is ordered by serial, so taking from the front is enough. With 5, 7 and 9 pending,
// flushBefore(9) reports 5 and 7 and keeps 9, whose records may still be coming.
void DenialAssembler::flushBefore(std::uint64_t serial) {
    while (!pending_.empty() && pending_.begin()->first < serial) {
        report(pending_.begin()->second);
        pending_.erase(pending_.begin());
    }
}

// The pointer stays valid as long as the assembler does, because map entries do not move and none
// are erased.
const LandlockDomain* DenialAssembler::domain(const std::string& id) const {
    auto found = domains_.find(id);
    return found == domains_.end() ? nullptr : &found->second;
}

}  // namespace veyla::access
