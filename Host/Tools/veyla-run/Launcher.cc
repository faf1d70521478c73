#include "Launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Format.h"
#include "Foundation/Paths.h"
#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/CodeSigning/LinuxCodeIdentity.h"
#include "Linux/CodeSigning/Sha256.h"
#include "Linux/LinuxHost.h"
#include "Linux/Sandbox/SandboxRuntime.h"

extern char** environ;

namespace veyla::launcher {

namespace {

constexpr const char* kUsage = "usage: veyla-run [--] APP [ARGUMENTS...]\n";

int report(int status, const std::string& message) {
    std::fprintf(stderr, "veyla-run: %s\n", message.c_str());
    return status;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "veyla-run: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Signatures that are missing, malformed or broken refuse the code; anything else (no bundle, a
// file that cannot be read) is a failure.
int statusForSignatureError(const Error& error) {
    if (error.domain != QuOSStatusErrorDomain) return sandbox::kExitFailed;
    switch (error.code) {
    case codesigning::kCodeUnsignedStatus:
    case codesigning::kSignatureMalformedStatus:
    case codesigning::kCodeHashMismatchStatus:
    case codesigning::kSealBrokenStatus:
        return sandbox::kExitNotPermitted;
    default:
        return sandbox::kExitFailed;
    }
}

std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The bundle APP names: a path when it holds a "/" or ends in ".app", else the application of that
// name as the workspace finds it.
std::optional<std::string> bundleNamed(const std::string& app) {
    if (app.find('/') != std::string::npos || app.ends_with(".app")) return codesigning::absoluteStandardPath(app);
    return makeLinuxWorkspace()->fullPathForApplication(app);
}

}  // namespace

int runLauncher(int argc, char** argv) {
    int first = 1;
    if (first < argc && (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) {
        ++first;
    } else if (first < argc && argv[first][0] == '-') {
        return usageError(format("unknown option %s", argv[first]));
    }
    if (first >= argc) return usageError("no application given");
    const std::string app = argv[first];
    if (app.empty()) return usageError("the application is an empty word");

    auto found = bundleNamed(app);
    if (!found) return report(sandbox::kExitFailed, format("no application named %s in ~/Applications or /Applications", app));
    const std::string& bundlePath = *found;
    auto identity = codesigning::staticCodeIdentity(bundlePath);
    if (!identity) return report(statusForSignatureError(identity.error()), format("%@: %@", bundlePath, identity.error()));
    auto code = std::dynamic_pointer_cast<const codesigning::LinuxCodeIdentity>(*identity);
    if (!code || !code->bundle()) return report(sandbox::kExitFailed, format("%@ is not an application bundle", bundlePath));
    const auto& bundle = *code->bundle();
    auto name = bundle.bundleExecutable();
    if (!name || name->empty() || name->find('/') != std::string::npos)
        return report(sandbox::kExitFailed, format("%@: its Info.plist names no main executable (\"BundleExecutable\")", bundlePath));
    const std::string relative = std::string(codesigning::kExecutablesFolder) + "/" + *name;
    const std::string executable = appendingPathComponent(bundlePath, relative);

    // Opened before the signature is checked: what runs is this open file, which must then prove
    // to be the sealed one, so swapping the file after the check cannot put other code in its place.
    FileDescriptor program(open(executable.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!program) return report(sandbox::kExitFailed, format("cannot open the main executable %@: %s", executable, std::strerror(errno)));
    struct stat st {};
    if (fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return report(sandbox::kExitFailed, format("the main executable %@ is not a regular file", executable));

    if (auto intact = code->checkSignature(); !intact)
        return report(statusForSignatureError(intact.error()), format("%@: the signature does not hold: %@", bundlePath, intact.error()));
    // The file opened is the one the seal names (a link to a file inside the bundle is sealed as
    // that file), with the bytes the seal records.
    const std::string bundleReal = realPathOf(bundlePath);
    const std::string opened = realPathOf(format("/proc/self/fd/%d", program.get()));
    const std::string sealedPath = !bundleReal.empty() && pathIsInside(opened, bundleReal) && opened != bundleReal
                                       ? opened.substr(bundleReal.size() + 1)
                                       : std::string();
    const Value* sealed = sealedPath.empty() ? nullptr : lookup(code->signature()->seal, {sealedPath});
    auto digest = codesigning::sha256HexOfDescriptor(program.get(), executable);
    if (!digest) return report(sandbox::kExitFailed, format("%@", digest.error()));
    if (!sealed || !sealed->isString() || sealed->string() != *digest)
        return report(sandbox::kExitNotPermitted,
                      format("%@: the main executable %@ that was opened is not the one the signature seals (it was replaced)", bundlePath,
                             relative));

    const Value* marked = lookup(bundle.info, {sandbox::kLauncherInfoKey});
    if (!marked || !marked->isBoolean() || !marked->boolean())
        return report(sandbox::kExitNotPermitted,
                      format("%@ is not made for the launcher: its Info.plist must hold \"%s\" = true, so that container repair "
                             "rebuilds its profile without running the program",
                             bundlePath, sandbox::kLauncherInfoKey));

    // A script is read by its interpreter through /dev/fd/N: that descriptor stays open across exec.
    char start[2] = {};
    bool script = pread(program.get(), start, sizeof start, 0) == 2 && start[0] == '#' && start[1] == '!';
    if (script && fcntl(program.get(), F_SETFD, 0) != 0)
        return report(sandbox::kExitFailed, format("cannot hand %@ to its interpreter: %s", executable, std::strerror(errno)));

    auto codeIdentity = makeLinuxCodeIdentityService();
    auto store = makeLinuxContainerStore(codeIdentity);
    auto entered = sandbox::enterSandboxForIdentity(*code, *store, sandbox::kRuntimeSettingsPath, true);
    if (!entered) return report(sandbox::exitStatusForEntryFailure(entered.error()), format("cannot enter the sandbox: %@", entered.error()));
    if (sandbox::exitsAfterEntry()) std::exit(0);
    setenv(sandbox::kLaunchedContainerVariable, entered->c_str(), 1);

    std::vector<char*> arguments{const_cast<char*>(executable.c_str())};
    for (int i = first + 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    fexecve(program.get(), arguments.data(), environ);
    return report(sandbox::kExitFailed, format("cannot execute %@: %s", executable, std::strerror(errno)));
}

}  // namespace veyla::launcher
