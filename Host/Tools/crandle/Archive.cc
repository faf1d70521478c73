#include "Archive.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "Foundation/FileDescriptor.h"
#include "Foundation/FileIO.h"
#include "Foundation/FileTree.h"
#include "Foundation/Paths.h"

namespace crandle {

using veyla::Error;
using veyla::failure;
using veyla::Status;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
// The walk, and the reading of the files afterwards, each keep one descriptor per level: deeper
// trees are refused with a clear error rather than left to exhaust the descriptors.
constexpr std::size_t kMaxDepth = 512;
// The zip format's extended timestamp field: the modification time in UTC seconds, which extractors
// restore in place of the DOS time (local time, even seconds, 1980 at the earliest).
constexpr zip_uint16_t kExtendedTimestampField = 0x5455;

const char kHelpText[] =
    "usage: crandle -c -k -X SRC DST\n"
    "       crandle --help\n"
    "\n"
    "Writes a zip archive of the folder SRC at DST, with the folder itself (named by its own name) as\n"
    "the top entry. Links inside are stored as links, never followed; SRC itself must not be a link.\n"
    "Each entry keeps its mode and modification time; extended attributes are not stored. DST is\n"
    "written whole (mode 0600) or left as it was.\n"
    "\n"
    "  -c  create an archive     -k  in the zip format     -X  without extended attributes\n"
    "      (the three are required, in any order, also combined as -ckX)\n"
    "\n"
    "Exit status: 0 success, 1 failure, 64 usage error.\n";

// libzip stores a file that deflating does not make smaller when its deflated form fits in its
// first output buffer (files up to about 8 KiB); a larger file is tried here.
constexpr off_t kLibzipJudgesUpTo = 8 * 1024;
// The head of a larger file that is deflated to tell whether deflating it is worth trying whole.
constexpr std::size_t kTrialHeadBytes = 64 * 1024;

// Whether deflating the first length bytes of the open regular file fd makes them smaller. A file
// whose head shrinks by more than the rest of it could grow shrinks for sure, and is not read
// further (deflating every compressible file twice would double the archive's time); any other is
// deflated whole to be sure, at zlib's fastest level (storing it then spares libzip's deflating).
// Unsure (a read fails) means true: libzip then deflates it, and reports a file it cannot read.
bool deflatingShrinks(int fd, off_t length) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return true;
    std::vector<unsigned char> in(kTrialHeadBytes), out(kTrialHeadBytes + 1024);
    off_t offset = 0;
    bool shrinks = true, headDone = false;
    while (offset < length) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(length - offset, static_cast<off_t>(in.size())));
        ssize_t n = pread(fd, in.data(), wanted, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += n;
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(n);
        const int flush = offset >= length ? Z_FINISH : Z_NO_FLUSH;
        // The output is counted (total_out), not kept.
        auto run = [&](int mode) {
            int result = Z_OK;
            do {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                result = deflate(&stream, mode);
            } while (mode == Z_FINISH ? result == Z_OK : stream.avail_out == 0);
        };
        run(flush);
        if (!headDone) {
            headDone = true;
            // What the head deflated to, with what deflate still holds back flushed out.
            if (flush != Z_FINISH) run(Z_SYNC_FLUSH);
            // Deflate grows what does not compress by a few bytes a block (about 5 in 16 KiB, 8
            // counted here): a head that shrinks by more than the rest could grow makes the whole
            // file shrink for sure.
            const auto saved = static_cast<off_t>(stream.total_in) - static_cast<off_t>(stream.total_out);
            if (saved > (length - offset) / 16384 * 8 + 64) break;
        }
    }
    if (offset >= length) shrinks = stream.total_out < stream.total_in;
    deflateEnd(&stream);
    return shrinks;
}

// A folder of the tree as the walk saw it. libzip reads the files only when the archive is closed:
// each file's folder is then opened again from its parent, by name, never by path, and must still be
// the folder the walk saw (device and inode).
struct FolderRecord {
    std::shared_ptr<const FolderRecord> parent;  // none for the top
    std::string name;                            // its name in the parent
    dev_t device = 0;
    ino_t inode = 0;
};
using SharedFolderRecord = std::shared_ptr<const FolderRecord>;

// The folders open while libzip reads the files: the chain from the top to the folder of the file
// read last. Files come in the walk's order, so the chain mostly stays as it is, and it never holds
// more than one descriptor per level however many folders the tree has.
class FolderChain {
public:
    FolderChain(veyla::FileDescriptor top, SharedFolderRecord topRecord) { open_.emplace_back(std::move(topRecord), std::move(top)); }

