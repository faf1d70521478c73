#include "Linux/CodeSigning/VerifiedRecord.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <vector>

#include "Foundation/AccountDatabase.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/CodeSigning/Sha256.h"

namespace veyla::codesigning {

namespace {

constexpr std::string_view kMagic = "veyla-verified-2\n";
constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kEntryBytes = 8 * 4 + 4 * 3 + kDigestBytes;  // without the name

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A cursor over the stored form; every read fails the whole parse by returning false.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool literal(std::string_view expected) {
        if (!text_.substr(at_).starts_with(expected)) return false;
        at_ += expected.size();
        return true;
    }
    template <typename T>
    bool number(T& value) {
        const char* first = text_.data() + at_;
        auto [end, error] = std::from_chars(first, text_.data() + text_.size(), value);
        if (error != std::errc() || end == first) return false;
        at_ += static_cast<std::size_t>(end - first);
        return true;
    }
    bool counted(std::string_view& value) {
        std::size_t length = 0;
        if (!number(length) || !literal(":") || length > text_.size() - at_) return false;
        value = text_.substr(at_, length);
        at_ += length;
        return true;
    }
    // size bytes copied into value, as this machine lays them out (a record never leaves it).
    bool raw(void* value, std::size_t size) {
        if (text_.size() - at_ < size) return false;
        std::memcpy(value, text_.data() + at_, size);
        at_ += size;
        return true;
    }
    bool view(std::size_t size, std::string_view& value) {
        if (text_.size() - at_ < size) return false;
        value = text_.substr(at_, size);
        at_ += size;
        return true;
    }
    std::size_t at() const { return at_; }
    bool atEnd() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

void appendCounted(std::string& out, std::string_view bytes) {
    out += std::to_string(bytes.size());
    out.push_back(':');
    out.append(bytes);
}

// The store folder of place, when it may be trusted: a folder owned by place.owner that nobody
// else may write into, reached from the home without following links.
std::optional<OpenFolder> openStore(const OpenFolder& home, const RecordPlace& place, bool make) {
    auto folder = make ? home.makeFolders(kRecordFolder, 0700, std::nullopt) : home.openFolder(kRecordFolder, true);
    if (!folder) return std::nullopt;
    auto st = folder->status();
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != place.owner || (st->st_mode & (S_IWGRP | S_IWOTH))) return std::nullopt;
    return std::move(*folder);
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

FileIdentity identityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

VerifiedRecord::VerifiedRecord(std::string bundlePath, const struct stat& bundle)
    : bundlePath_(std::move(bundlePath)), device_(bundle.st_dev), inode_(bundle.st_ino) {}

bool VerifiedRecord::describes(const std::string& bundlePath, const struct stat& bundle) const {
    return bundlePath == bundlePath_ && bundle.st_dev == device_ && bundle.st_ino == inode_;
}

std::string_view VerifiedRecord::keep(std::string_view text) { return texts_.emplace_back(text); }

bool VerifiedRecord::operator==(const VerifiedRecord& other) const {
    if (bundlePath_ != other.bundlePath_ || device_ != other.device_ || inode_ != other.inode_ || entries_.size() != other.entries_.size())
        return false;
    for (const auto& [relative, entry] : entries_) {
        auto found = other.entries_.find(relative);
        if (found == other.entries_.end() || !(found->second.identity == entry.identity) || found->second.digest != entry.digest)
            return false;
    }
    return true;
}

void VerifiedRecord::beginWalk() {
    for (auto& [relative, entry] : entries_) entry.met = false;
    changed_ = false;
}

std::optional<std::string> VerifiedRecord::digestFor(std::string_view relative, const struct stat& st) {
    auto found = entries_.find(relative);
    if (found == entries_.end() || !S_ISREG(st.st_mode) || !(found->second.identity == identityOf(st))) return std::nullopt;
    found->second.met = true;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(kDigestLength, '0');
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        auto byte = static_cast<unsigned char>(found->second.digest[i]);
        hex[2 * i] = kDigits[byte >> 4];
        hex[2 * i + 1] = kDigits[byte & 0xF];
    }
    return hex;
}

bool VerifiedRecord::remember(std::string_view relative, const struct stat& st, std::string_view digest) {
    if (digest.size() != kDigestLength) return false;
    std::string bytes(kDigestBytes, '\0');
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        auto nibble = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
        char high = digest[2 * i], low = digest[2 * i + 1];
        if (!std::isxdigit(static_cast<unsigned char>(high)) || !std::isxdigit(static_cast<unsigned char>(low)) || std::isupper(high) ||
            std::isupper(low))
            return false;
        bytes[i] = static_cast<char>(nibble(high) << 4 | nibble(low));
    }
    auto found = entries_.find(relative);
    // A file read again and found as recorded (the one a process executes is read at every check)
    // changes nothing: the record is not written again for it.
    if (found != entries_.end() && found->second.identity == identityOf(st) && found->second.digest == bytes) {
        found->second.met = true;
        return true;
    }
    if (found == entries_.end()) found = entries_.emplace(keep(relative), Entry{}).first;
    found->second = Entry{identityOf(st), keep(bytes), true};
    changed_ = true;
    return true;
}

