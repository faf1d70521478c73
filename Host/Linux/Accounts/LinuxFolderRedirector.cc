#include "LinuxFolderRedirector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "Foundation/AccountDatabase.h"
#include "Foundation/FileIO.h"
#include "Foundation/Format.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Linux/LinuxHost.h"
#include "PropertyList/PropertyList.h"

namespace veyla {
namespace accounts {

namespace {

class LinuxFolderRedirector : public VeylaFolderRedirector {
public:
    explicit LinuxFolderRedirector(std::vector<std::string> folders) : folders_(std::move(folders)) {}
    std::vector<std::string> redirectedFolderPaths() const override { return folders_; }
    std::map<std::string, std::string> resolvedRedirectedFolders() const override {
        std::map<std::string, std::string> resolved;
        for (const auto& folder : folders_)
            if (std::string target = resolvedLinkTarget(folder); !target.empty()) resolved[folder] = target;
        return resolved;
    }

private:
    std::vector<std::string> folders_;
};

// realpath of the longest existing leading part, the rest appended in standard form. Nothing when
// links on the way form a loop: such a path leads nowhere.
std::optional<std::string> resolveAsFarAsPossible(const std::string& path) {
    std::string standard = standardizePath(path);
    std::string head = standard, tail;
    char resolved[PATH_MAX];
    for (;;) {
        if (realpath(head.c_str(), resolved)) return tail.empty() ? std::string(resolved) : appendingPathComponent(resolved, tail);
        if (errno == ELOOP) return std::nullopt;
        if (head == "/" || head == "." || head.empty()) return standard;
        std::string last = lastPathComponent(head);
        tail = tail.empty() ? last : appendingPathComponent(last, tail);
        head = deletingLastPathComponent(head);
    }
}

class LinuxFolderRedirectorService : public FolderRedirectorService {
public:
    Result<std::shared_ptr<VeylaFolderRedirector>> folderRedirectorForUID(uid_t uid) override {
        // The caller's home is HOME when that is set; without it, as for any other user, the
        // account's home, and a user id without an account has none (never the root folder).
        if (const char* variable = std::getenv("HOME"); uid == getuid() && variable && *variable)
            return folderRedirectorForHome(homeDirectory());
        auto entry = accountEntryOfUser(uid);
        if (!entry)
            return failure(Error::posix(static_cast<int>(entry.error().code), format("cannot look up user id %u", static_cast<unsigned>(uid))));
        if (!*entry || (*entry)->home.empty())
            return failure(Error::posix(ENOENT, format("no user account with id %u", static_cast<unsigned>(uid))));
        return folderRedirectorForHome((*entry)->home);
    }
};

}  // namespace

std::string resolvedLinkTarget(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    if (errno == ELOOP) return {};
    // Dangling: follow the link text by hand once, then resolve what exists of it.
    auto link = readLink(path);
    if (!link) return {};
    std::string target = std::move(*link);
    if (!target.starts_with('/')) {
        auto folder = resolveAsFarAsPossible(deletingLastPathComponent(path));
        if (!folder) return {};
        target = appendingPathComponent(*folder, target);
    }
    return resolveAsFarAsPossible(target).value_or(std::string());
}

Result<std::shared_ptr<VeylaFolderRedirector>> folderRedirectorForHome(const std::string& home) {
    std::vector<std::string> folders;
    for (const char* name : {"Desktop", "Downloads", "Movies", "Music", "Pictures"}) folders.push_back(appendingPathComponent(home, name));
    std::string listPath = appendingPathComponent(home, "Library/Veyla/RedirectedFolders.plist");
    // The home may be another user's (root asked with that HOME): no link in it is followed to
    // the list, and only a regular file is read.
    auto homeFolder = OpenFolder::open(home, true);
    auto listFile = homeFolder ? homeFolder->openRegularFile("Library/Veyla/RedirectedFolders.plist")
                               : Result<FileDescriptor>(failure(homeFolder.error()));
    if (listFile) {
        auto list = plist::readPropertyListFromDescriptor(listFile->get(), listPath);
        if (!list) return failure(list.error());
        const Array* entries = list->ifArray();
        if (!entries) return failure(Error::osStatus(-1, format("%@ is not an array of folder paths", listPath)));
        for (const auto& entry : *entries) {
            const SharedString* text = entry.ifString();
            if (!text || text->empty()) return failure(Error::osStatus(-1, format("%@ holds an entry that is no folder path", listPath)));
            if (*text == "~" || text->starts_with("~/")) folders.push_back(home + text->substr(1));
            else if (text->starts_with('/')) folders.push_back(standardizePath(*text));
            else folders.push_back(standardizePath(appendingPathComponent(home, *text)));
        }
    } else if (!(listFile.error().domain == QuPOSIXErrorDomain && listFile.error().code == ENOENT)) {
        return failure(listFile.error());  // a missing home or list only means no listed folders
    }
    return std::shared_ptr<VeylaFolderRedirector>(std::make_shared<LinuxFolderRedirector>(std::move(folders)));
}

}  // namespace accounts

std::shared_ptr<FolderRedirectorService> makeLinuxFolderRedirectorService() {
    return std::make_shared<accounts::LinuxFolderRedirectorService>();
}

}  // namespace veyla
