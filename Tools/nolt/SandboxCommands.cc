// sandbox check
#include <cerrno>
#include <cstring>

#include "Commands.h"
#include "Interfaces/Host.h"
#include "Resolver.h"

namespace nolt {

namespace {
// The size the sandbox library is given for a container path.
constexpr std::size_t kContainerPathBufferSize = 1024;
}  // namespace

void sandboxCheckCommand(WordList& words) {
    pid_t pid = 0;
    // Failures end the process inside this call, so the identity can be dereferenced without a
    // check.
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words, &pid);
    const std::string name = displayNameForCodeIdentity(*identity);
    printLine("%@:", name);
    printLine("%@", identity->isVeylaSandboxed() ? "\tsigned with Veyla entitlements" : "\tnot signed with Veyla entitlements");
    // The rest concerns a running process, so a specification that names only an application stops
    // after the signing line.
    if (pid == 0) return;

    veyla::SandboxLibrary& library = *veyla::currentHost().sandbox;
    char buffer[kContainerPathBufferSize];
    errno = 0;
    const int found = library.sandbox_container_path_for_pid(pid, buffer, sizeof buffer);
    // Copied at once, because later library calls may change errno.
    const int pathErrno = errno;
    if (found == 0) {
        // A path that filled the buffer without its terminator was cut: never show it as if whole.
        if (!std::memchr(buffer, '\0', sizeof buffer))
            fatalError(71, "failed to get container path for %@: %s", name, std::strerror(ENAMETOOLONG));
        printLine("\trunning with Veyla enabled");
        printLine("\tcontainer path is %@", displayPath(std::string(buffer)));
        return;
    }
    // ENOTSUP is not treated as a failure: like a positive result, it means running without Veyla,
    // and the plain sandbox check follows.
    if (found < 0 && pathErrno != ENOTSUP)
        fatalError(71, "failed to get container path for %@: %s", name, std::strerror(pathErrno));

    printLine("\trunning without Veyla enabled");
    errno = 0;
    const int sandboxed = library.sandbox_check(pid, nullptr, 0);
    const int checkErrno = errno;
    // A negative result is an error and exactly 1 means sandboxed; other results print as
    // unsandboxed.
    if (sandboxed < 0) fatalError(71, "cannot get sandbox status of %@: %s", name, std::strerror(checkErrno));
    printLine("%@", sandboxed == 1 ? "\trunning in a sandbox" : "\trunning unsandboxed");
}

}  // namespace nolt
