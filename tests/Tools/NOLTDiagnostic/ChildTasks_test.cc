// The child-task runner: what each run records, where the output goes, and ending every child that
// is still running. Whether a child is gone is read from the process table, not inferred from time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NOLTDiagnostic/NOLTDiagnostic.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nolt::NOLTDiagnostic;
using testsupport::readFile;
using testsupport::TempDir;
using Words = std::vector<std::string>;

// The processes of a process group that have not ended (zombies count as ended).
std::vector<pid_t> liveMembersOfGroup(pid_t group) {
    // Groups are found by reading the stat file of every process, since a member need not be a
    // child of this program: a grandchild left behind by its parent still belongs to the group.
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the directories named by a number are processes; /proc holds many other entries.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // A process may end between the listing and this read. Its file then can't be read, and it
        // rightly counts as gone.
        if (!std::getline(in, stat)) continue;
        // The second field is the program name in parentheses, which may itself contain spaces or
        // a closing parenthesis. Only the last one reliably ends it.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Skips the parenthesis and the space after it. From "812 (a) b) S 1 800" this leaves "S 1
        // 800", so the state is S, the parent 1 and the group 800.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        long parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
    }
    return members;
}

// Applies the same rule as the group search to one process: no readable stat file, a zombie or a
// dead state all mean ended. The size is checked before the state character is read.
bool processIsAlive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Polls a condition that the test waits for; a generous bound keeps a fault from hanging the suite.
template <class Condition>
bool eventually(Condition condition) {
    // A steady clock, so that a change of the system time neither shortens nor stretches the
    // bound. The condition is tested before the time, so it gets at least one try and a result
    // that is already true costs no sleep.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The framework makes a new fixture object for each test, so every test starts with its own
// folder, collector and event log.
class ChildTasks : public testing::Test {
protected:
    void SetUp() override {
        diagnostic = NOLTDiagnostic::initWithPath(bundle);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // collector without checking it for null.
        ASSERT_TRUE(diagnostic);
    }
    // The lines of the event log, each event without its time; child output lines as they are.
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(bundle + "/diagnostic_log.txt"));
        // Takes one or two digits for the hour and is anchored to the start of the line: "9:05:07:
        // before" becomes "before", while a line printed by a child has no such stamp and stays
        // whole.
        const std::regex stamp(R"(^[0-9]{1,2}:[0-9]{2}:[0-9]{2}: )");
        for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
        return lines;
    }

    // Must stay declared above bundle, whose initial value is built from it. Members are destroyed
    // in reverse order, so the fixture releases its collector before the folder object goes.
    TempDir dir;
    std::string bundle = dir / "VeylaDiagnostic.veyladiag";
    std::shared_ptr<NOLTDiagnostic> diagnostic;
};

TEST_F(ChildTasks, FileRunsRecordTheCommandAndANonZeroStatus) {
    struct Case {
        Words arguments;
        std::string output;
        std::vector<std::string> events;
    };
    // Both output streams of the child end up in the one file. A status of 0 leaves no line of its
    // own in the log; only another status adds the "exited with" line between start and end.
    const Case cases[] = {
        {{"-c", "echo out; echo err >&2"},
         "out\nerr\n",
         {"Executing '/bin/sh -c echo out; echo err >&2'", "End of '/bin/sh -c echo out; echo err >&2'"}},
        {{"-c", "exit 3"},
         "",
         {"Executing '/bin/sh -c exit 3'", "'/bin/sh -c exit 3' exited with status '3'", "End of '/bin/sh -c exit 3'"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        TempDir fresh;
        // Each case gets a collector and folder of its own, so that the log holds the events of
        // this single run and can be compared whole.
        auto collector = NOLTDiagnostic::initWithPath(fresh / "b.veyladiag");
        ASSERT_TRUE(collector);
        // The folders in this path don't exist yet; the run has to make them.
        std::string file = "sub/folder/out" + std::to_string(++n) + ".txt";
        collector->addOutputOfTask("/bin/sh", c.arguments, file);
        EXPECT_EQ(readFile(fresh / ("b.veyladiag/" + file)), c.output);
        std::vector<std::string> lines;
        std::istringstream in(readFile(fresh / "b.veyladiag/diagnostic_log.txt"));
        // The first colon followed by a space is the one that ends the time, since the colons
        // within the time are followed by digits. Cutting there leaves the event text.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(": ") + 2));
        EXPECT_EQ(lines, c.events);
        EXPECT_EQ(collector->registeredChildTaskCount(), 0u);
    }
}

TEST_F(ChildTasks, PlainRunsReturnTheStatusAndNameTheLaunchPathAlone) {
    // The status comes back to the caller here. The log line for it names only '/bin/sh', whereas
    // a run into a file names the whole command in the same place.
    auto task = nolt::ToolsAdditions::silentTaskWithLaunchPath("/bin/sh", Words{"-c", "exit 3"});
    EXPECT_EQ(diagnostic->_runTask(task), 3);
    EXPECT_EQ(diagnostic->_runTask(nolt::ToolsAdditions::silentTaskWithLaunchPath("/bin/true", Words{})), 0);
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Executing '/bin/sh -c exit 3'",
                              "'/bin/sh' exited with status '3'",
                              "End of '/bin/sh -c exit 3'",
                              "Executing '/bin/true '",  // an empty arguments list still adds the space
                              "End of '/bin/true '",
                          }));
    EXPECT_EQ(diagnostic->registeredChildTaskCount(), 0u);
}