    // The open folder of record, or -1 with errno set (ESTALE: a folder is not the one the walk saw).
    int open(const SharedFolderRecord& record) {
        std::vector<SharedFolderRecord> chain;
        for (SharedFolderRecord r = record; r; r = r->parent) chain.push_back(r);
        std::reverse(chain.begin(), chain.end());
        std::size_t common = 0;
        while (common < open_.size() && common < chain.size() && open_[common].first == chain[common]) ++common;
        if (common == 0) {
            errno = ESTALE;
            return -1;
        }
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(common), open_.end());
        for (std::size_t i = common; i < chain.size(); ++i) {
            veyla::FileDescriptor fd(openat(open_.back().second.get(), chain[i]->name.c_str(),
                                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) return -1;
            struct stat st {};
            if (fstat(fd.get(), &st) != 0) return -1;
            if (st.st_dev != chain[i]->device || st.st_ino != chain[i]->inode) {
                errno = ESTALE;
                return -1;
            }
            open_.emplace_back(chain[i], std::move(fd));
        }
        return open_.back().second.get();
    }

private:
    std::vector<std::pair<SharedFolderRecord, veyla::FileDescriptor>> open_;
};
using SharedFolderChain = std::shared_ptr<FolderChain>;

// The first source file that could not be read while libzip wrote the archive: libzip's own message
// names neither the file nor, once, the reason.
struct ReadFailure {
    std::string path;
    std::string reason;
};
using SharedReadFailure = std::shared_ptr<ReadFailure>;

// A regular file read when libzip writes the archive. It is opened from its folder without following
// a link and must still be the file that the walk saw, so a file swapped for a link or a FIFO in
// between is refused (the open does not block on a FIFO).
struct FileSource {
    SharedFolderChain chain;
    SharedFolderRecord folder;
    std::string name;
    std::string path;  // for messages
    SharedReadFailure failure;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    off_t remaining = 0;  // a file that grows while it is archived is cut at the size the walk saw
    time_t mtime = 0;
    veyla::FileDescriptor fd;
    // A sparse file's holes are handed out as zeros without reading them: the run of data or hole
    // at the read position, found with SEEK_DATA and SEEK_HOLE (holes: none looked for).
    bool holes = false;
    off_t runStart = 0, runEnd = 0;
    bool runIsData = true;
    zip_error_t error{};

    void note(const std::string& reason) const {
        if (failure && failure->path.empty()) *failure = ReadFailure{path, reason};
    }
};

