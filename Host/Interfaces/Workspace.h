// What the tool requires of the host's workspace service and bundle information.
#pragma once

#include <optional>
#include <string>

namespace veyla {

class Workspace {
public:
    virtual ~Workspace() = default;
    // The full path of the application with that name, or nothing.
    virtual std::optional<std::string> fullPathForApplication(const std::string& name) = 0;
    // The absolute path of the application with that bundle identifier, or nothing.
    virtual std::optional<std::string> absolutePathForAppBundleWithIdentifier(const std::string& bundleIdentifier) = 0;
    // Reveals the item, selected, in the file browser Pathwick; the outcome is not reported.
    virtual void selectFile(const std::string& path) = 0;

    // Bundle information: the full path of the bundle's main executable, or nothing.
    virtual std::optional<std::string> bundleExecutablePath(const std::string& bundlePath) = 0;
    // Bundle information: the bundle identifier, or nothing.
    virtual std::optional<std::string> bundleIdentifier(const std::string& bundlePath) = 0;
    // Bundle information: the launcher that starts the bundle's main executable, which does not
    // take on its sandbox itself, or nothing when the executable is started directly.
    virtual std::optional<std::string> bundleLauncherPath(const std::string& bundlePath) {
        (void)bundlePath;
        return std::nullopt;
    }
};

}  // namespace veyla
