/*
 * Keeps a plain-text log of confined processes in two files, a current one and an older one.
 * appendEntry moves a full current file aside, then adds the line that entryLine builds;
 * readEntries reads the older file before the current one and passes each finished line to
 * parseEntryLine. No lock is taken: concurrent writers rely on one append per entry, and a reader
 * stops at a last line that has no newline yet.
 */
#include "EntryLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Format.h"
#include "Foundation/LineEscape.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"

namespace veyla::sandbox {

namespace {

// Accepts text only when the whole of it is a number. For "12x" from_chars reports no error but
// stops at the x, so the end pointer is compared too; overflow is caught by the error code.
template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{} &&
           std::from_chars(text.data(), text.data() + text.size(), value).ptr == text.data() + text.size();
}

// Entries of one half; a missing file is none.
Status readHalf(const OpenFolder& home, const char* relative, std::vector<EntryRecord>& entries) {
    // appendEntry checks the size before it writes, so a half can pass 256 KiB by its last line;
    // the bound of 512 KiB leaves room for that.
    auto text = home.readRegularFile(relative, 2 * kEntryLogRotationBytes);
    if (!text) return text.error().domain == QuPOSIXErrorDomain && text.error().code == ENOENT ? Status{} : failure(text.error());
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a line still being written
        if (auto entry = parseEntryLine(rest.substr(0, end))) entries.push_back(std::move(*entry));
        rest.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace

bool denialLoggingEnabled() {
    const char* value = std::getenv(kDenialLogVariable);
    // Only the exact value "0" turns logging off; an empty value leaves it on.
    return !value || std::string_view(value) != "0";
}

std::string entryLine(const EntryRecord& entry) {
    std::string line = format("1\t%d\t%llu\t", static_cast<int>(entry.pid), static_cast<unsigned long long>(entry.startTime));
    line += escapeLineText(entry.bootIdentifier);
    line += format("\t%lld\t", static_cast<long long>(entry.entered));
    line += escapeLineText(entry.identifier);
    line += '\t';
    line += escapeLineText(entry.containerPath);
    line += '\n';
    return line;
}

// Splits at raw tabs before unescaping, so the text fields must contain none. A trailing tab makes
// an eighth, empty field and the line is refused. An empty boot identifier is accepted, an empty
// identifier or container path is not.
std::optional<EntryRecord> parseEntryLine(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (fields.size() != 7 || fields[0] != "1") return std::nullopt;
    EntryRecord entry;
    int pid = 0;
    if (!parseNumber(fields[1], pid) || pid <= 0 || !parseNumber(fields[2], entry.startTime) || !parseNumber(fields[4], entry.entered))
        return std::nullopt;
    entry.pid = pid;
    auto boot = unescapeLineText(fields[3]), identifier = unescapeLineText(fields[5]), container = unescapeLineText(fields[6]);
    if (!boot || !identifier || !container || identifier->empty() || container->empty()) return std::nullopt;
    entry.bootIdentifier = std::move(*boot);
    entry.identifier = std::move(*identifier);
    entry.containerPath = std::move(*container);
    return entry;
}

Status appendEntry(const std::string& home, const EntryRecord& entry) {
    const std::string path = appendingPathComponent(home, kEntryLogRelativePath);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= kEntryLogRotationBytes) {
        // Two entries that rotate at once both rename: the second moves a nearly empty log, which
        // loses at most the line the first wrote in between.
        const std::string old = appendingPathComponent(home, kOldEntryLogRelativePath);
        // ENOENT means another process has moved the log since the lstat, so the rotation is
        // already done.
        if (rename(path.c_str(), old.c_str()) != 0 && errno != ENOENT) return failure(Error::posixAt(errno, "cannot rotate", path));
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO lies at this path.
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return failure(Error::posixAt(errno, "cannot open", path));
    // Checked again on the descriptor, because the path may name something else than it did at the
    // lstat.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return failure(Error::posix(EINVAL, path + " is not a regular file", path));
    const std::string line = entryLine(entry);
    ssize_t written = write(fd.get(), line.data(), line.size());
    if (written < 0) return failure(Error::posixAt(errno, "cannot write", path));
    // The rest is not written in a second call, since another process's line could come in
    // between.
    if (static_cast<std::size_t>(written) != line.size()) return failure(Error::posix(EIO, "cannot write " + path + ": short write", path));
    return {};
}

Result<std::vector<EntryRecord>> readEntries(const std::string& home) {
    std::vector<EntryRecord> entries;
    auto folder = OpenFolder::open(home, true);
    // A home that cannot be opened is an error, unlike a missing log.
    if (!folder) return failure(folder.error());
    if (auto old = readHalf(*folder, kOldEntryLogRelativePath, entries); !old) return failure(old.error());
    if (auto current = readHalf(*folder, kEntryLogRelativePath, entries); !current) return failure(current.error());
    return entries;
}

}  // namespace veyla::sandbox
