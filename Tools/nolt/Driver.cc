#include "Driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "Commands.h"
#include "Foundation/Log.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Interfaces/Host.h"

namespace nolt {

namespace {

constexpr const char* kLeaksOption = "--leaks";
constexpr const char* kLogFilePath = "/tmp/nolt.log";

void checkLeaksAtExit() {
    unsetenv("MallocScribble");
    unsetenv("MallocGuardEdges");
    unsetenv("MallocStackLogging");
    std::fflush(nullptr);
    // The leak tool's result is not looked at: a missing tool only makes this command fail.
    int ignored = std::system(veyla::format("/usr/bin/drimble %u", static_cast<unsigned>(getpid())).c_str());
    (void)ignored;
}

// Re-executes the program without any "--leaks" word and with the allocator's debugging variables
// set; returns only when no argument asked for it. The program is /proc/self/exe, the very file
// running, never a name looked up again along PATH; its argv[0] stays as it was given.
void reexecuteForLeaksIfAsked(int argc, char** argv) {
    std::vector<char*> remaining;
    bool asked = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], kLeaksOption) == 0) asked = true;
        else remaining.push_back(argv[i]);
    }
    if (!asked) return;
    remaining.push_back(nullptr);
    unsetenv("QuZombieEnabled");
    setenv("MallocScribble", "YES", 1);
    setenv("MallocGuardEdges", "YES", 1);
    setenv("MallocStackLogging", "YES", 1);
    std::fflush(nullptr);
    if (remaining[0]) execv("/proc/self/exe", remaining.data());
    else errno = EFAULT;
    // In the manner of err(3): "program: exec: reason".
    int saved = errno;
    writeError(veyla::format("%s: exec: %s\n", programName(), std::strerror(saved)));
    exitProcess(71);
}

void handleLogOption() {
    unlink(kLogFilePath);  // a failure to delete is of no consequence
    writeOutput(veyla::format("Log file: %s\n", kLogFilePath));
    // Made anew and exclusively: a file or link that someone else put there after the unlink (the
    // folder is everyone's) is never appended to, so a run as root cannot be made to write into it.
    auto log = veyla::createFileExclusively(kLogFilePath, 0644);
    auto& containers = veyla::currentHost().containers;
    if (!log) {
        printWarning("%@; going on without a log", log.error());
        if (containers) containers->VeylaContainerDebugSetDebugFilePath("");
        return;
    }
    if (containers) containers->VeylaContainerDebugSetDebugFilePath(kLogFilePath);
}

std::string takeSubCommand(WordList& words) {
    auto word = shiftArgument(words);
    if (!word) usageError("sub-command expected");
    return *word;
}

void dispatchContainer(WordList& words) {
    std::string sub = takeSubCommand(words);
    if (sub == "acl") {
        std::string aclSub = takeSubCommand(words);
        if (aclSub == "verify" || aclSub == "validate") return aclValidateCommand(words);
        if (aclSub == "add") return aclAddCommand(words);
        if (aclSub == "update") return aclUpdateCommand(words);
        if (aclSub == "list") return aclListCommand(words);
        if (aclSub == "unrestrict") return aclUnrestrictCommand(words);
        usageError("unknown acl sub-command \"%@\"", aclSub);
    }
    if (sub == "path") return containerPathCommand(words);
    if (sub == "create") return containerCreateCommand(words);
    if (sub == "upgrade") return containerUpgradeCommand(words);
    if (sub == "migrate") return containerMigrateCommand(words);
    if (sub == "repair") return containerRepairCommand(words);
    usageError("unknown container sub-command \"%@\"", sub);
}

// Runs the command named by the word list; returns the status the process ends with.
int dispatch(WordList& words) {
    auto word = shiftArgument(words);
    if (!word) usageError("command expected");
    while (*word == "-p" || *word == "-l") {
        if (*word == "-p") setDisplayAbsolutePaths(true);
        else handleLogOption();
        word = shiftArgument(words);
        if (!word) usageError("command expected");
    }
    const std::string& command = *word;
    if (command == "container") {
        dispatchContainer(words);
        return 0;
    }
    if (command == "diagnose") return diagnoseCommand(words);
    if (command == "symlink") {
        std::string sub = takeSubCommand(words);
        if (sub != "list" && sub != "show") usageError("unknown symlink sub-command \"%@\"", sub);
        symlinkListCommand(words);
        return 0;
    }
    if (command == "sandbox") {
        std::string sub = takeSubCommand(words);
        if (sub != "check") usageError("unknown sandbox sub-command \"%@\"", sub);
        sandboxCheckCommand(words);
        return 0;
    }
    if (command == "entitlement") {
        std::string sub = takeSubCommand(words);
        if (sub != "check") usageError("unknown entitlement sub-command \"%@\"", sub);
        entitlementCheckCommand(words);
        return 0;
    }
    if (command == "help") {
        // Returned rather than thrown: the first exception of a run costs the unwinder's set-up,
        // a noticeable share of the shortest command.
        writeUsage();
        return 64;
    }
    usageError("unknown command \"%@\"", command);
}

}  // namespace

int runDriver(int argc, char** argv) {
    setProgramName(argc > 0 && argv[0] ? veyla::lastPathComponent(argv[0]) : std::string("nolt"));
    veyla::setLogProgramName(programName());
    try {
        reexecuteForLeaksIfAsked(argc, argv);
        if (std::getenv("MallocStackLogging") && !std::getenv("QuZombieEnabled")) std::atexit(checkLeaksAtExit);
        WordList words;
        for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
        int status = dispatch(words);
        std::fflush(outputStream());
        return status;
    } catch (const ProcessExit& exit) {
        return exit.status;
    } catch (const std::exception& e) {
        writeError(veyla::format("%s: internal error: %s\n", programName(), e.what()));
        return 70;
    }
}

}  // namespace nolt
