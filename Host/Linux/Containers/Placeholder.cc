// Stands in until the container store, sandbox library, redirector and identity service are built.
#include <cerrno>

#include "Linux/LinuxHost.h"

namespace veyla {

namespace {
Error notBuilt() { return Error::osStatus(-1, "the container store is not built yet"); }

// Calls that return a Result fail with notBuilt and the others give fixed answers, so no file is
// touched. The two error tests agree with each other: nothing counts as a permissions error, and
// nothing counts as repairable.
class PendingContainerStore : public ContainerStore {
public:
    Result<std::string> containerURLForCodeIdentity(const CodeIdentity&) override { return failure(notBuilt()); }
    Result<std::shared_ptr<VeylaMutableContainer>> containerForCodeIdentity(const CodeIdentity&, std::uint64_t) override {
        return failure(notBuilt());
    }
    Result<std::shared_ptr<VeylaContainer>> initWithPath(const std::string&) override { return failure(notBuilt()); }
    void VeylaContainerDebugSetDebugFilePath(const std::string&) override {}
    void VeylaContainerVerboseLogSetFile(std::FILE*) override {}
    bool VeylaContainerErrorsIsPermissionsError(const Error&) override { return false; }
    // Returns the error as it came, without adding the permissions details or the key that
    // announces them.
    Error VeylaContainerErrorsRecordPermissionsError(const std::string&, const Error& error, const std::string&, int) override {
        return error;
    }
    // Links stay unresolved here: the path comes back exactly as given.
    std::string VeylaUtilRealPathForPath(const std::string& path, int) override { return path; }
    bool isNonRepairableError(const Error&) override { return true; }
    // This signature has no Result to carry an error, so a caller must check for null before using
    // the client.
    std::unique_ptr<ContainerRepairClient> initWithContainerName(const std::string&) override { return nullptr; }
    std::string ContainerRepairClientRepairResultCString(int) override { return "not built yet"; }
};

// Keeps to the C convention of returning -1 with the reason in errno. ENOSYS means that the
// function is not implemented, and the path buffer is left unwritten.
class PendingSandboxLibrary : public SandboxLibrary {
public:
    int sandbox_container_path_for_pid(pid_t, char*, std::size_t) override { errno = ENOSYS; return -1; }
    int sandbox_check(pid_t, const char*, int) override { errno = ENOSYS; return -1; }
};

class PendingFolderRedirectorService : public FolderRedirectorService {
public:
    Result<std::shared_ptr<VeylaFolderRedirector>> folderRedirectorForUID(uid_t) override { return failure(notBuilt()); }
};

class PendingIdentityService : public IdentityService {
public:
    Result<std::vector<LocalUser>> localUsers() override { return failure(notBuilt()); }
};
}  // namespace

// The identity service passed in is not kept; the parameter is there to match the declaration in
// LinuxHost.h.
std::shared_ptr<ContainerStore> makeLinuxContainerStore(std::shared_ptr<CodeIdentityService>) {
    return std::make_shared<PendingContainerStore>();
}
std::shared_ptr<SandboxLibrary> makeLinuxSandboxLibrary() { return std::make_shared<PendingSandboxLibrary>(); }
std::shared_ptr<FolderRedirectorService> makeLinuxFolderRedirectorService() {
    return std::make_shared<PendingFolderRedirectorService>();
}
std::shared_ptr<IdentityService> makeLinuxIdentityService() { return std::make_shared<PendingIdentityService>(); }

}  // namespace veyla