bool VerifiedRecord::endWalk() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.met) {
            ++it;
        } else {
            it = entries_.erase(it);
            changed_ = true;
        }
    }
    return changed_;
}

std::string VerifiedRecord::serialise() const {
    std::string out(kMagic);
    out.reserve(entries_.size() * 170 + 256);
    out += "bundle ";
    appendCounted(out, bundlePath_);
    out += "\nfolder " + std::to_string(device_) + " " + std::to_string(inode_) + "\nfiles " + std::to_string(entries_.size()) + "\n";
    // Each entry: inode, size, the two times, the digest's 32 bytes, the name's length and the name.
    auto put = [&out](const auto& value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
    for (const auto& [relative, entry] : entries_) {
        const FileIdentity& id = entry.identity;
        put(static_cast<std::uint64_t>(id.inode));
        put(static_cast<std::int64_t>(id.size));
        put(static_cast<std::int64_t>(id.modified.tv_sec));
        put(static_cast<std::uint32_t>(id.modified.tv_nsec));
        put(static_cast<std::int64_t>(id.changed.tv_sec));
        put(static_cast<std::uint32_t>(id.changed.tv_nsec));
        out.append(entry.digest);
        put(static_cast<std::uint32_t>(relative.size()));
        out.append(relative);
    }
    out += "end " + sha256Hex(out) + "\n";
    return out;
}

std::optional<VerifiedRecord> VerifiedRecord::parse(std::string stored, const std::string& bundlePath, const struct stat& bundle) {
    // The digest line first: nothing of a torn or altered record is looked at.
    constexpr std::size_t kEndLength = 4 + kDigestLength + 1;
    std::string_view bytes = stored;
    if (bytes.size() < kMagic.size() + kEndLength || bytes.back() != '\n') return std::nullopt;
    std::string_view body = bytes.substr(0, bytes.size() - kEndLength);
    std::string_view end = bytes.substr(body.size());
    if (!end.starts_with("end ") || end.substr(4, kDigestLength) != sha256Hex(body)) return std::nullopt;

    VerifiedRecord record(bundlePath, bundle);
    body = record.texts_.emplace_back(std::move(stored));
    body = body.substr(0, body.size() - kEndLength);
    Reader in(body);
    std::string_view path;
    unsigned long long device = 0, inode = 0;
    std::size_t count = 0;
    if (!in.literal(kMagic) || !in.literal("bundle ") || !in.counted(path) || !in.literal("\nfolder ") || !in.number(device) ||
        !in.literal(" ") || !in.number(inode) || !in.literal("\nfiles ") || !in.number(count) || !in.literal("\n"))
        return std::nullopt;
    if (path != bundlePath || device != bundle.st_dev || inode != bundle.st_ino) return std::nullopt;
    if (count > body.size() / kEntryBytes) return std::nullopt;
    record.entries_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t fileInode = 0;
        std::int64_t size = 0, modified = 0, changed = 0;
        std::uint32_t modifiedNanoseconds = 0, changedNanoseconds = 0, length = 0;
        Entry entry;
        std::string_view relative;
        if (!in.raw(&fileInode, sizeof fileInode) || !in.raw(&size, sizeof size) || !in.raw(&modified, sizeof modified) ||
            !in.raw(&modifiedNanoseconds, sizeof modifiedNanoseconds) || !in.raw(&changed, sizeof changed) ||
            !in.raw(&changedNanoseconds, sizeof changedNanoseconds) || !in.view(kDigestBytes, entry.digest) ||
            !in.raw(&length, sizeof length) || !in.view(length, relative) || size < 0 || modifiedNanoseconds > 999999999 ||
            changedNanoseconds > 999999999)
            return std::nullopt;
        // Every entry lies on the bundle's device: no other file is recorded.
        entry.identity = {bundle.st_dev, static_cast<ino_t>(fileInode), static_cast<off_t>(size),
                          {static_cast<time_t>(modified), static_cast<long>(modifiedNanoseconds)},
                          {static_cast<time_t>(changed), static_cast<long>(changedNanoseconds)}};
        if (!record.entries_.emplace(relative, entry).second) return std::nullopt;
    }
    if (!in.atEnd()) return std::nullopt;
    return record;
}

