/*
 * Finds applications by name or by bundle identifier in an ordered list of folders, and reads
 * single facts out of a bundle. Lookup by name asks only whether a folder exists, while the
 * identifier search and the bundle queries go through readBundle at each call, as the class keeps
 * no results. A failed step gives an empty optional without a reason.
 */
#include "Linux/Workspace/LinuxWorkspace.h"

#include <sys/stat.h>

#include <algorithm>

#include "Foundation/FileTree.h"
#include "Foundation/Paths.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/Workspace/FileBrowserReveal.h"
#include "Linux/LinuxHost.h"
#include "Linux/Sandbox/SandboxRuntime.h"

namespace veyla::workspace {

namespace {

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that cannot be listed gives an empty list, so a missing "~/Applications" is passed over
// and the search goes on with the next folder.
std::vector<std::string> sortedEntries(const std::string& folder) {
    std::vector<std::string> names;
    auto entries = listFolder(folder);
    if (!entries) return names;
    for (auto& entry : *entries) names.push_back(std::move(entry.name));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<std::string> applicationFolders() {
    return {appendingPathComponent(homeDirectory(), "Applications"), "/Applications"};
}

std::optional<std::string> LinuxWorkspace::fullPathForApplication(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    // "Editor" and "Editor.app" both look for "Editor.app"; "Editor.APP" looks for
    // "Editor.APP.app", because the suffix test is case-sensitive.
    std::string entry = name.ends_with(".app") ? name : name + ".app";
    for (const auto& folder : folders()) {
        std::string candidate = appendingPathComponent(folder, entry);
        if (isFolder(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> LinuxWorkspace::absolutePathForAppBundleWithIdentifier(const std::string& bundleIdentifier) {
    for (const auto& folder : folders()) {
        for (const auto& name : sortedEntries(folder)) {
            if (!name.ends_with(".app")) continue;
            auto bundle = codesigning::readBundle(appendingPathComponent(folder, name));
            if (bundle && bundle->bundleIdentifier() == bundleIdentifier) return bundle->path;
        }
    }
    return std::nullopt;
}

void LinuxWorkspace::selectFile(const std::string& path) { revealInFileBrowser(path); }

std::optional<std::string> LinuxWorkspace::bundleLauncherPath(const std::string& bundlePath) {
    auto bundle = codesigning::readBundle(bundlePath);
    if (!bundle) return std::nullopt;
    const Value* marked = lookup(bundle->info, {sandbox::kLauncherInfoKey});
    // The type is tested before boolean() reads the value, so a missing key, the text "true" and a
    // plain false all give nothing.
    if (!marked || !marked->isBoolean() || !marked->boolean()) return std::nullopt;
    return std::string(sandbox::kLauncherPath);
}

std::optional<std::string> LinuxWorkspace::bundleExecutablePath(const std::string& bundlePath) {
    auto bundle = codesigning::readBundle(bundlePath);
    if (!bundle) return std::nullopt;
    auto executable = bundle->bundleExecutable();
    // The name is read from the bundle and must be a single path component; one like "../../tool"
    // would lead out of the executables folder.
    if (!executable || executable->empty() || executable->find('/') != std::string::npos || *executable == "." ||
        *executable == "..")
        return std::nullopt;
    std::string path = appendingPathComponent(appendingPathComponent(bundle->path, codesigning::kExecutablesFolder), *executable);
    struct stat st;
    // A folder of that name is refused like a missing file; execute permission is not tested here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

std::optional<std::string> LinuxWorkspace::bundleIdentifier(const std::string& bundlePath) {
    auto bundle = codesigning::readBundle(bundlePath);
    if (!bundle) return std::nullopt;
    return bundle->bundleIdentifier();
}

}  // namespace veyla::workspace

namespace veyla {

std::shared_ptr<Workspace> makeLinuxWorkspace() { return std::make_shared<workspace::LinuxWorkspace>(); }

}  // namespace veyla
