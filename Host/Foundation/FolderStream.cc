// Reading one folder: the folder stream and the listing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "FileTree.h"
#include "FileTreeInternals.h"

namespace veyla {

namespace filetree {

// Listing a folder comes down to one loop: next() takes single entries from readdir,
// readAllEntries gathers them up to a bound, and readToEnd, listAt and listFolder wrap that with
// their own descriptor and error texts. Streams are made through adopt, which hands the descriptor
// over to the DIR. open and listAt first reopen the folder as ".", which gives them a reading
// position of their own, while duplicate shares the position and so rewinds it.
Error described(int errnum, std::string text, const std::string& path) {
    Error e = Error::posix(errnum, {}, path);
    e.localizedDescription = std::move(text);
    return e;
}

Error changedMeanwhile(const std::string& path) { return described(ENOENT, path + " changed while it was walked", path); }

Error tooManyItems(const std::string& path, std::size_t most) {
    return described(E2BIG, path + " holds more than " + std::to_string(most) + " items", path);
}

std::string joined(const std::string& top, std::string_view relative) {
    if (relative.empty()) return top;
    if (top.empty()) return std::string(relative);  // a walk whose top goes unnamed names what is below it by its relative path
    std::string out = top;
    // A top of "/" with "a" gives "/a", not "//a".
    if (out.back() != '/') out += '/';
    out += relative;
    return out;
}

namespace {

// Reads stream to its end; tooMany() past most entries.
Result<std::vector<FolderEntry>> readAllEntries(FolderStream& stream, const std::function<Error(int)>& cannotRead,
                                                std::size_t most, const std::function<Error()>& tooMany) {
    std::vector<FolderEntry> entries;
    for (;;) {
        auto entry = stream.next();
        // Only the error number is kept and the text built anew: listAt's stream has an empty
        // path, so its own message would name no folder.
        if (!entry) return failure(cannotRead(static_cast<int>(entry.error().code)));
        if (!*entry) return entries;
        // Checked once a further entry is in hand: with most 2, a folder of two ends above and
        // succeeds, and a third entry fails here without being stored.
        if (entries.size() == most) return failure(tooMany());
        entries.push_back(std::move(**entry));
    }
}

}  // namespace

Result<std::vector<FolderEntry>> listAt(int fd, const std::function<std::string()>& path, bool sorted, std::size_t most,
                                        const std::function<Error()>& tooMany) {
    auto cannotRead = [&](int errnum) { return Error::posixAt(errnum, "cannot read folder", path()); };
    // A dup would share fd's position, so a second listing of the same fd would start where the
    // first one ended.
    FileDescriptor own(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return failure(cannotRead(errno));
    auto stream = FolderStream::adopt(std::move(own), {});
    if (!stream) return failure(cannotRead(static_cast<int>(stream.error().code)));
    auto entries = readAllEntries(*stream, cannotRead, most, tooMany);
    if (entries && sorted)
        std::sort(entries->begin(), entries->end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace filetree

namespace {

// The default also takes DT_UNKNOWN, which some file systems give for every entry; whoever needs
// the type must then stat the entry and use fileTypeOf.
FileType typeOfEntry(unsigned char type) {
    switch (type) {
    case DT_REG: return FileType::regular;
    case DT_DIR: return FileType::folder;
    case DT_LNK: return FileType::link;
    case DT_FIFO: return FileType::fifo;
    case DT_SOCK: return FileType::socket;
    case DT_CHR: return FileType::characterDevice;
    case DT_BLK: return FileType::blockDevice;
    default: return FileType::unknown;
    }
}

}  // namespace

FileType fileTypeOf(mode_t mode) {
    // The type is a number within the mask, not separate flags: S_IFSOCK (0140000) contains the
    // bits of both S_IFREG (0100000) and S_IFDIR (0040000), so the whole field is compared.
    switch (mode & S_IFMT) {
    case S_IFREG: return FileType::regular;
    case S_IFDIR: return FileType::folder;
    case S_IFLNK: return FileType::link;
    case S_IFIFO: return FileType::fifo;
    case S_IFSOCK: return FileType::socket;
    case S_IFCHR: return FileType::characterDevice;
    case S_IFBLK: return FileType::blockDevice;
    default: return FileType::unknown;
    }
}

void FolderStream::Closer::operator()(DIR* stream) const { closedir(stream); }

Result<FolderStream> FolderStream::open(const OpenFolder& folder) {
    FileDescriptor own(openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return failure(Error::posixAt(errno, "cannot read folder", folder.path()));
    return adopt(std::move(own), folder.path());
}

Result<FolderStream> FolderStream::duplicate(int fd, const std::string& path) {
    // The close-on-exec flag is set in the same call, so a fork and exec in another thread cannot
    // inherit the copy in between.
    FileDescriptor copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return failure(Error::posixAt(errno, "cannot read folder", path));
    // The position is shared with fd: from the start, whatever was read through fd before.
    if (lseek(copy.get(), 0, SEEK_SET) != 0) return failure(Error::posixAt(errno, "cannot read folder", path));
    return adopt(std::move(copy), path);
}

Result<FolderStream> FolderStream::duplicate(const OpenFolder& folder) { return duplicate(folder.fd(), folder.path()); }

Result<FolderStream> FolderStream::adopt(FileDescriptor fd, const std::string& path) {
    DIR* stream = fdopendir(fd.get());
    if (!stream) return failure(Error::posixAt(errno, "cannot read folder", path));
    // Only after fdopendir succeeded: closedir closes the descriptor too, so keeping it here would
    // close it twice. On failure fd still owns it.
    fd.release();  // the stream owns it now
    return FolderStream(stream, path);
}

Result<std::optional<FolderEntry>> FolderStream::next() {
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so a stale value would pass for a failure.
        errno = 0;
        dirent* entry = readdir(stream_.get());
        if (!entry) {
            if (errno != 0) return failure(Error::posixAt(errno, "cannot read folder", path_));
            return std::optional<FolderEntry>();
        }
        const char* name = entry->d_name;
        // Names such as ".hidden" and "..." are kept.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        return std::optional<FolderEntry>(FolderEntry{name, typeOfEntry(entry->d_type)});
    }
}

// The descriptor stays the stream's, so callers must not close it.
int FolderStream::fd() const { return dirfd(stream_.get()); }

Result<std::vector<FolderEntry>> FolderStream::readToEnd(std::size_t maxEntries) {
    auto cannotRead = [&](int errnum) { return Error::posixAt(errnum, "cannot read folder", path_); };
    // The bound counts what this call reads, not entries already taken with next().
    return filetree::readAllEntries(*this, cannotRead, maxEntries, [&] { return filetree::tooManyItems(path_, maxEntries); });
}

Result<std::vector<FolderEntry>> listFolder(const OpenFolder& folder, std::size_t maxEntries) {
    return filetree::listAt(folder.fd(), [&] { return folder.path(); }, false, maxEntries,
                           [&] { return filetree::tooManyItems(folder.path(), maxEntries); });
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path, std::size_t maxEntries) {
    auto folder = OpenFolder::open(path);
    if (!folder) return failure(folder.error());
    return listFolder(*folder, maxEntries);
}

}  // namespace veyla