zip_int64_t fileSourceCallback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<FileSource*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN: {
        int folder = source->chain->open(source->folder);
        if (folder >= 0)
            source->fd = veyla::FileDescriptor(
                openat(folder, source->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!source->fd) {
            source->note(errno == ESTALE ? "its folder changed while it was archived" : std::strerror(errno));
            zip_error_set(&source->error, ZIP_ER_OPEN, errno);
            return -1;
        }
        struct stat st {};
        if (fstat(source->fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != source->device ||
            st.st_ino != source->inode) {
            source->fd = veyla::FileDescriptor();
            source->note("it changed while it was archived");
            zip_error_set(&source->error, ZIP_ER_CHANGED, 0);
            return -1;
        }
        source->remaining = source->size;
        source->holes = static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
        source->runStart = source->runEnd = 0;
        return 0;
    }
    case ZIP_SOURCE_READ: {
        if (source->remaining <= 0) return 0;
        length = std::min<zip_uint64_t>(length, static_cast<zip_uint64_t>(source->remaining));
        const off_t at = source->size - source->remaining;
        if (source->holes && at >= source->runEnd) {
            // The run that begins here: data up to the next hole, or a hole up to the next data.
            const off_t nextData = lseek(source->fd.get(), at, SEEK_DATA);
            if (nextData < 0 && errno != ENXIO) {
                source->holes = false;  // a file system that cannot tell: all of it is read
            } else {
                source->runStart = at;
                source->runIsData = nextData == at;
                source->runEnd = nextData < 0 ? source->size : source->runIsData ? lseek(source->fd.get(), at, SEEK_HOLE) : nextData;
                if (source->runEnd <= at) source->holes = false;
            }
        }
        if (source->holes) {
            length = std::min<zip_uint64_t>(length, static_cast<zip_uint64_t>(source->runEnd - at));
            if (!source->runIsData) {
                std::memset(data, 0, length);
                source->remaining -= static_cast<off_t>(length);
                return static_cast<zip_int64_t>(length);
            }
        }
        for (;;) {
            ssize_t n = pread(source->fd.get(), data, length, at);
            if (n >= 0) {
                source->remaining -= n;
                return n;
            }
            if (errno == EINTR) continue;
            source->note(std::strerror(errno));
            zip_error_set(&source->error, ZIP_ER_READ, errno);
            return -1;
        }
    }
    case ZIP_SOURCE_CLOSE:
        source->fd = veyla::FileDescriptor();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
        if (!st) return -1;
        zip_stat_init(st);
        st->mtime = source->mtime;
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&source->error);
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, static_cast<zip_source_cmd_t>(-1));
    default:
        zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::string zipErrorText(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// The temporary folder of the archive being written, for removal on a signal: its descriptor and
// path are set before anything is written in it, so the handler only makes system calls.
volatile sig_atomic_t gTempFolderFd = -1;
char gTempFolderPath[PATH_MAX];

// Removes every entry of the open folder fd (libzip's files: no folders), then the folder at path.
// Safe in a signal handler: system calls only.
void removeTemporaryFolder(int fd, const char* path) {
    if (fd < 0) return;
    veyla::removeFilesSignalSafely(fd);
    rmdir(path);
}

void removeTemporaryFolderOnSignal(int signal) {
    int fd = gTempFolderFd;
    gTempFolderFd = -1;
    removeTemporaryFolder(fd, gTempFolderPath);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

class ArchiveWriter {
public:
    ArchiveWriter(zip_t* archive, dev_t skipDevice, ino_t skipInode, std::vector<std::string>* warnings)
        : archive_(archive), skipDevice_(skipDevice), skipInode_(skipInode), warnings_(warnings),
          readFailure_(std::make_shared<ReadFailure>()) {}

    // The first file that could not be read when the archive was written, if any.
    const ReadFailure& readFailure() const { return *readFailure_; }

    // Adds the open folder top (reached as path, lstat'ed into st) as the entry zipName and everything
    // in it below, in name order so that the archive is the same from run to run. Every step is made
    // from a folder's descriptor; the files are read when the archive is written, each from its
    // folder opened again (FolderChain).
    Status addTree(veyla::FileDescriptor top, const std::string& path, const std::string& zipName, const struct stat& st) {
        struct stat opened {};
        if (fstat(top.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return failure(Error::posix(ENOENT, path + " changed while it was archived", path));
        if (auto added = addFolderEntry(zipName, path, st); !added) return added;
        std::vector<SharedFolderRecord> folders;  // from the top to the folder being walked
        folders.push_back(std::make_shared<const FolderRecord>(FolderRecord{nullptr, {}, st.st_dev, st.st_ino}));
        veyla::FileDescriptor chainTop(fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
        if (!chainTop) return failure(Error::posix(errno, "cannot read folder " + path, path));
        chain_ = std::make_shared<FolderChain>(std::move(chainTop), folders.back());
        const veyla::OpenFolder walked(std::move(top), path);
        veyla::FileTreeOptions options;
        options.sorted = true;
        // The top's entries are at depth 1: a folder deeper than kMaxDepth is not entered.
        options.maxDepth = kMaxDepth + 1;
        options.tooDeep = [](const std::string& folderPath) {
            Error e = Error::posix(ELOOP, {}, folderPath);
            e.localizedDescription = folderPath + " is nested more than " + std::to_string(kMaxDepth) +
                                     " folders deep, more than an archive is made of";
            return e;
        };
        auto pathOf = [&](const veyla::TreeEntry& entry) { return veyla::appendingPathComponent(path, std::string(entry.relative)); };
        auto zipNameOf = [&](const veyla::TreeEntry& entry) {
            return zipName + std::string(entry.relative) + (S_ISDIR(entry.status.st_mode) ? "/" : "");
        };
        veyla::WalkHooks hooks;
        hooks.visit = [&](const veyla::TreeEntry& entry) -> veyla::Result<veyla::WalkStep> {
            const struct stat& item = entry.status;
            if (item.st_dev == skipDevice_ && item.st_ino == skipInode_) return veyla::WalkStep::skip;  // the archive being written
            Status added;
            if (S_ISDIR(item.st_mode)) return veyla::WalkStep::proceed;  // added when entered
            const std::string name(entry.name);
            if (S_ISLNK(item.st_mode)) added = addLink(entry.folder, name, pathOf(entry), zipNameOf(entry), item);
            else if (S_ISREG(item.st_mode)) added = addFile(folders.back(), entry.folder, name, pathOf(entry), zipNameOf(entry), item);
            else if (warnings_) warnings_->push_back("skipping " + pathOf(entry) + ": not a file, folder or link");
            if (!added) return failure(added.error());
            return veyla::WalkStep::proceed;
        };
        hooks.enter = [&](const veyla::TreeEntry& entry, int) -> Status {
            if (auto added = addFolderEntry(zipNameOf(entry), pathOf(entry), entry.status); !added) return added;
            folders.push_back(std::make_shared<const FolderRecord>(
                FolderRecord{folders.back(), std::string(entry.name), entry.status.st_dev, entry.status.st_ino}));
            return {};
        };
        hooks.leave = [&](const veyla::TreeEntry&, int) -> Status {
            folders.pop_back();
            return {};
        };
        return veyla::walkTree(walked, options, hooks);
    }

private:
    Status addFolderEntry(const std::string& zipName, const std::string& path, const struct stat& st) {
        zip_int64_t index = zip_dir_add(archive_, zipName.c_str(), ZIP_FL_ENC_GUESS);
        if (index < 0) return failure(Error::posix(EIO, "cannot add " + path + ": " + zipErrorText(archive_), path));
        return setAttributes(index, path, st);
    }

    Status setAttributes(zip_int64_t index, const std::string& path, const struct stat& st) {
        zip_uint32_t attributes = static_cast<zip_uint32_t>(st.st_mode & (S_IFMT | 07777)) << 16;
        if (S_ISDIR(st.st_mode)) attributes |= 0x10;  // the zip format's own folder attribute, for readers that look at it
        const auto entry = static_cast<zip_uint64_t>(index);
        if (zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
            zip_file_set_mtime(archive_, entry, st.st_mtime, 0) != 0)
            return failure(Error::posix(EIO, "cannot record attributes of " + path + ": " + zipErrorText(archive_), path));
        // The field holds the time as 32 bits, which readers take as signed: a time outside
        // 1970-2038 keeps the DOS time alone.
        if (st.st_mtime >= 0 && st.st_mtime <= INT32_MAX) {
            const auto t = static_cast<std::uint32_t>(st.st_mtime);
            const zip_uint8_t field[5] = {1,  // flags: the modification time alone
                                          static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                          static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
            if (zip_file_extra_field_set(archive_, entry, kExtendedTimestampField, ZIP_EXTRA_FIELD_NEW, field, sizeof field,
                                         ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
                return failure(Error::posix(EIO, "cannot record the time of " + path + ": " + zipErrorText(archive_), path));
        }
        return {};
    }

    Status addLink(int folder, const std::string& entry, const std::string& path, const std::string& name,
                   const struct stat& st) {
        // Read whole however long: a link that grew since it was examined is not cut.
        auto link = veyla::readLinkAt(folder, entry, path);
        if (!link) return failure(link.error());
        const std::string& target = *link;
        void* bytes = std::malloc(target.size() + 1);
        if (!bytes) return failure(Error::posix(ENOMEM, "cannot add " + path, path));
        std::memcpy(bytes, target.data(), target.size());
        zip_source_t* source = zip_source_buffer(archive_, bytes, target.size(), 1);
        if (!source) {
            std::free(bytes);
            return failure(Error::posix(EIO, "cannot add " + path + ": " + zipErrorText(archive_), path));
        }
        return addSource(source, path, name, st, ZIP_CM_STORE);
    }

    Status addFile(const SharedFolderRecord& folder, int openFolder, const std::string& entry, const std::string& path,
                   const std::string& name, const struct stat& st) {
        auto* state = new FileSource{chain_, folder, entry, path, readFailure_, st.st_dev, st.st_ino, st.st_size, st.st_size, st.st_mtime, veyla::FileDescriptor(), {}};
        zip_error_init(&state->error);
        zip_source_t* source = zip_source_function(archive_, fileSourceCallback, state);
        if (!source) {
            zip_error_fini(&state->error);
            delete state;
            return failure(Error::posix(EIO, "cannot add " + path + ": " + zipErrorText(archive_), path));
        }
        // An entry whose deflated form is not smaller is stored: libzip's default judges the small
        // files, the larger ones are tried here (a file that cannot be opened now is left to libzip,
        // which reports it).
        zip_int32_t method = ZIP_CM_DEFAULT;
        if (st.st_size > kLibzipJudgesUpTo) {
            veyla::FileDescriptor fd(openat(openFolder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            struct stat opened {};
            if (fd && fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
                opened.st_ino == st.st_ino && !deflatingShrinks(fd.get(), st.st_size))
                method = ZIP_CM_STORE;
        }
        return addSource(source, path, name, st, method);
    }

    Status addSource(zip_source_t* source, const std::string& path, const std::string& name, const struct stat& st,
                     zip_int32_t method) {
        zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            zip_source_free(source);
            return failure(Error::posix(EIO, "cannot add " + path + ": " + zipErrorText(archive_), path));
        }
        if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), method, 0) != 0)
            return failure(Error::posix(EIO, "cannot add " + path + ": " + zipErrorText(archive_), path));
        return setAttributes(index, path, st);
    }

    zip_t* archive_;
    dev_t skipDevice_;
    ino_t skipInode_;
    std::vector<std::string>* warnings_;
    SharedReadFailure readFailure_;
    SharedFolderChain chain_;
};

// The name of the open folder fd (reached as path) in its parent, as the system knows it: "." or
// "a/.." name the folder they lead to. Without /proc, the last component of path unless it is "."
// or "..". Empty for the root, or a folder no longer reachable.
std::string nameOfOpenFolder(int fd, const std::string& path) {
    auto real = veyla::readLink("/proc/self/fd/" + std::to_string(fd));
    if (real && real->starts_with('/')) {
        if (real->ends_with(" (deleted)")) return {};
        return veyla::lastPathComponent(*real);
    }
    std::string name = veyla::lastPathComponent(path);
    return name == "." || name == ".." ? std::string() : name;
}

}  // namespace

Status writeZipArchiveOfFolder(const std::string& source, const std::string& destination,
                               std::vector<std::string>* warnings) {
    // A link is refused also when written with a trailing slash, which would have the system follow it.
    std::string named = source;
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    struct stat sourceStat {};
    if (lstat(named.c_str(), &sourceStat) != 0) return failure(Error::posix(errno, "cannot read " + source, source));
    if (S_ISLNK(sourceStat.st_mode))
        return failure(Error::posix(ELOOP,
                                    source + " is a symbolic link: it is not followed, so that the archive holds the folder "
                                             "named and nothing a link could point elsewhere; give the folder's own path",
                                    source));
    if (!S_ISDIR(sourceStat.st_mode))
        return failure(Error::posix(ENOTDIR, source + " is not a folder", source));

    // libzip writes the archive to a temporary file and renames it over the name it was opened with.
    // That name lies in a private folder of our own beside the destination, where nothing stands
    // yet: renaming over an existing file would make the file system flush the whole archive to
    // disk first, which is most of the time a large archive takes.
    std::string folder = veyla::deletingLastPathComponent(destination);
    std::string name = veyla::lastPathComponent(destination);
    std::string tempFolder = veyla::appendingPathComponent(folder, std::string(".").append(name).append(".crandle-XXXXXX"));
    // The temporary folder goes on every way out: each failure below, and a signal that ends the
    // tool (the caller's time limit) while libzip writes in it. The signals wait while the folder is
    // made and known to the handler, and while it is removed, so none falls between.
    const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
    sigset_t endingSignals;
    sigemptyset(&endingSignals);
    for (int signal : signals) sigaddset(&endingSignals, signal);
    struct SignalsHeld {
        sigset_t previous;
        explicit SignalsHeld(const sigset_t& set) { sigprocmask(SIG_BLOCK, &set, &previous); }
        ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    };
    std::optional<SignalsHeld> held(std::in_place, endingSignals);
    if (!mkdtemp(tempFolder.data()))
        return failure(Error::posix(errno, "cannot create a temporary folder in " + folder, destination));
    std::string temp = veyla::appendingPathComponent(tempFolder, name);
    struct stat tempStat {};
    lstat(tempFolder.c_str(), &tempStat);
    veyla::FileDescriptor tempFolderFd(open(tempFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tempFolder.size() < sizeof gTempFolderPath) {
        std::memcpy(gTempFolderPath, tempFolder.c_str(), tempFolder.size() + 1);
        gTempFolderFd = tempFolderFd.get();
    }
    struct sigaction onSignal {};
    onSignal.sa_handler = removeTemporaryFolderOnSignal;
    onSignal.sa_mask = endingSignals;
    struct sigaction previous[3];
    for (int i = 0; i < 3; ++i) sigaction(signals[i], &onSignal, &previous[i]);
    struct RestoreSignals {
        const int* signals;
        struct sigaction* previous;
        ~RestoreSignals() {
            gTempFolderFd = -1;
            for (int i = 0; i < 3; ++i) sigaction(signals[i], &previous[i], nullptr);
        }
    } restore{signals, previous};
    held.reset();
    auto removeTemp = [&] {
        SignalsHeld removing(endingSignals);
        gTempFolderFd = -1;
        removeTemporaryFolder(tempFolderFd.get(), tempFolder.c_str());
    };

    int zipError = 0;
    zip_t* archive = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipError);
    if (!archive) {
        removeTemp();
        zip_error_t error;
        zip_error_init_with_code(&error, zipError);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return failure(Error::posix(EIO, "cannot create archive " + destination + ": " + text, destination));
    }

    // The temporary folder is skipped should the destination lie inside the source.
    ArchiveWriter writer(archive, tempStat.st_dev, tempStat.st_ino, warnings);
    Status status;
    if (veyla::FileDescriptor topFd(open(named.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); !topFd)
        status = failure(Error::posix(errno, "cannot read folder " + source, source));
    else if (auto top = nameOfOpenFolder(topFd.get(), named); top.empty())
        status = failure(Error::posix(EINVAL, "cannot name the top entry of " + source + ": the folder has no name of its own", source));
    else
        status = writer.addTree(std::move(topFd), source, top + "/", sourceStat);
    if (!status) {
        zip_discard(archive);
        removeTemp();
        return status;
    }
    // libzip writes the whole archive here, reading every file.
    if (zip_close(archive) != 0) {
        std::string text = zipErrorText(archive);
        int systemError = zip_error_code_system(zip_get_error(archive));
        zip_discard(archive);
        removeTemp();
        if (const ReadFailure& unread = writer.readFailure(); !unread.path.empty()) {
            Error e = Error::posix(systemError > 0 ? systemError : EIO, {}, unread.path);
            e.localizedDescription = "cannot read " + unread.path + ": " + unread.reason;
            return failure(e);
        }
        // libzip's text ends with the system's reason when there is one.
        Error e = Error::posix(systemError > 0 ? systemError : EIO, {}, destination);
        e.localizedDescription = "cannot write archive " + destination + ": " + text;
        return failure(e);
    }
    // The archive is its maker's alone: it holds whatever the folder held, whoever could read it.
    chmod(temp.c_str(), S_IRUSR | S_IWUSR);
    if (rename(temp.c_str(), destination.c_str()) != 0) {
        int saved = errno;
        removeTemp();
        return failure(Error::posix(saved, "cannot move the archive to " + destination, destination));
    }
    removeTemp();
    return {};
}

int runCrandle(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(kHelpText, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitFailure;
    }
    bool create = false, zipFormat = false, noAttributes = false;
    std::vector<std::string> operands;
    bool optionsEnded = false;
    for (const auto& argument : arguments) {
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            for (char flag : argument.substr(1)) {
                if (argument[1] == '-') {
                    std::fprintf(stderr, "crandle: unknown option %s\n", argument.c_str());
                    create = false;
                    break;
                }
                if (flag == 'c') create = true;
                else if (flag == 'k') zipFormat = true;
                else if (flag == 'X') noAttributes = true;
                else {
                    std::fprintf(stderr, "crandle: unknown option -%c\n", flag);
                    create = false;
                    break;
                }
            }
        } else {
            operands.push_back(argument);
        }
    }
    (void)noAttributes;  // extended attributes are never stored
    if (!create || !zipFormat || operands.size() != 2 || operands[0].empty() || operands[1].empty()) {
        std::fprintf(stderr, "usage: crandle -c -k -X SRC DST\n       crandle --help\n");
        return kExitUsage;
    }
    // The walk and the reading of the files each hold one folder per level, up to 512 levels each.
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::string> warnings;
    Status status = writeZipArchiveOfFolder(operands[0], operands[1], &warnings);
    for (const auto& warning : warnings) std::fprintf(stderr, "crandle: %s\n", warning.c_str());
    if (!status) {
        std::fprintf(stderr, "crandle: %s\n", status.error().localizedDescription.c_str());
        return kExitFailure;
    }
    return 0;
}

}  // namespace crandle
