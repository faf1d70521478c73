/*
 * Path handling done purely on text: apart from finding the home folder, nothing here asks the
 * system about a path, so symbolic links stay unresolved and a path need not exist. The functions
 * share no state and return new strings. Only standardizePath folds "." and ".." and expands "~";
 * the others take their arguments as written.
 */
#include "Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace veyla {

std::string homeDirectory() {
    // An empty HOME counts as unset; otherwise "~/x" would turn into "/x".
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string standardizePath(std::string_view input) {
    std::string path(input);
    // "~name" is left alone. A home of "/" gives "//x" here, and the splitting below drops the
    // doubled separator.
    if (path == "~" || path.starts_with("~/")) path = homeDirectory() + path.substr(1);
    if (path.empty()) return path;
    bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound is <= so that i may equal the size after a trailing slash; that last part is empty
    // and is skipped.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // In a relative path, leading ".." parts are kept, since their parent is unknown:
            // "a/../../b" becomes "../b". In an absolute path they stop at the root: "/../b"
            // becomes "/b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A relative path that folds away completely, such as "a/..", is the current folder.
    return out.empty() ? "." : out;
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
    // With an empty base the component comes back untouched, leading slashes included.
    if (out.empty()) return std::string(component);
    if (out.back() != '/') out += '/';
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    out.append(component);
    return out;
}

bool pathIsInside(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty()) return false;
    if (path == folder) return true;
    if (folder == "/") return path.starts_with('/');
    // The character after the prefix must be a separator: "/a/bc" starts with "/a/b" but has 'c'
    // there, so it lies outside.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace veyla
