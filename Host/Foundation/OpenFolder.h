// Reaching files and folders beneath a folder without following any link: the one way code that
// runs as root touches a tree another user can change (a home, a container). Every step is made
// from a descriptor with O_NOFOLLOW, so what is checked is what is then read or changed, and a link
// planted anywhere on the way ends the walk instead of leading it elsewhere.
//
// Errors are POSIX errors carrying QuFilePathErrorKey (the path as the caller would write it):
// ELOOP "PATH is a symbolic link, which is not followed here" for a link on the way or at the end;
// ENOTDIR "PATH is not a folder"; EINVAL "PATH is not a regular file (a TYPE)"; EFBIG "PATH is
// larger than N bytes"; EXDEV for a ".." component (it would leave the folder); any other errno
// with the system's text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include "FileDescriptor.h"

namespace veyla {

// Who an item made in someone's tree is given to.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// What readRegularFile reads at most unless told otherwise: far above any file the tool keeps.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{256} << 20;

// The owner and group of an open item, as the owner to give what is made in it.
FileOwner ownerOf(const struct stat& st);

class OpenFolder {
public:
    // Opens the folder at path itself (O_DIRECTORY; links in path are followed, since path is where
    // the caller was asked to work). searchOnly as for openFolder.
    static Result<OpenFolder> open(const std::string& path, bool searchOnly = false);
    // Takes over fd, an open folder reached as path.
    OpenFolder(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // path() + "/" + relative, for messages.
    std::string pathOf(std::string_view relative) const;
    Result<struct stat> status() const;
    // Flushes the folder itself (its entries: what was made, renamed or removed in it) to disk,
    // reopening it for reading when it is search-only.
    Status flush() const;

    // The folder at relative ("a/b"; "" or "." is this folder again), no link followed. With
    // searchOnly the result is an O_PATH descriptor: it needs only search permission on the way and
    // serves the *at calls, fstat and fchownat(AT_EMPTY_PATH), but cannot be listed or locked.
    Result<OpenFolder> openFolder(std::string_view relative, bool searchOnly = false) const;
    // As openFolder, making each missing folder with mode (less the umask) and giving it to owner
    // when one is given. A folder made by someone else in between is used as found.
    Result<OpenFolder> makeFolders(std::string_view relative, mode_t mode, std::optional<FileOwner> owner) const;
    // Makes the folder relative, which must not be there yet (EEXIST "cannot create folder PATH: File
    // exists", whatever is there), with mode (less the umask), given to owner when one is given; the
    // folders on the way must exist.
    Result<OpenFolder> makeFolder(std::string_view relative, mode_t mode, std::optional<FileOwner> owner = std::nullopt) const;

    // Opens the regular file at relative with flags (O_RDONLY, O_WRONLY or O_RDWR; no O_CREAT). The
    // open is non-blocking and the type is checked on the descriptor, so a FIFO or a device is
    // refused without waiting on it; the descriptor is blocking again when returned.
    Result<FileDescriptor> openRegularFile(std::string_view relative, int flags = O_RDONLY) const;
    // The whole content of the regular file at relative; EFBIG when it holds more than limit bytes
    // (checked while reading too, so a file that grows cannot make it read without end).
    Result<std::string> readRegularFile(std::string_view relative, std::size_t limit = kDefaultReadLimit) const;
    // Makes a new file at relative (O_CREAT|O_EXCL|O_NOFOLLOW: EEXIST when anything, a link
    // included, is there) with mode (less the umask), given to owner when one is given.
    Result<FileDescriptor> createFile(std::string_view relative, mode_t mode, std::optional<FileOwner> owner,
                                      int flags = O_WRONLY) const;
    // Gives the entry name of this folder (a link itself, never its target) to owner.
    Status giveTo(std::string_view name, FileOwner owner) const;

private:
    // The folder that holds the last component of relative (nothing: this folder), and that component.
    Result<std::pair<std::optional<OpenFolder>, std::string>> parentOf(std::string_view relative) const;
    Result<OpenFolder> walk(std::string_view relative, std::optional<mode_t> makeMode, std::optional<FileOwner> owner,
                            bool searchOnly) const;
    Result<OpenFolder> step(std::string_view name, std::optional<mode_t> makeMode, std::optional<FileOwner> owner,
                            bool searchOnly) const;

    FileDescriptor fd_;
    std::string path_;
};

// The same for an absolute or relative path whose folders are trusted and whose last component is
// not: the file itself is opened with O_NOFOLLOW, checked to be regular, and bounded as above.
Result<FileDescriptor> openRegularFile(const std::string& path, int flags = O_RDONLY);
Result<std::string> readRegularFile(const std::string& path, std::size_t limit = kDefaultReadLimit);
// Makes a new file at path (O_CREAT|O_EXCL|O_NOFOLLOW) with mode, given to owner when one is given.
Result<FileDescriptor> createFileExclusively(const std::string& path, mode_t mode, std::optional<FileOwner> owner = {},
                                             int flags = O_WRONLY);

// The folder at path, made with what is missing of it: the part that exists is opened as
// OpenFolder::open opens a path (links followed: it is where the caller was asked to work), the rest
// made beneath it one folder at a time without following any link, with mode (less the umask) and
// given to owner when one is given.
Result<OpenFolder> makeFoldersAtPath(const std::string& path, mode_t mode, std::optional<FileOwner> owner = std::nullopt);

// The error for a link met where none is followed (ELOOP, naming path).
Error linkNotFollowed(const std::string& path);

}  // namespace veyla
