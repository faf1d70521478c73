#include "ProcessRegistry.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "Foundation/AccountDatabase.h"
#include "Foundation/AtomicFile.h"
#include "Foundation/FileTree.h"
#include "Foundation/Format.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Foundation/TextFile.h"
#include "Linux/Processes/ProcessTable.h"
#include "PropertyList/PropertyList.h"

namespace veyla::sandbox {

namespace {

constexpr const char* kRegistryRelativePath = "Library/Veyla/Running";

std::string accountHome(uid_t uid) {
    auto entry = accountEntryOfUser(uid);
    return entry && *entry ? (*entry)->home : std::string();
}

// Pid 4321 gives "4321.plist"; pruneEndedProcesses reads the pid back from this form, so the two
// must change together.
std::string recordName(pid_t pid) { return format("%d.plist", static_cast<int>(pid)); }

std::string recordPath(const std::string& home, pid_t pid) { return appendingPathComponent(registryFolder(home), recordName(pid)); }

// A record is a few hundred bytes; anything far larger is no record.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The record of pid in home, read as every stored file is: root reads it in the home of a process's
// owner, so no link from the home down is followed, and only a regular file of bounded size is read,
// opened without blocking (a pipe put in its place cannot hold the reader).
Result<Dictionary> readRecord(const std::string& home, pid_t pid) {
    auto homeFolder = OpenFolder::open(home, true);
    if (!homeFolder) return failure(homeFolder.error());
    auto bytes = homeFolder->readRegularFile(std::string(kRegistryRelativePath) + "/" + recordName(pid), kMaxRecordBytes);
    if (!bytes) return failure(bytes.error());
    auto value = plist::readPropertyList(*bytes);
    if (!value) return failure(value.error());
    if (!value->isDictionary()) return failure(Error::osStatus(-1, recordPath(home, pid) + " is no dictionary"));
    return std::move(value->dictionary());
}

Status ensureFolder(const std::string& path) {
    auto made = makeFoldersAtPath(path, 0755);
    if (!made) return failure(made.error());
    return {};
}

constexpr const char* kConfinementKey = "Confinement";

// Serves both writing and reading, so the words are part of the stored format. The empty word for
// kUnknown is never written: registerProcess leaves the key out instead.
const char* confinementWord(Confinement confinement) {
    switch (confinement) {
    case Confinement::kLandlock: return "landlock";
    case Confinement::kUnconfined: return "unconfined";
    case Confinement::kUnknown: break;
    }
    return "";
}

// The record of pid in home when it is that very process's, else nothing.
std::optional<ProcessRecord> matchingRecord(const std::string& home, pid_t pid, std::uint64_t startTime, const std::string& boot) {
    auto record = readRecord(home, pid);
    if (!record) return std::nullopt;
    const Value* recordedPid = lookup(*record, {"ProcessIdentifier"});
    const Value* recordedStart = lookup(*record, {"StartTime"});
    const Value* recordedBoot = lookup(*record, {"BootIdentifier"});
    const Value* path = lookup(*record, {"ContainerPath"});
    if (!recordedPid || !recordedPid->isInteger() || recordedPid->integer().value != pid) return std::nullopt;
    if (!recordedStart || !recordedStart->isInteger() || recordedStart->integer().asUnsigned() != startTime) return std::nullopt;
    if (!recordedBoot || !recordedBoot->isString() || recordedBoot->string() != boot) return std::nullopt;
    if (!path || !path->isString() || path->string().empty()) return std::nullopt;
    ProcessRecord found{path->string().str()};
    if (const Value* bundle = lookup(*record, {"BundlePath"}); bundle && bundle->isString()) found.bundlePath = bundle->string().str();
    const Value* device = lookup(*record, {"ExecutableDevice"});
    const Value* inode = lookup(*record, {"ExecutableInode"});
    if (device && inode && device->isInteger() && inode->isInteger())
        found.executable = FileIdentity{device->integer().asUnsigned(), inode->integer().asUnsigned()};
    if (const Value* confinement = lookup(*record, {kConfinementKey}); confinement && confinement->isString()) {
        for (auto kind : {Confinement::kLandlock, Confinement::kUnconfined})
            if (confinement->string() == confinementWord(kind)) found.confinement = kind;
    }
    return found;
}

// Drops the records whose process has ended or whose pid now belongs to another process.
void pruneEndedProcesses(const std::string& home, const std::string& boot) {
    std::string folder = registryFolder(home);
    auto listing = listFolder(folder);
    if (!listing) return;
    for (const auto& entry : *listing) {
        const std::string& name = entry.name;
        if (!name.ends_with(".plist")) continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str(), &end, 10);
        // The number must run right up to the suffix: "4321.plist" is looked at, while "12x.plist"
        // is no record name and is left alone.
        if (pid <= 0 || std::string_view(end) != ".plist") continue;
        auto start = processStartOf(static_cast<pid_t>(pid));
        if (start && matchingRecord(home, static_cast<pid_t>(pid), start->startTime, boot)) continue;
        // Only ESRCH shows that the process is gone. After another error, such as a stat line that
        // cannot be parsed, the record may still be valid and is kept.
        if (!start && start.error().code != ESRCH) continue;
        // The result is not checked: a file that stays behind is turned down by matchingRecord
        // anyway.
        unlink(appendingPathComponent(folder, name).c_str());
    }
}


// The record of the nearest ancestor of pid that the launcher started from the very copy in memory
// pid executes: a process forked from a launched program keeps executing that copy, whose inode
// lives while any process runs it. Nothing when pid executes anything else.
std::optional<ProcessRecord> recordOfLaunchedAncestor(const std::string& home, pid_t pid, const std::string& boot) {
    struct stat running {};
    if (stat(format("/proc/%d/exe", static_cast<int>(pid)).c_str(), &running) != 0) return std::nullopt;
    const FileIdentity executable{static_cast<std::uint64_t>(running.st_dev), static_cast<std::uint64_t>(running.st_ino)};
    pid_t ancestor = pid;
    for (int depth = 0; depth < 64; ++depth) {
        ancestor = processes::parentOf(ancestor);
        if (ancestor <= 1) return std::nullopt;
        auto start = processStartOf(ancestor);
        if (!start) return std::nullopt;
        auto record = matchingRecord(home, ancestor, start->startTime, boot);
        if (record && record->executable == executable) return record;
    }
    return std::nullopt;
}

}  // namespace

