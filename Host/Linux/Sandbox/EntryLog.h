// The runtime's log of its entries: one line a confined process, kept in the user's Veyla folder so
// that a denial recorded by the kernel can be tied to its application after the process (and its
// record in Running/) has gone. Audit records carry a pid but no start time; an entry's pid, boot
// and time of entry say which application a pid was at a given moment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Error.h"

namespace veyla::sandbox {

struct EntryRecord {
    pid_t pid = 0;
    std::uint64_t startTime = 0;  // clock ticks after boot, as in the process record
    std::string bootIdentifier;
    std::int64_t entered = 0;     // seconds since 1970 when the runtime confined it
    std::string identifier;       // the bundle (signing) identifier
    std::string containerPath;
    bool operator==(const EntryRecord&) const = default;
};

// "HOME/Library/Veyla/Entries.log", and the older half it is rotated into.
inline constexpr const char* kEntryLogRelativePath = "Library/Veyla/Entries.log";
inline constexpr const char* kOldEntryLogRelativePath = "Library/Veyla/Entries.log.old";
// The log is rotated once it holds this many bytes, so both halves stay under twice that.
inline constexpr std::size_t kEntryLogRotationBytes = 256 * 1024;

// The variable that turns denial logging off for a process ("0"): neither the kernel's logging after
// exec nor the entry log. For measuring what logging costs; whoever sets a process's environment
// runs its code before the runtime anyway.
inline constexpr const char* kDenialLogVariable = "VEYLA_DENIAL_LOG";
bool denialLoggingEnabled();

// One line of the log ("1" TAB pid TAB start TAB boot TAB entered TAB identifier TAB container;
// escaped as event lines are: Foundation/LineEscape.h), and back; nothing for a line that is not one.
std::string entryLine(const EntryRecord& entry);
std::optional<EntryRecord> parseEntryLine(std::string_view line);

// Appends entry to the log in home (HOME/Library/Veyla must exist) with one write to a file opened
// O_APPEND | O_NOFOLLOW, so concurrent entries never tear each other's lines; rotates first when the
// log has reached kEntryLogRotationBytes.
Status appendEntry(const std::string& home, const EntryRecord& entry);

// Every entry of both halves in home, oldest first; read as every stored file is (no link followed
// from home down, regular files only, bounded). Missing files are no entries; lines that do not
// parse are passed over.
Result<std::vector<EntryRecord>> readEntries(const std::string& home);

}  // namespace veyla::sandbox
