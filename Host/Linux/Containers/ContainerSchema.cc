#include "ContainerSchema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ContainerLog.h"
#include "Foundation/Paths.h"

namespace veyla::containers {

namespace {

// Makes the folder unless it is there; something else in its place is an error.
Status ensureFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0) {
        verboseLog("   created %@", path);
        return {};
    }
    int saved = errno;
    if (saved == EEXIST) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return failure(Error::posix(EEXIST, "cannot create folder " + path + ": something else is in its place", path));
    }
    return failure(Error::posix(saved, "cannot create folder " + path, path));
}

Status ensureLink(const std::string& path, const std::string& target) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            verboseLog("   keeping %@: it is not a link", path);
            return {};
        }
        std::string current(4096, '\0');
        ssize_t n = readlink(path.c_str(), current.data(), current.size());
        if (n >= 0 && std::string(current.data(), static_cast<std::size_t>(n)) == target) return {};
        // A link of ours that points elsewhere is replaced through a temporary name, so the entry is
        // never missing.
        std::string temp = path + ".relink";
        unlink(temp.c_str());
        if (symlink(target.c_str(), temp.c_str()) != 0)
            return failure(Error::posix(errno, "cannot create link " + path, path));
        if (rename(temp.c_str(), path.c_str()) != 0) {
            int saved = errno;
            unlink(temp.c_str());
            return failure(Error::posix(saved, "cannot replace link " + path, path));
        }
        verboseLog("   relinked %@ -> %@", path, target);
        return {};
    }
    if (errno != ENOENT) return failure(Error::posix(errno, "cannot examine " + path, path));
    if (symlink(target.c_str(), path.c_str()) != 0) return failure(Error::posix(errno, "cannot create link " + path, path));
    verboseLog("   linked %@ -> %@", path, target);
    return {};
}

Status ensureFolders(const std::string& data, const std::vector<std::string>& relatives) {
    for (const auto& relative : relatives)
        if (auto made = ensureFolder(relative.empty() ? data : appendingPathComponent(data, relative)); !made) return made;
    return {};
}

}  // namespace

Status applySchemaStep(std::uint64_t version, const std::string& containerPath, const std::string& home) {
    std::string data = appendingPathComponent(containerPath, "Data");
    verboseLog("Applying schema version %ju to container %@", static_cast<std::uintmax_t>(version), containerPath);
    switch (version) {
    case 1:
        return ensureFolders(data, {"", "Documents", "Library", "Library/Preferences", "Library/Caches",
                                    "Library/Application Support", "tmp"});
    case 2:
        for (const char* name : {"Desktop", "Downloads", "Movies", "Music", "Pictures"})
            if (auto linked = ensureLink(appendingPathComponent(data, name), appendingPathComponent(home, name)); !linked)
                return linked;
        return {};
    case 3:
        return ensureFolders(data, {"", "Library", "Library/Logs"});
    default:
        return failure(Error::osStatus(-1, format("container schema version %ju is unknown", static_cast<std::uintmax_t>(version))));
    }
}

}  // namespace veyla::containers
