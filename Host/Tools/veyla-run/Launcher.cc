#include "Launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Foundation/PinnedPath.h"
#include "Interfaces/Host.h"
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
    // Codes are compared only within this domain, since the same number in another domain means
    // another error.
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

// relative beneath folder for reading, links followed only while they stay beneath it.
int openBeneath(int folder, const std::string& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
}

// A copy of the open file in memory that nobody can change any more (sealed against writing,
// growing and shrinking, and against unsealing), positioned at its start.
Result<FileDescriptor> sealedCopy(int file, const std::string& shownPath) {
    // MFD_EXEC (Linux 6.3) says the copy is to be executed; older kernels know no such flag.
    constexpr unsigned kMfdExec = 0x10;
    FileDescriptor copy(static_cast<int>(syscall(SYS_memfd_create, "veyla-run", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec)));
    if (!copy && errno == EINVAL) copy = FileDescriptor(static_cast<int>(syscall(SYS_memfd_create, "veyla-run", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!copy) return failure(Error::posix(errno, "cannot make a copy of " + shownPath));
    off_t offset = 0;
    for (;;) {
        ssize_t n = sendfile(copy.get(), file, &offset, 1 << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(Error::posix(errno, "cannot copy " + shownPath, shownPath));
        if (n == 0) break;
    }
    if (fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return failure(Error::posix(errno, "cannot seal the copy of " + shownPath, shownPath));
    if (lseek(copy.get(), 0, SEEK_SET) != 0) return failure(Error::posix(errno, "cannot read the copy of " + shownPath, shownPath));
    return copy;
}

// Resolves links and gives an empty string on failure; runLauncher then finds no sealed path and
// refuses the program.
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
    // The bundle is opened once, following no link that someone other than root could have made;
    // its signature, its seal, the executable and the sandbox's rule for it all come from this
    // descriptor, so replacing the path later (by a link to "/", say) changes none of them.
    auto opened = openPinnedPath(bundlePath, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        // A path that is missing or no folder is told apart as reading a bundle tells it.
        if (auto byPath = codesigning::staticCodeIdentity(bundlePath); !byPath)
            return report(statusForSignatureError(byPath.error()), format("%@: %@", bundlePath, byPath.error()));
        return report(sandbox::kExitFailed, format("%@: %@", bundlePath, opened.error()));
    }
    auto read = codesigning::readSignedBundle(OpenFolder(std::move(*opened), bundlePath));
    if (!read) return report(statusForSignatureError(read.error()), format("%@: %@", bundlePath, read.error()));
    auto code = std::make_shared<const codesigning::LinuxCodeIdentity>(std::move(read->bundle), std::move(read->signature), std::nullopt);
    const auto& bundle = *code->bundle();
    auto name = bundle.bundleExecutable();
    if (!name || name->empty() || name->find('/') != std::string::npos)
        return report(sandbox::kExitFailed, format("%@: its Info.plist names no main executable (\"BundleExecutable\")", bundlePath));
    const std::string relative = std::string(codesigning::kExecutablesFolder) + "/" + *name;
    const std::string executable = appendingPathComponent(bundlePath, relative);

    // Opened beneath the bundle held (a link inside it may lead elsewhere inside it, never out), and
    // before the signature is checked: what is copied below is this open file, which must then prove
    // to be the sealed one.
    FileDescriptor program(openBeneath(bundle.folder->fd(), relative));
    if (!program) return report(sandbox::kExitFailed, format("cannot open the main executable %@: %s", executable, std::strerror(errno)));
    struct stat st {};
    if (fstat(program.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return report(sandbox::kExitFailed, format("the main executable %@ is not a regular file", executable));

    if (auto intact = code->checkSignature(); !intact)
        return report(statusForSignatureError(intact.error()), format("%@: the signature does not hold: %@", bundlePath, intact.error()));
    // The file opened is the one the seal names (a link to a file inside the bundle is sealed as
    // that file): where the kernel says the two descriptors are.
    const std::string bundleReal = realPathOf(format("/proc/self/fd/%d", bundle.folder->fd()));
    const std::string openedPath = realPathOf(format("/proc/self/fd/%d", program.get()));
    const std::string sealedPath = !bundleReal.empty() && pathIsInside(openedPath, bundleReal) && openedPath != bundleReal
                                       ? openedPath.substr(bundleReal.size() + 1)
                                       : std::string();
    const Value* sealed = sealedPath.empty() ? nullptr : lookup(code->signature()->seal, {sealedPath});
    // What runs is a sealed copy, hashed after it can no longer change: the file in the bundle could
    // be written again by anyone who may write it, up to the moment it is executed.
    auto copy = sealedCopy(program.get(), executable);
    if (!copy) return report(sandbox::kExitFailed, format("%@", copy.error()));
    program = FileDescriptor();
    auto digest = codesigning::sha256HexOfDescriptor(copy->get(), executable);
    if (!digest) return report(sandbox::kExitFailed, format("%@", digest.error()));
    if (!sealed || !sealed->isString() || sealed->string() != *digest)
        return report(sandbox::kExitNotPermitted,
                      format("%@: the main executable %@ that was opened is not the one the signature seals (it was replaced)", bundlePath,
                             relative));
    if (lseek(copy->get(), 0, SEEK_SET) != 0)
        return report(sandbox::kExitFailed, format("cannot read the copy of %@: %s", executable, std::strerror(errno)));

    const Value* marked = lookup(bundle.info, {sandbox::kLauncherInfoKey});
    if (!marked || !marked->isBoolean() || !marked->boolean())
        return report(sandbox::kExitNotPermitted,
                      format("%@ is not made for the launcher: its Info.plist must hold \"%s\" = true, so that container repair "
                             "rebuilds its profile without running the program",
                             bundlePath, sandbox::kLauncherInfoKey));

    // A script is read by its interpreter through /dev/fd/N: that descriptor stays open across exec.
    char start[2] = {};
    bool script = pread(copy->get(), start, sizeof start, 0) == 2 && start[0] == '#' && start[1] == '!';
    if (script && fcntl(copy->get(), F_SETFD, 0) != 0)
        return report(sandbox::kExitFailed, format("cannot hand %@ to its interpreter: %s", executable, std::strerror(errno)));

    Host& host = currentHost();
    sandbox::LaunchedCode launched{bundlePath, copy->get()};
    auto entered = sandbox::enterSandboxForIdentity(*code, *host.containers, sandbox::kRuntimeSettingsPath, &launched);
    if (!entered) return report(sandbox::exitStatusForEntryFailure(entered.error()), format("cannot enter the sandbox: %@", entered.error()));
    if (sandbox::exitsAfterEntry()) std::exit(0);
    setenv(sandbox::kLaunchedContainerVariable, entered->c_str(), 1);
    setenv(sandbox::kLaunchedBundleVariable, bundlePath.c_str(), 1);

    std::vector<char*> arguments{const_cast<char*>(executable.c_str())};
    for (int i = first + 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    fexecve(copy->get(), arguments.data(), environ);
    return report(sandbox::kExitFailed, format("cannot execute %@: %s", executable, std::strerror(errno)));
}

}  // namespace veyla::launcher
