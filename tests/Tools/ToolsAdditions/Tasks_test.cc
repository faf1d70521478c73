// The task facility and its additions: children started without a shell, each in a process group of
// its own, with their output where the task says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ToolsAdditions/ToolsAdditions.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace nolt;
using testsupport::readFile;
using testsupport::TempDir;

// A script that prints how many arguments it got and then each on a line of its own.
std::string argumentPrinter(const TempDir& dir) {
    std::string path = dir / "print-arguments";
    // `"$@"` in quotes keeps each argument whole, and printf writes it unchanged where echo might
    // interpret a backslash or a leading dash.
    testsupport::writeFile(path, "#!/bin/sh\necho $#\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    // The script is started directly and not through a shell, so without the execute bit the
    // launch would fail.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::shared_ptr<FileHandle> fileForOutput(const std::string& path) {
    return ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(path);
}

// A failed ASSERT returns from this helper alone; the calling test goes on to its own
// expectations.
void runToEnd(Task& task) {
    ASSERT_TRUE(task.launch());
    ASSERT_TRUE(task.waitUntilExit());
}

TEST(Task, ArgumentsReachTheChildAsWordsUntouchedByAnyShell) {
    TempDir dir;
    std::string script = argumentPrinter(dir);
    struct Case {
        ToolsAdditions::Arguments arguments;
        std::string printed;
    };
    // An absent argument list and an empty one must both give the child no arguments. The third
    // case has six words a shell would split, expand or drop; the empty last one prints as a bare
    // newline, hence the two newlines at the end.
    const Case cases[] = {
        {std::nullopt, "0\n"},
        {std::vector<std::string>{}, "0\n"},
        {std::vector<std::string>{"two words", "$HOME", "; rm -rf x", "*", "`id`", ""},
         "6\ntwo words\n$HOME\n; rm -rf x\n*\n`id`\n\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a file of its own (out1, out2, out3), so no case can read what an earlier
        // one printed.
        std::string output = dir / ("out" + std::to_string(++n));
        auto out = fileForOutput(output);
        ASSERT_TRUE(out);
        auto task = ToolsAdditions::taskWithLaunchPath(script, c.arguments, out, out);
        runToEnd(*task);
        EXPECT_EQ(readFile(output), c.printed);
        EXPECT_EQ(task->terminationStatus(), 0);
    }
}

TEST(Task, OutputAndErrorsGoToTheirHandles) {
    TempDir dir;
    auto out = fileForOutput(dir / "out");
    auto err = fileForOutput(dir / "err");
    // Exit status 3 is used because 0 could not be told from a status that was never set.
    auto task = ToolsAdditions::taskWithLaunchPath("/bin/sh", std::vector<std::string>{"-c", "echo to-out; echo to-err >&2; exit 3"},
                                                   out, err);
    EXPECT_EQ(task->launchPath(), "/bin/sh");
    runToEnd(*task);
    EXPECT_EQ(task->terminationStatus(), 3);
    EXPECT_EQ(task->terminationReason(), Task::TerminationReason::exit);
    EXPECT_EQ(readFile(dir / "out"), "to-out\n");
    EXPECT_EQ(readFile(dir / "err"), "to-err\n");
}

// What a silent task prints reaches neither this process's streams nor any file: the test points
// its own standard output and standard error at a file while the child runs.
TEST(Task, ASilentTaskDiscardsEverything) {
    TempDir dir;
    std::string own = dir / "own-streams";
    // Close-on-exec keeps this descriptor out of the children. The copies that dup2 makes on 1 and
    // 2 do not carry the flag, so a child can still inherit those.
    int file = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Text still buffered here would otherwise be flushed into the file after the switch and spoil
    // the comparison.
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
    ::dup2(file, STDOUT_FILENO);
    ::dup2(file, STDERR_FILENO);
    auto task = ToolsAdditions::silentTaskWithLaunchPath("/bin/sh", std::vector<std::string>{"-c", "echo out; echo err >&2"});
    // The results are kept and asserted only after the streams are restored: an ASSERT failing
    // here would return with standard output and error still pointing at the file.
    TaskResult launched = task->launch();
    TaskResult waited = task->waitUntilExit();
    // This is the control. If the redirection did not work, the file would be empty whatever the
    // silent task did; "loud" in it proves that inherited output lands there.
    auto loud = ToolsAdditions::taskWithLaunchPath("/bin/sh", std::vector<std::string>{"-c", "echo loud"});
    TaskResult loudRun = loud->launch();
    if (loudRun) loudRun = loud->waitUntilExit();
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    ::close(file);
    ASSERT_TRUE(launched);
    ASSERT_TRUE(waited);
    ASSERT_TRUE(loudRun);
    // Only the task with inherited streams was heard.
    EXPECT_EQ(readFile(own), "loud\n");
}

TEST(Task, NoDescriptorButTheStandardStreamsReachesTheChild) {
    TempDir dir;
    int stray = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // no close-on-exec
    ASSERT_GE(stray, 0);
    // F_DUPFD picks the lowest free descriptor from 50 up, clear of the low numbers a shell may
    // open for itself, and the copy has no close-on-exec flag either.
    int high = ::fcntl(stray, F_DUPFD, 50);
    ASSERT_GE(high, 50);
    auto out = fileForOutput(dir / "out");
    // The test runs inside the child, where /proc/self is the child's own entry. The directory
    // behind the descriptor still exists, so an inherited descriptor would print "open".
    std::string probe = "if [ -e /proc/self/fd/" + std::to_string(high) + " ]; then echo open; else echo closed; fi";
    auto task = ToolsAdditions::taskWithLaunchPath("/bin/sh", std::vector<std::string>{"-c", probe}, out, out);
    runToEnd(*task);
    ::close(high);
    ::close(stray);
    EXPECT_EQ(readFile(dir / "out"), "closed\n");
}

TEST(Task, EachChildLeadsAProcessGroupOfItsOwn) {
    // Five minutes is far longer than the checks take, so the child is still running when it is
    // signalled.
    auto task = ToolsAdditions::silentTaskWithLaunchPath("/bin/sleep", std::vector<std::string>{"300"});
    ASSERT_TRUE(task->launch());
    pid_t pid = task->processIdentifier();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    EXPECT_TRUE(task->isRunning());
    task->terminate();
    ASSERT_TRUE(task->waitUntilExit());
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->terminationReason(), Task::TerminationReason::uncaughtSignal);
    // After death by a signal the status holds the signal's number, not an exit code.
    EXPECT_EQ(task->terminationStatus(), SIGTERM);
    // Once reaped, the child is not signalled again (its id may belong to someone else by now).
    task->terminate();
    EXPECT_FALSE(task->signalProcessGroup(0));
}

TEST(Task, FailuresAreReportedWithANameAndAReason) {
    TempDir dir;
    testsupport::writeFile(dir / "not-executable", "#!/bin/sh\n");
    // The directory is a case of its own because its execute bit means search permission, so a
    // check of that bit alone would let it through.
    for (const std::string& path : {std::string("/no/such/tool"), dir / "not-executable", dir.path()}) {
        auto task = ToolsAdditions::silentTaskWithLaunchPath(path, std::nullopt);
        TaskResult launched = task->launch();
        ASSERT_FALSE(launched) << path;
        EXPECT_EQ(launched.error().name, QuInvalidArgumentException);
        EXPECT_NE(launched.error().reason.find("launch path not accessible"), std::string::npos) << launched.error().reason;
        EXPECT_FALSE(task->isRunning());
        EXPECT_EQ(task->processIdentifier(), 0);
        EXPECT_FALSE(task->waitUntilExit()) << "a task never launched cannot be waited for";
    }
    auto task = ToolsAdditions::silentTaskWithLaunchPath("/bin/true", std::nullopt);
    runToEnd(*task);
    EXPECT_FALSE(task->launch()) << "a task is launched once";
}

}  // namespace