std::optional<RecordPlace> recordPlaceFor(const struct stat& bundle) {
    const uid_t me = geteuid();
    if (bundle.st_uid == me) return RecordPlace{homeDirectory(), me, true};
    if (bundle.st_uid != 0) return std::nullopt;
    // Root's records are root's alone: read where root keeps them, never written by anyone else.
    auto root = accountEntryOfUser(0);
    if (!root || !*root || (*root)->home.empty()) return std::nullopt;
    return RecordPlace{(*root)->home, 0, false};
}

std::string recordNameFor(const std::string& bundlePath) { return sha256Hex(bundlePath) + ".record"; }

std::optional<VerifiedRecord> loadRecord(const RecordPlace& place, const std::string& bundlePath, const struct stat& bundle) {
    auto home = OpenFolder::open(place.home, true);
    if (!home) return std::nullopt;
    auto store = openStore(*home, place, false);
    if (!store) return std::nullopt;
    // Non-blocking and type-checked on the descriptor: a FIFO or a device in the record's place is
    // refused without waiting on it, a link is not followed.
    auto file = store->openRegularFile(recordNameFor(bundlePath));
    if (!file) return std::nullopt;
    struct stat st {};
    if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != place.owner || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
        st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kRecordReadLimit)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = read(file->get(), bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        have += static_cast<std::size_t>(n);
    }
    char more;
    if (read(file->get(), &more, 1) != 0) return std::nullopt;  // it grew while read: written meanwhile
    return VerifiedRecord::parse(std::move(bytes), bundlePath, bundle);
}

