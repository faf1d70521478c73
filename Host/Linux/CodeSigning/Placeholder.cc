// Stands in until the code-identity service and the workspace are built.
#include "Linux/LinuxHost.h"

namespace veyla {

namespace {
// The one error shared by the three service methods below.
Error notBuilt() { return Error::osStatus(-1, "code signing is not built yet"); }

// Each call fails without looking at its argument, so callers get an error to report and not a
// null identity or requirement.
class PendingCodeIdentityService : public CodeIdentityService {
public:
    Result<CodeIdentityRef> codeIdentityOfApplicationAtURL(const std::string&) override { return failure(notBuilt()); }
    Result<CodeIdentityRef> dynamicCodeIdentityForProcessIdentifier(pid_t) override { return failure(notBuilt()); }
    Result<CodeRequirementRef> initWithText(const std::string&) override { return failure(notBuilt()); }
};

// The lookups return optionals, which have no room for an error. They answer with nothing, which a
// caller cannot tell apart from an application that was not found.
class PendingWorkspace : public Workspace {
public:
    std::optional<std::string> fullPathForApplication(const std::string&) override { return std::nullopt; }
    std::optional<std::string> absolutePathForAppBundleWithIdentifier(const std::string&) override { return std::nullopt; }
    void selectFile(const std::string&) override {}
    std::optional<std::string> bundleExecutablePath(const std::string&) override { return std::nullopt; }
    std::optional<std::string> bundleIdentifier(const std::string&) override { return std::nullopt; }
};
}  // namespace

// Each call makes a new object; neither class has state to share.
std::shared_ptr<CodeIdentityService> makeLinuxCodeIdentityService() { return std::make_shared<PendingCodeIdentityService>(); }
std::shared_ptr<Workspace> makeLinuxWorkspace() { return std::make_shared<PendingWorkspace>(); }

}  // namespace veyla
