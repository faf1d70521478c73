// The host's one way of starting a program for someone else: what it refuses before starting, the
// errors of a start that fails in the child, and a waited program that goes with its caller.
#include "Linux/Processes/DetachedProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/TestSupport.h"

namespace {

using veyla::processes::DetachedStart;
using veyla::processes::startDetached;
using veyla::processes::waitForExit;

TEST(DetachedProcess, WhatCannotBeStartedIsAnErrorThatSaysWhy) {
    struct Case {
        const char* name;
        DetachedStart start;
        std::string message;
    };
    const Case cases[] = {
        {"a program that is not there", {.commands = {{"/nonexistent/program"}}},
         "cannot start /nonexistent/program: cannot execute it: No such file or directory"},
        {"no program", {.commands = {}}, "cannot start a program: no program given: Invalid argument"},
        {"a standard stream handed down", {.commands = {{"/bin/true"}}, .descriptors = {1}},
         "cannot start /bin/true: a descriptor to hand down is not open: Bad file descriptor"},
        {"a descriptor that is not open", {.commands = {{"/bin/true"}}, .descriptors = {1000}},
         "cannot start /bin/true: a descriptor to hand down is not open: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = startDetached(c.start);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().localizedDescription, c.message);
    }
    // And a program that runs gives its own exit status.
    auto started = startDetached({.commands = {{"/bin/sh", "-c", "exit 3"}}});
    ASSERT_TRUE(started.has_value()) << started.error().localizedDescription;
    auto status = waitForExit(*started);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
}

// In its own session, the program no longer gets the signals of the caller's terminal: it is ended
// when the caller dies instead, so that interrupting the caller ends it too.
TEST(DetachedProcess, AWaitedProgramEndsWithItsCaller) {
    testsupport::TempDir dir;
    const std::string pidFile = dir / "pid";
    pid_t caller = fork();
    if (caller == 0) {
        auto started = startDetached({.commands = {{"/bin/sh", "-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile +
                                                                          ".tmp " + pidFile + "; exec /bin/sleep 600"}}});
        if (started) (void)waitForExit(*started);
        _exit(0);
    }
    ASSERT_GT(caller, 0);
    pid_t program = 0;
    for (int i = 0; i < 200 && program == 0; ++i) {
        if (std::filesystem::exists(pidFile)) program = std::stoi(testsupport::readFile(pidFile));
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_GT(program, 0);
    EXPECT_NE(getsid(program), getsid(0));
    kill(caller, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        // Gone, or a zombie that whoever adopted it has not reaped yet.
        std::ifstream file("/proc/" + std::to_string(program) + "/stat");
        std::string stat;
        std::getline(file, stat);
        ended = stat.empty() || stat.find(") Z ") != std::string::npos;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ended) kill(program, SIGKILL);
    EXPECT_TRUE(ended) << "the program outlived its caller";
}

}  // namespace
