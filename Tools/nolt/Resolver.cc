#include "Resolver.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>

#include "Foundation/Paths.h"
#include "Interfaces/Host.h"
#include "RepairStep.h"

namespace nolt {

namespace {

bool isAnyOf(const std::string& word, std::initializer_list<const char*> choices) {
    for (const char* choice : choices)
        if (word == choice) return true;
    return false;
}

// A file URL names an absolute location: a relative path is taken relative to the current folder.
std::string absolutePath(const std::string& path) {
    // An empty path is passed on as it is and does not become the current folder.
    if (path.empty() || path.front() == '/') return path;
    std::string cwd;
    // The buffer doubles from 256 bytes up to 1 MiB while getcwd reports ERANGE: a folder path of
    // 300 bytes fails at 256 and fits at 512. Past the limit cwd stays empty and the path is
    // returned unchanged.
    for (std::size_t size = 256; size <= (1u << 20); size *= 2) {
        std::string buffer(size, '\0');
        if (getcwd(buffer.data(), buffer.size())) {
            // Copying through c_str() stops at the terminator, so the unused zero bytes of the
            // buffer do not end up in the path.
            cwd = buffer.c_str();
            break;
        }
        if (errno != ERANGE) return path;  // no current folder to be relative to: leave it to the host
    }
    if (cwd.empty()) return path;
    return veyla::standardizePath(veyla::appendingPathComponent(cwd, path));
}

}  // namespace

pid_t processIdentifierFromWord(const std::string& word) {
    std::size_t i = 0;
    while (i < word.size() && (word[i] == ' ' || (word[i] >= '\t' && word[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
        negative = word[i] == '-';
        ++i;
    }
    // Accumulate the magnitude, stopping once it is past the 32-bit range: the value is clamped.
    constexpr std::int64_t kLimit = static_cast<std::int64_t>(INT32_MAX) + 1;
    // 64 bits leave room for one digit past the limit. For "99999999999" the tenth digit gives
    // 9999999999, the eleventh is skipped, and the result is clamped to 2147483647.
    std::int64_t magnitude = 0;
    for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
        if (magnitude <= kLimit) magnitude = magnitude * 10 + (word[i] - '0');
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<pid_t>(value);
}

veyla::CodeIdentityRef codeIdentityForAppAtPathWithFatalFailure(const std::string& path, bool fatal) {
    auto identity = veyla::currentHost().codeIdentity->codeIdentityOfApplicationAtURL(absolutePath(path));
    // The lookup can fail with an error or succeed with a null identity; both count as failure
    // below, but only the first has a description to print.
    if (identity && *identity) return *identity;
    if (!fatal) return nullptr;
    if (!identity) fatalError(69, "unable to load code identity for %@: %@", path, errorDescription(identity.error()));
    fatalError(69, "unable to load code identity for %@: %@", path, nullptr);
}

namespace {

// The lookup once its container is named: opened by open as a repair step, shown as path.
veyla::CodeIdentityRef identityOfContainer(const std::string& path, const std::string& containerName, bool fatal,
                                           const std::function<veyla::Result<std::shared_ptr<veyla::VeylaContainer>>()>& open) {
    std::shared_ptr<veyla::VeylaContainer> container;
    bool opened = performRepairStep(containerName, "open container for determination of the application",
                                    [&]() -> veyla::Status {
                                        auto result = open();
                                        if (!result) return veyla::failure(result.error());
                                        container = *result;
                                        return {};
                                    });
    if (!opened || !container) {
        printLine("   Could not open container for path: %@", path);
        if (fatal) exitProcess(1);
        return nullptr;
    }

    std::optional<std::string> bundlePath;
    if (auto info = container->sandboxProfileDataValidationInfo()) {
        const veyla::Value* entry =
            veyla::lookup(*info, {"SandboxProfileDataValidationParametersKey", "application_bundle"});
        if (entry && entry->isString()) bundlePath = entry->string();
    }
    if (!bundlePath) {
        printWarning("**** failed to get application bundle path from container at: %@", path);
        if (fatal) exitProcess(1);
        return nullptr;
    }

    if (auto identity = codeIdentityForAppAtPathWithFatalFailure(*bundlePath, false)) return identity;
    printWarning("**** failed to get CodeIdenity for container path: %@, bundle path: %@", path, *bundlePath);
    if (fatal) exitProcess(1);
    return nullptr;
}

}  // namespace

veyla::CodeIdentityRef codeIdentityForContainerAtPathWithFatalFailure(const std::string& path, bool fatal) {
    auto& store = *veyla::currentHost().containers;
    const std::string realPath = store.VeylaUtilRealPathForPath(veyla::standardizePath(path), 0);
    return identityOfContainer(realPath, veyla::lastPathComponent(realPath), fatal,
                               [&] { return store.initWithPath(realPath); });
}

veyla::CodeIdentityRef codeIdentityForContainerInFolder(const veyla::OpenFolder& folder, const std::string& name) {
    auto& store = *veyla::currentHost().containers;
    return identityOfContainer(folder.pathOf(name), name, false, [&] { return store.initWithEntryOfFolder(folder, name); });
}

veyla::CodeIdentityRef codeIdentityForApplicationSpecification(WordList& words, pid_t* pid) {
    // Cleared before any word is read, so that routes other than the process id leave 0;
    // sandboxCheckCommand takes 0 to mean that no process was named.
    if (pid) *pid = 0;
    auto first = shiftArgument(words);
    if (!first) usageError("missing application specification");
    const std::string& word = *first;
    veyla::Host& host = veyla::currentHost();

    if (isAnyOf(word, {"-b", "-bundle", "--bundle"})) {
        auto bundleIdentifier = shiftArgument(words);
        if (!bundleIdentifier) usageError("bundle identifier not specified");
        auto appPath = host.workspace->absolutePathForAppBundleWithIdentifier(*bundleIdentifier);
        // Status 65 means the application could not be found; 69 means it was found but gave no
        // identity.
        if (!appPath) fatalError(65, "unable to resolve application path for bundle \"%@\"", *bundleIdentifier);
        return codeIdentityForAppAtPathWithFatalFailure(*appPath, true);
    }
    if (isAnyOf(word, {"-f", "-file", "--file"})) {
        auto appPath = shiftArgument(words);
        if (!appPath) usageError("application path not specified");
        return codeIdentityForAppAtPathWithFatalFailure(*appPath, true);
    }
    if (isAnyOf(word, {"-p", "-pid", "--pid"})) {
        auto pidWord = shiftArgument(words);
        if (!pidWord) usageError("process identifier not specified");
        pid_t processIdentifier = processIdentifierFromWord(*pidWord);
        if (pid) *pid = processIdentifier;
        auto identity = host.codeIdentity->dynamicCodeIdentityForProcessIdentifier(processIdentifier);
        // The message shows the id as an unsigned 32-bit number, as "%u" of a pid_t does.
        const auto shownPid = static_cast<std::uint32_t>(processIdentifier);
        // For "--pid -1" the lookup receives -1 and the message shows 4294967295.
        if (!identity) fatalError(69, "unable to load code identity of pid %u: %@", shownPid, errorDescription(identity.error()));
        if (!*identity) fatalError(69, "unable to load code identity of pid %u: %@", shownPid, nullptr);
        return *identity;
    }
    if (word == "--container-path") {
        auto containerPath = shiftArgument(words);
        if (!containerPath) usageError("container path not specified");
        return codeIdentityForContainerAtPathWithFatalFailure(*containerPath, true);
    }
    // Must stay last: a word that matches no option above, even one starting with a dash, is
    // looked up as an application name.
    auto appPath = host.workspace->fullPathForApplication(word);
    if (!appPath) fatalError(65, "unable to resolve path for application \"%@\"", word);
    return codeIdentityForAppAtPathWithFatalFailure(*appPath, true);
}

}  // namespace nolt
