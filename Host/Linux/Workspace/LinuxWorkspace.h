// The Linux workspace service and bundle information: applications found in the application
// folders, bundle facts from Info.plist, and revealing an item in the file browser.
#pragma once

#include <string>
#include <vector>

#include "Interfaces/Workspace.h"

namespace veyla::workspace {

// The folders searched for applications, in order: "~/Applications", then "/Applications".
std::vector<std::string> applicationFolders();

class LinuxWorkspace : public Workspace {
public:
    // Searches folders in order; with none given, applicationFolders() at each call.
    explicit LinuxWorkspace(std::vector<std::string> folders = {}) : folders_(std::move(folders)) {}

    // "NAME.app" (or NAME itself when it ends in ".app") directly inside the first application
    // folder holding it; exact and case-sensitive. Nothing for a name with a "/" in it.
    std::optional<std::string> fullPathForApplication(const std::string& name) override;
    // The first bundle, folders in order and entries in byte order of their names, whose
    // "BundleIdentifier" equals bundleIdentifier. Entries that are no bundles are skipped.
    std::optional<std::string> absolutePathForAppBundleWithIdentifier(const std::string& bundleIdentifier) override;
    void selectFile(const std::string& path) override;
    // Contents/Executables/<BundleExecutable> when Info.plist names it and that file exists.
    std::optional<std::string> bundleExecutablePath(const std::string& bundlePath) override;
    std::optional<std::string> bundleIdentifier(const std::string& bundlePath) override;
    // The launcher (veyla-run) when Info.plist holds "VeylaLauncher" = true.
    std::optional<std::string> bundleLauncherPath(const std::string& bundlePath) override;

private:
    std::vector<std::string> folders() const { return folders_.empty() ? applicationFolders() : folders_; }
    std::vector<std::string> folders_;
};

}  // namespace veyla::workspace