bool saveRecord(const RecordPlace& place, const VerifiedRecord& record) {
    if (!place.writable || place.owner != geteuid()) return false;
    auto home = OpenFolder::open(place.home, true);
    if (!home) return false;
    // Never into another user's home (root with HOME pointing at one): what is made there would
    // be root's, and the records there are not root's to count.
    if (auto st = home->status(); !st || st->st_uid != place.owner) return false;
    auto store = openStore(*home, place, true);
    if (!store) return false;
    const std::string name = recordNameFor(record.bundlePath());
    const std::string temporary = name + ".new-" + std::to_string(getpid());
    unlinkat(store->fd(), temporary.c_str(), 0);  // left by a run that ended midway
    auto file = store->createFile(temporary, 0600, std::nullopt);
    if (!file) return false;
    const std::string bytes = record.serialise();
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(file->get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // Not flushed: a record lost in a crash costs one full check, and a torn one fails its digest.
    bool ok = written == bytes.size() && file->close() == 0 && renameat(store->fd(), temporary.c_str(), store->fd(), name.c_str()) == 0;
    if (!ok) unlinkat(store->fd(), temporary.c_str(), 0);
    return ok;
}

bool fileSystemKeepsChangeTimes(int folderFd) {
    struct statfs fs {};
    if (fstatfs(folderFd, &fs) != 0) return false;
    // ext2/3/4, XFS, Btrfs, and overlays of them (a write goes to the upper file, whose times it
    // reports). Not tmpfs, where a write through a shared mapping changes no time at all, nor
    // network and user-space file systems, whose times come from elsewhere.
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x794C7630UL:  // overlay
        return true;
    default:
        return false;
    }
}

bool identityIsSettled(const struct stat& st, const timespec& start) {
    // Whole seconds: on a file system that keeps seconds only, a change in the same second as the
    // recorded one would keep its time; two seconds apart, any later change has a later second.
    return st.st_ctim.tv_sec + 2 <= start.tv_sec;
}

}  // namespace veyla::codesigning

namespace veyla::codesigning {

void SealRecords::begin(const std::string& bundlePath, const OpenFolder* held) {
    read_ = fromRecord_ = 0;
    place_.reset();
    settles_ = false;
    walking_ = false;
    if (clock_)
        start_ = clock_();
    else
        clock_gettime(CLOCK_REALTIME_COARSE, &start_);
    std::optional<OpenFolder> opened;
    if (!held)
        if (auto folder = OpenFolder::open(bundlePath, true)) opened.emplace(std::move(*folder));
    const OpenFolder* folder = held ? held : opened ? &*opened : nullptr;
    auto st = folder ? folder->status() : Result<struct stat>(failure(Error::posix(EIO)));
    if (!st) {
        record_.reset();
        return;
    }
    settles_ = fileSystemKeepsChangeTimes(folder->fd());
    device_ = st->st_dev;
    place_ = recordPlaceFor(*st);
    if (!record_ || !record_->describes(bundlePath, *st)) {
        record_.reset();
        if (place_) record_ = loadRecord(*place_, bundlePath, *st);
        if (!record_) record_.emplace(bundlePath, *st);
    }
    record_->beginWalk();
    walking_ = true;
}

Result<std::string> SealRecords::digest(int folderFd, const std::string& name, const std::string& relative, const struct stat& st) {
    if (walking_ && relative != alwaysRead_)
        if (auto recorded = record_->digestFor(relative, st)) {
            ++fromRecord_;
            return std::move(*recorded);
        }
    struct stat opened {};
    auto file = openSealedFile(folderFd, name, relative, opened);
    if (!file) return failure(file.error());
    bool record = walking_ && settles_ && opened.st_dev == device_ && identityIsSettled(opened, start_);
    if (record) {
        // Dirty pages written back and so write-protected again: a later write through a shared
        // mapping that already exists must fault, and the fault changes the file's times.
        record = sync_file_range(file->get(), 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0 &&
                 fstat(file->get(), &opened) == 0 && S_ISREG(opened.st_mode) && identityIsSettled(opened, start_);
    }
    auto hash = sha256HexOfDescriptor(file->get(), relative);
    if (!hash) return failure(hash.error());
    ++read_;
    if (record) record_->remember(relative, opened, *hash);
    return hash;
}

void SealRecords::finish() {
    if (!walking_) return;
    walking_ = false;
    if (record_->endWalk() && record_->size() > 0 && place_ && place_->writable) saveRecord(*place_, *record_);
}

// What was remembered is still true of those files; only the entries the walk did not reach stay
// unconfirmed, and are kept.
void SealRecords::abandon() { walking_ = false; }

}  // namespace veyla::codesigning