TEST_F(ChildTasks, AMissingExecutableIsLoggedAndRecordedAndTheRunStillEnds) {
    const std::string error =
        "Error 'QuInvalidArgumentException' while attempting to run '/no/such/tool': launch path not accessible "
        "(No such file or directory)'";
    testing::internal::CaptureStderr();
    diagnostic->addOutputOfTask("/no/such/tool", Words{"--flag"}, "missing.txt");
    // A launch that fails still returns 0, so the status doesn't tell it from a success; the error
    // line does. Without an arguments list the command is logged with no trailing space, unlike
    // the empty list in the test above.
    EXPECT_EQ(diagnostic->_runTask(nolt::ToolsAdditions::taskWithLaunchPath("/no/such/tool", std::nullopt)), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(error + "\n"), std::string::npos) << err;
    // The output file is made before the launch is tried, so it exists and is empty even though
    // nothing ran.
    EXPECT_TRUE(fs::is_regular_file(bundle + "/missing.txt"));
    EXPECT_EQ(readFile(bundle + "/missing.txt"), "");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Executing '/no/such/tool --flag'",
                              error,
                              "End of '/no/such/tool --flag'",
                              "Executing '/no/such/tool'",
                              error,
                              "End of '/no/such/tool'",
                          }));
    EXPECT_EQ(diagnostic->registeredChildTaskCount(), 0u);
}

TEST_F(ChildTasks, TwoRunsIntoOneFileAppendInOrder) {
    diagnostic->addOutputOfTask("/bin/echo", Words{"first"}, "both.txt");
    // The second run must open the file for appending: truncating it would lose "first". The order
    // is certain because the first call returns only after its child has ended.
    diagnostic->addOutputOfTask("/bin/echo", Words{"second"}, "both.txt");
    EXPECT_EQ(readFile(bundle + "/both.txt"), "first\nsecond\n");
}

TEST_F(ChildTasks, OutputIntoTheEventLogLandsBetweenTheEvents) {
    diagnostic->_recordEvent("before");
    // With no file name given, the child's output goes to the event log itself. Its lines carry no
    // time, which is why logLines leaves them as they are.
    diagnostic->addOutputOfTask("/bin/sh", Words{"-c", "echo from-child; echo complaint >&2"});
    diagnostic->_recordEvent("after");
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "before",
                              "Executing '/bin/sh -c echo from-child; echo complaint >&2'",
                              "from-child",
                              "complaint",
                              "End of '/bin/sh -c echo from-child; echo complaint >&2'",
                              "after",
                          }));
}

TEST_F(ChildTasks, AnOutputFileThatCannotBeMadeRunsNothing) {
    // A plain file where the output path needs a folder, so the folder can't be made.
    testsupport::writeFile(bundle + "/blocker", "");
    testing::internal::CaptureStderr();
    // The command would leave a file behind, whose absence proves that it was not started. The log
    // has no "End of" line either, because the run stops at the failed file.
    diagnostic->addOutputOfTask("/bin/sh", Words{"-c", "touch " + dir / "ran"}, "blocker/out.txt");
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(dir / "ran"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Executing '/bin/sh -c touch " + dir / "ran" + "'",
                              "Can't create '" + bundle + "/blocker/out.txt' to store output",
                          }));
}

TEST_F(ChildTasks, VerboseOutputAnnouncesEachRun) {
    for (bool verbose : {false, true}) {
        // The setting is changed on a collector already in use and takes effect from the next run
        // on.
        diagnostic->setShouldShowVerboseOutput(verbose);
        testing::internal::CaptureStderr();
        diagnostic->addOutputOfTask("/bin/true", std::nullopt, "t.txt");
        diagnostic->_runTask(nolt::ToolsAdditions::silentTaskWithLaunchPath("/bin/true", std::nullopt));
        std::string err = testing::internal::GetCapturedStderr();
        std::size_t first = err.find("Executing '/bin/true'...\n");
        EXPECT_EQ(first != std::string::npos, verbose) << err;
        if (verbose) {
            // Searching from one past the first match finds the announcement of the second run, so
            // both ways of running a task are shown to announce it.
            EXPECT_NE(err.find("Executing '/bin/true'...\n", first + 1), std::string::npos) << err;
        }
    }
}

