/*
 * Paths are handled here as text: only the home folder and the current directory are looked up, so
 * links stay unresolved and a result need not exist. absoluteStandardPath joins a relative path to
 * the current directory and hands it to standardizePath, which cuts it up with pathComponents and
 * joins what it keeps. The views pathComponents returns point into its argument, which must
 * outlive them.
 */
#include "Paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "AccountDatabase.h"

namespace veyla {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (auto entry = accountEntryOfUser(getuid()); entry && *entry && !(*entry)->home.empty()) return (*entry)->home;
    return "/";
}

std::string standardizePath(std::string_view input) {
    std::string path(input);
    // Only a bare "~" or a leading "~/" is expanded. With the home "/root", "~/a" becomes "/root"
    // + "/a", while "~bob/a" stays an ordinary relative name.
    if (path == "~" || path.starts_with("~/")) path = homeDirectory() + path.substr(1);
    if (path.empty()) return path;
    bool absolute = path.front() == '/';
    std::vector<std::string_view> parts;
    for (std::string_view part : pathComponents(path)) {
        if (part == ".") continue;
        // A ".." removes the part before it; with none left it is dropped from an absolute path
        // and kept in a relative one. So "/../b" gives "/b", and "a/../../b" gives "../b".
        if (part != "..") parts.push_back(part);
        else if (!parts.empty() && parts.back() != "..") parts.pop_back();
        else if (!absolute) parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string appendingPathComponent(std::string_view base, std::string_view component) {
    std::string out(base);
    if (out.empty()) return std::string(component);
    if (out.back() != '/') out += '/';
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    out.append(component);
    return out;
}

std::string absoluteStandardPath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.front() == '~') return standardizePath(path);
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE means only that the buffer is too short, so it is doubled; on any other error the
        // path stays relative.
        if (errno != ERANGE) return standardizePath(path);
        buffer.resize(buffer.size() * 2);
    }
    return standardizePath(appendingPathComponent(buffer.data(), path));
}

bool pathIsInside(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty()) return false;
    if (path == folder) return true;
    if (folder == "/") return path.starts_with('/');
    // The character after the prefix must be a separator, or "/a/bc" would count as inside "/a/b".
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace veyla
