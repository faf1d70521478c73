/*
 * Brings a container folder up to one layout version at a time, by making folders and links
 * beneath its open descriptor. The step function picks a fixed list of entries for the version and
 * hands them to the folder or link helper, which leaves alone an entry that is already right. The
 * first failure ends the step, and entries made before it stay, so a later run picks up from them.
 */
#include "ContainerSchema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ContainerLog.h"
#include "Foundation/FileIO.h"
#include "Foundation/Paths.h"

namespace veyla::containers {

namespace {

// Makes the folder relative (beneath container) unless it is there; something else in its place,
// a link included, is an error.
Status ensureFolder(const OpenFolder& container, const std::string& relative, std::optional<FileOwner> owner) {
    std::string parentPath = deletingLastPathComponent(relative);
    // Only the last component is created, so the parent must exist: "Data/Library/Caches" opens
    // "Data/Library", while "Data" has the parent "." and opens the container itself.
    auto parent = container.openFolder(parentPath == "." ? "" : parentPath);
    if (!parent) return failure(parent.error());
    std::string name = lastPathComponent(relative);
    std::string path = container.pathOf(relative);
    auto made = parent->makeFolder(name, 0755, owner);
    if (made) {
        verboseLog("   created %@", path);
        return {};
    }
    if (made.error().code == EEXIST) {
        struct stat st {};
        // An existing folder keeps its mode and owner. A link to a folder is not S_ISDIR here,
        // since the link itself is examined.
        if (fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
        return failure(Error::posix(EEXIST, "cannot create folder " + path + ": something else is in its place", path));
    }
    return failure(made.error());
}

// Success does not mean a link exists: a real file or folder under that name is left in place and
// also returns success.
Status ensureLink(const OpenFolder& data, const std::string& name, const std::string& target, std::optional<FileOwner> owner) {
    std::string path = data.pathOf(name);
    auto made = [&](const std::string& entry) -> Status {
        if (owner)
            if (auto given = data.giveTo(entry, *owner); !given) return given;
        return {};
    };
    struct stat st {};
    if (fstatat(data.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            verboseLog("   keeping %@: it is not a link", path);
            return {};
        }
        // A link that cannot be read falls through and is replaced as well.
        if (auto current = readLinkAt(data.fd(), name, path); current && *current == target) return {};
        // A link of ours that points elsewhere is replaced through a temporary name, so the entry is
        // never missing.
        std::string temp = name + ".relink";
        // A leftover of an interrupted run would make symlinkat fail with EEXIST. Usually there is
        // none, so the result is ignored.
        unlinkat(data.fd(), temp.c_str(), 0);
        if (symlinkat(target.c_str(), data.fd(), temp.c_str()) != 0)
            return failure(Error::posix(errno, "cannot create link " + path, path));
        // Ownership is set before the rename, so the link never appears under its final name with
        // the wrong owner.
        if (auto given = made(temp); !given) {
            unlinkat(data.fd(), temp.c_str(), 0);
            return given;
        }
        if (renameat(data.fd(), temp.c_str(), data.fd(), name.c_str()) != 0) {
            // The cleanup below may overwrite errno.
            int saved = errno;
            unlinkat(data.fd(), temp.c_str(), 0);
            return failure(Error::posix(saved, "cannot replace link " + path, path));
        }
        verboseLog("   relinked %@ -> %@", path, target);
        return {};
    }
    if (errno != ENOENT) return failure(Error::posix(errno, "cannot examine " + path, path));
    if (symlinkat(target.c_str(), data.fd(), name.c_str()) != 0) return failure(Error::posix(errno, "cannot create link " + path, path));
    if (auto given = made(name); !given) return given;
    verboseLog("   linked %@ -> %@", path, target);
    return {};
}

// Parents must come before their children in relatives; "" stands for "Data" itself.
Status ensureFolders(const OpenFolder& container, const std::vector<std::string>& relatives, std::optional<FileOwner> owner) {
    for (const auto& relative : relatives)
        if (auto made = ensureFolder(container, relative.empty() ? "Data" : "Data/" + relative, owner); !made) return made;
    return {};
}

}  // namespace

Status applySchemaStep(std::uint64_t version, const OpenFolder& container, const std::string& home, std::optional<FileOwner> owner) {
    verboseLog("Applying schema version %ju to container %@", static_cast<std::uintmax_t>(version), container.path());
    switch (version) {
    case 1:
        return ensureFolders(container, {"", "Documents", "Library", "Library/Preferences", "Library/Caches",
                                         "Library/Application Support", "tmp"},
                             owner);
    case 2: {
        auto data = container.openFolder("Data");
        if (!data) return failure(data.error());
        // With home "/home/u", "Data/Music" points to "/home/u/Music". The target is not checked,
        // so the link may dangle.
        for (const char* name : {"Desktop", "Downloads", "Movies", "Music", "Pictures"})
            if (auto linked = ensureLink(*data, name, appendingPathComponent(home, name), owner); !linked) return linked;
        return {};
    }
    case 3:
        // The parents are listed again in case they vanished after version 1 was applied.
        return ensureFolders(container, {"", "Library", "Library/Logs"}, owner);
    default:
        return failure(Error::osStatus(-1, format("container schema version %ju is unknown", static_cast<std::uintmax_t>(version))));
    }
}

}  // namespace veyla::containers