// Three children left running at once, as overrun steps leave them: one that ends on SIGTERM, one
// that ignores it, one that started a grandchild. One call ends every process of their groups.
TEST_F(ChildTasks, TerminatingAllEndsEveryProcessOfEveryGroup) {
    struct Child {
        std::string name;
        std::string script;  // writes its process id to pid (and its grandchild's to grandchild)
    };
    // The exec keeps the shell's process id, so the number written is that of the sleep. An
    // ignored signal stays ignored across exec, which makes the second sleep deaf to SIGTERM. The
    // third shell waits, so it and its grandchild are both alive when the end comes.
    const Child children[] = {
        {"sleeping", "echo $$ > pid; exec sleep 300"},
        {"ignoring", "trap '' TERM; echo $$ > pid; exec sleep 300"},
        {"parent", "sleep 300 & echo $! > grandchild; echo $$ > pid; wait"},
    };
    std::vector<std::thread> runs;
    // Should the test fail half-way, its children are still ended and its runs joined.
    struct Cleanup {
        // Declared after the threads and so destroyed before them, which matters because
        // destroying a thread that was not joined ends the program. The children are ended before
        // the joins, which would otherwise last as long as the 300-second sleeps.
        std::shared_ptr<NOLTDiagnostic> diagnostic;
        std::vector<std::thread>& runs;
        ~Cleanup() {
            diagnostic->_terminateAllChildTasks();
            for (std::thread& run : runs)
                if (run.joinable()) run.join();
        }
    } cleanup{diagnostic, runs};
    for (const Child& child : children) {
        fs::create_directory(dir / child.name);
        std::string script = "cd '" + dir / child.name + "' || exit 1; " + child.script;
        // Each run blocks until its child ends, so it needs a thread of its own. The child and
        // script are copied because the loop variables are gone or changed while the thread still
        // uses them.
        runs.emplace_back([this, child, script] { diagnostic->addOutputOfTask("/bin/sh", Words{"-c", script}, child.name + ".txt"); });
    }
    auto readPid = [&](const std::string& file) -> pid_t {
        std::string text = readFile(file);
        // The closing newline shows that the number was written completely; until then the result
        // is 0, which the wait below takes as not ready.
        return text.ends_with('\n') ? std::stoi(text) : 0;
    };
    ASSERT_TRUE(eventually([&] {
        for (const Child& child : children)
            if (readPid(dir / (child.name + "/pid")) == 0) return false;
        // The process ids show that the scripts have run far enough, the count that the collector
        // knows all three children. Ending them sooner could miss one.
        return readPid(dir / "parent/grandchild") != 0 && diagnostic->registeredChildTaskCount() == 3;
    }));
    std::vector<pid_t> groups;
    for (const Child& child : children) groups.push_back(readPid(dir / (child.name + "/pid")));
    pid_t grandchild = readPid(dir / "parent/grandchild");
    // Checked beforehand because finding the groups empty later would prove nothing if they had
    // been empty all along.
    for (pid_t group : groups) EXPECT_FALSE(liveMembersOfGroup(group).empty());
    EXPECT_TRUE(processIsAlive(grandchild));

    diagnostic->_terminateAllChildTasks();
    for (std::thread& run : runs) run.join();  // each run notices its child's end

    // Polled rather than checked once, since a killed process may take a moment to leave the table
    // after the runs have returned.
    for (std::size_t i = 0; i < groups.size(); ++i)
        EXPECT_TRUE(eventually([&] { return liveMembersOfGroup(groups[i]).empty(); })) << children[i].name;
    EXPECT_TRUE(eventually([&] { return !processIsAlive(grandchild); }));
    EXPECT_EQ(diagnostic->registeredChildTaskCount(), 0u);

    std::vector<std::string> lines = logLines();
    auto recorded = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    for (const Child& child : children) {
        std::string command = "/bin/sh -c cd '" + dir / child.name + "' || exit 1; " + child.script;
        EXPECT_TRUE(recorded("End of '" + command + "'")) << child.name;
        // The status recorded is the number of the signal. The child that ignores SIGTERM (15) can
        // only have ended by SIGKILL (9); the others may have ended by either, depending on which
        // reached them first.
        if (child.name == "ignoring")
            EXPECT_TRUE(recorded("'" + command + "' exited with status '9'"));
        else
            EXPECT_TRUE(recorded("'" + command + "' exited with status '9'") ||
                        recorded("'" + command + "' exited with status '15'"))
                << child.name;
    }
}

TEST_F(ChildTasks, AFiniteDurationEndsALateChildAndHoldsAnEarlyOne) {
    auto start = std::chrono::steady_clock::now();
    diagnostic->addOutputOfTask("/bin/sleep", Words{"300"}, "late.txt", 0.2);
    diagnostic->addOutputOfTask("/bin/true", std::nullopt, "early.txt", 0.3);
    // The late child is ended after 0.2 seconds and the early one's run is held for its full 0.3,
    // so together they last at least 500 milliseconds. Without the hold, the total could stay near
    // 200.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Executing '/bin/sleep 300'",
                              "'/bin/sleep 300' exited with status '15'",
                              "End of '/bin/sleep 300'",
                              "Executing '/bin/true'",
                              "End of '/bin/true'",
                          }));
}

}  // namespace
