// The record of what a check of a bundle's seal found: for each regular file, its identity as the
// kernel reports it and the digest its bytes had. A later check takes the digest of a file whose
// identity is unchanged from the record instead of reading the file again, so a start costs the
// walk plus what changed. docs/host.md ("The record of verified files") says why this holds.
//
// A record counts only where nobody but its writer can have put it: HOME/Library/Veyla/Verified of
// the user whose bundle it is (a folder no sandbox rule may reach), the folder and the file owned by
// that user and writable by nobody else, a regular file reached without following links. Anything
// that does not check makes the record count for nothing: the check is then made in full. Reading
// or writing a record never fails a check.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Foundation/Error.h"
#include "Foundation/OpenFolder.h"

namespace veyla::codesigning {

inline constexpr const char* kRecordFolder = "Library/Veyla/Verified";
// Far above the record of any real bundle (a million files take some 150 MB).
inline constexpr std::size_t kRecordReadLimit = std::size_t{256} << 20;

// What the kernel changes whenever a file's bytes (or its name's target) change: the change time
// among them, which no process but root can set.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity& other) const;
};
FileIdentity identityOf(const struct stat& st);

class VerifiedRecord {
public:
    // The (empty) record of the bundle at bundlePath, the folder st describes.
    VerifiedRecord(std::string bundlePath, const struct stat& bundle);

    const std::string& bundlePath() const { return bundlePath_; }
    bool describes(const std::string& bundlePath, const struct stat& bundle) const;
    std::size_t size() const { return entries_.size(); }
    // The same bundle and the same entries (names, identities, digests).
    bool operator==(const VerifiedRecord& other) const;

    // A walk over the bundle: each file it meets is looked up (and so kept) or remembered anew;
    // endWalk drops the entries of files it did not meet and tells whether the record changed.
    void beginWalk();
    // The recorded digest of relative (hex), when the file still has the identity recorded with it.
    std::optional<std::string> digestFor(std::string_view relative, const struct stat& st);
    // Records relative's digest (hex SHA-256) with its identity (found on the open file the digest
    // was taken from); false, recording nothing, for a digest of another form.
    bool remember(std::string_view relative, const struct stat& st, std::string_view digest);
    bool endWalk();

    // The stored form: a header of text lines, the entries in this machine's binary layout, and a
    // last line holding the SHA-256 of everything before it.
    std::string serialise() const;
    // The record a stored form holds, when it parses, its digest matches and it names this bundle.
    static std::optional<VerifiedRecord> parse(std::string bytes, const std::string& bundlePath, const struct stat& bundle);

private:
    struct Entry {
        FileIdentity identity;
        std::string_view digest;  // the 32 bytes
        bool met = false;
    };
    std::string_view keep(std::string_view text);

    std::string bundlePath_;
    dev_t device_;
    ino_t inode_;
    // Names and digests are views into the stored form and the texts remembered since, which the
    // deque never moves.
    std::deque<std::string> texts_;
    std::unordered_map<std::string_view, Entry> entries_;
    bool changed_ = false;
};

// Where the record of a bundle is kept and whose it must be.
struct RecordPlace {
    std::string home;  // the store is home/Library/Veyla/Verified
    uid_t owner = 0;   // who must own the store and the record
    bool writable = false;
};

// The user's own store for the user's own bundles (HOME, as every part of the host takes it); for a
// bundle of root's, root's store read-only; nothing for a bundle of another user.
std::optional<RecordPlace> recordPlaceFor(const struct stat& bundle);
// The file name of a bundle's record in the store.
std::string recordNameFor(const std::string& bundlePath);

// The record stored for the bundle, or nothing (no record, or one that does not count).
std::optional<VerifiedRecord> loadRecord(const RecordPlace& place, const std::string& bundlePath, const struct stat& bundle);
// Writes the record atomically into the store, making the folders; false when it cannot.
bool saveRecord(const RecordPlace& place, const VerifiedRecord& record);

// A file may be taken from the record only when its identity tells every later change apart: it
// lies on the bundle's file system, which must be one that keeps the change time for every way of
// writing (shared mappings included), and its change time is at least a second older than the
// start of the check (start, CLOCK_REALTIME_COARSE), so that neither a coarse clock tick nor a write
// still under way can leave a change with the same time.
bool fileSystemKeepsChangeTimes(int folderFd);
bool identityIsSettled(const struct stat& st, const timespec& start);

// What the checks of one bundle's seal by one caller share (a code identity keeps one, so that the
// launcher's check and the runtime's check of the same identity read the bundle once): the record
// the last check made, and how the last check came by its digests.
class SealRecords {
public:
    // clock gives the time a check begins (unset: CLOCK_REALTIME_COARSE), which decides whether a
    // file has settled long enough to be recorded.
    explicit SealRecords(std::function<timespec()> clock = {}) : clock_(std::move(clock)) {}

    // Begins a check of the bundle at bundlePath (held open as folder, when given): the record of
    // the last check made through this object when it still describes the bundle, else the stored one.
    void begin(const std::string& bundlePath, const OpenFolder* folder = nullptr);
    // The digest of a regular file the seal's walk meets (a FileDigester, see BundleSignature.h).
    Result<std::string> digest(int folderFd, const std::string& name, const std::string& relative, const struct stat& st);
    // Ends the check: the files it met make the record kept here and, when it changed, stored.
    void finish();
    // Ends a check whose walk did not finish: the record stays as it was.
    void abandon();
    // The file at relative is read at every check, whatever the record says: the file a running
    // process executes, whose bytes must be verified as they are now.
    void alwaysRead(std::string relative) { alwaysRead_ = std::move(relative); }

    std::size_t filesRead() const { return read_; }
    std::size_t filesFromRecord() const { return fromRecord_; }

private:
    std::function<timespec()> clock_;
    std::string alwaysRead_;
    std::optional<VerifiedRecord> record_;
    std::optional<RecordPlace> place_;
    timespec start_{};
    dev_t device_ = 0;
    bool settles_ = false;  // the bundle's file system keeps change times
    bool walking_ = false;
    std::size_t read_ = 0, fromRecord_ = 0;
};

}  // namespace veyla::codesigning