Result<ProcessStart> processStartOf(pid_t pid) {
    if (pid <= 0) return failure(Error::posix(ESRCH, format("no process %d", static_cast<int>(pid))));
    std::string statPath = format("/proc/%d/stat", static_cast<int>(pid));
    auto text = readTextFile(statPath, 4096);
    auto lines = text ? textLines(*text) : std::vector<std::string_view>{};
    if (lines.empty()) return failure(Error::posix(ESRCH, format("no process %d", static_cast<int>(pid))));
    std::string_view line = lines.front();
    // The command name (field 2) may hold blanks and parentheses: the fields after it follow the last ')'.
    auto close = line.rfind(')');
    if (close == std::string_view::npos) return failure(Error::posix(EIO, "cannot read " + statPath, statPath));
    // Fields 3 to 21 come before the start time, field 22.
    auto fields = textWords(line.substr(close + 1));
    // The word at index 0 is field 3, so field 22 is at index 19 and at least 20 words are needed.
    // For "42 (a) b) S 1 ..." the search from the right finds the second parenthesis, and index 0
    // is "S".
    std::uint64_t startTime = 0;
    if (fields.size() < 20 ||
        std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), startTime).ec != std::errc{})
        return failure(Error::posix(EIO, "cannot read " + statPath, statPath));
    // The process may end after its stat line was read; its folder is then gone and the answer is
    // ESRCH.
    struct stat st {};
    if (stat(format("/proc/%d", static_cast<int>(pid)).c_str(), &st) != 0)
        return failure(Error::posix(ESRCH, format("no process %d", static_cast<int>(pid))));
    return ProcessStart{startTime, st.st_uid};
}

// Start times count from boot, so pid and start time could both recur after a restart; this
// identifier tells the two boots apart. The line is a view into text and is copied before text
// goes away.
std::string bootIdentifier() {
    auto text = readTextFile("/proc/sys/kernel/random/boot_id", 256);
    auto lines = text ? textLines(*text) : std::vector<std::string_view>{};
    return lines.empty() ? std::string() : std::string(lines.front());
}

std::string registryFolder(const std::string& home) { return appendingPathComponent(home, kRegistryRelativePath); }

Status registerProcess(const std::string& home, pid_t pid, const std::string& containerPath, Confinement confinement,
                       const std::string& bundlePath, std::optional<FileIdentity> executable) {
    auto start = processStartOf(pid);
    if (!start) return failure(start.error());
    std::string folder = registryFolder(home);
    if (auto made = ensureFolder(folder); !made) return made;
    std::string boot = bootIdentifier();
    pruneEndedProcesses(home, boot);
    Dictionary record;
    record["ProcessIdentifier"] = Value(static_cast<long long>(pid));
    record["StartTime"] = Value(static_cast<unsigned long long>(start->startTime));
    record["BootIdentifier"] = Value(boot);
    record["ContainerPath"] = Value(containerPath);
    if (confinement != Confinement::kUnknown) record[kConfinementKey] = Value(confinementWord(confinement));
    if (!bundlePath.empty()) record["BundlePath"] = Value(bundlePath);
    if (executable) {
        record["ExecutableDevice"] = Value(static_cast<unsigned long long>(executable->device));
        record["ExecutableInode"] = Value(static_cast<unsigned long long>(executable->inode));
    }
    auto xml = plist::writeXMLPropertyList(Value(std::move(record)));
    if (!xml) return failure(std::move(xml.error()));
    // Renamed into place, so a reader sees it whole, but not flushed: the record describes a process
    // that a restart ends, and a record a crash leaves torn or missing reads as no record (the boot
    // identifier and the start time already make a stale one match nothing).
    return writeFileAtomically(recordPath(home, pid), *xml, 0644, false);
}

Result<ProcessRecord> registeredProcess(pid_t pid) {
    auto start = processStartOf(pid);
    if (!start) return failure(start.error());
    std::string boot = bootIdentifier();
    std::vector<std::string> homes{homeDirectory()};
    if (std::string owners = accountHome(start->owner); !owners.empty() && owners != homes.front()) homes.push_back(owners);
    for (const auto& home : homes) {
        auto record = matchingRecord(home, pid, start->startTime, boot);
        if (!record) record = recordOfLaunchedAncestor(home, pid, boot);
        if (!record) continue;
        // The answer holds only if the process is still the one the record was matched against.
        auto again = processStartOf(pid);
        if (!again || again->startTime != start->startTime)
            return failure(Error::posix(ESRCH, format("process %d has ended", static_cast<int>(pid))));
        return *record;
    }
    return failure(Error::posix(ENOTSUP, format("process %d is not running with Veyla", static_cast<int>(pid))));
}

Result<std::string> registeredContainerPath(pid_t pid) {
    auto record = registeredProcess(pid);
    if (!record) return failure(record.error());
    return record->containerPath;
}

}  // namespace veyla::sandbox
