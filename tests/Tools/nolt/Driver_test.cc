// The driver through the real binary: messages, statuses, the usage text, global options and the
// "--leaks" re-execution.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::runProcess;

std::string nolt() { return testsupport::builtBinary("NOLT"); }

std::string usageText() {
    return "usage: nolt [-p] [-l] <command> [args]\n\n" +
           testsupport::readFile(std::string(NOLT_SOURCE_DIR) + "/tests/Tools/nolt/usage_text.txt");
}

TEST(Driver, HelpPrintsTheUsageTextAloneAndFails) {
    auto r = runProcess(nolt(), {"help"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usageText());
    // The usage line names the program as it was started.
    auto renamed = runProcess(nolt(), {"help"}, {.argv0 = "/some/where/other-name"});
    EXPECT_EQ(renamed.err.substr(0, 45), "usage: other-name [-p] [-l] <command> [args]\n");
}

TEST(Driver, UsageErrorsCarryTheirMessageThenTheUsageText) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "command expected"},
        {{"-p"}, "command expected"},
        {{"-p", "-p"}, "command expected"},
        {{"Help"}, "unknown command \"Help\""},
        {{"Container", "path"}, "unknown command \"Container\""},
        {{"-pl", "help"}, "unknown command \"-pl\""},
        {{"--pid"}, "unknown command \"--pid\""},
        {{"container"}, "sub-command expected"},
        {{"container", "acl"}, "sub-command expected"},
        {{"container", "acl", "List"}, "unknown acl sub-command \"List\""},
        {{"container", "Path"}, "unknown container sub-command \"Path\""},
        {{"container", "verify"}, "unknown container sub-command \"verify\""},
        {{"sandbox"}, "sub-command expected"},
        {{"sandbox", "Check"}, "unknown sandbox sub-command \"Check\""},
        {{"symlink"}, "sub-command expected"},
        {{"symlink", "lists"}, "unknown symlink sub-command \"lists\""},
        {{"entitlement"}, "sub-command expected"},
        {{"entitlement", "verify"}, "unknown entitlement sub-command \"verify\""},
        {{"help", "container"}, ""},
        {{"-p", "help"}, ""},
    };
    for (const auto& c : cases) {
        auto r = runProcess(nolt(), c.args);
        std::string want = (c.message.empty() ? "" : "nolt: " + c.message + "\n") + usageText();
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, 64) << line;
        EXPECT_EQ(r.out, "") << line;
        EXPECT_EQ(r.err, want) << line;
    }
}

// -l deletes the log file (and starts an empty one) and names it on standard output, once per -l,
// before the command runs.
TEST(Driver, EachLogOptionDeletesTheLogFileAndSaysSo) {
    const std::string log = "/tmp/nolt.log";
    testsupport::writeFile(log, "old contents\n");
    auto r = runProcess(nolt(), {"-l", "-p", "-l", "help"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "Log file: /tmp/nolt.log\nLog file: /tmp/nolt.log\n");
    EXPECT_EQ(r.err, usageText());
    EXPECT_EQ(testsupport::readFile(log), "") << "the old log's contents are still there";
    unlink(log.c_str());

    auto alone = runProcess(nolt(), {"-l"});
    EXPECT_EQ(alone.out, "Log file: /tmp/nolt.log\n");
    EXPECT_EQ(alone.err, "nolt: command expected\n" + usageText());
    EXPECT_EQ(alone.status, 64);
    unlink(log.c_str());
}

// The log is made anew, exclusively: what stands in its place after the delete (put there by another
// user in the shared folder) is never written to; nolt says so and goes on without a log.
TEST(Driver, ALogFileThatCannotBeMadeAnewIsReportedAndLeftAlone) {
    const std::string log = "/tmp/nolt.log";
    unlink(log.c_str());
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    testsupport::writeFile(log + "/kept", "theirs");
    auto r = runProcess(nolt(), {"-l", "help"});
    EXPECT_EQ(r.out, "Log file: /tmp/nolt.log\n");
    EXPECT_EQ(r.err, "nolt: cannot create /tmp/nolt.log: File exists; going on without a log\n" + usageText());
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(testsupport::readFile(log + "/kept"), "theirs");
    unlink((log + "/kept").c_str());
    rmdir(log.c_str());

    // Made by this run: an empty regular file of its own, before anything is logged.
    r = runProcess(nolt(), {"-l", "help"});
    EXPECT_EQ(r.err, usageText());
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, 0);
    unlink(log.c_str());
}

// The re-executed process is the program itself, whatever argv[0] and PATH say.
class LeaksOption : public ::testing::Test {
protected:
    ProcessOptions probeOptions() {
        ProcessOptions o;
        o.argv0 = "no-such-nolt-anywhere";
        o.env["PATH"] = "/usr/bin:/bin";
        o.env["QuZombieEnabled"] = "YES";
        o.env["MallocScribble"] = "NO";
        return o;
    }
};

TEST_F(LeaksOption, ReexecutesItselfWithoutTheOptionAndWithTheVariablesSet) {
    // What the re-executed run sees: the words without "--leaks", MallocStackLogging set (which
    // registers the leak check at exit) and QuZombieEnabled gone (which would keep it off).
    auto reexecuted = probeOptions();
    reexecuted.env["MallocStackLogging"] = "YES";
    reexecuted.env["QuZombieEnabled"] = std::nullopt;
    const std::vector<std::string> plain = {"container", "path", "Scrivlo"};
    const auto expected = runProcess(nolt(), plain, reexecuted);
    const std::vector<std::vector<std::string>> lines = {
        {"--leaks", "container", "path", "Scrivlo"},
        {"container", "--leaks", "path", "Scrivlo"},
        {"container", "path", "Scrivlo", "--leaks", "--leaks"},
    };
    for (const auto& args : lines) {
        auto r = runProcess(nolt(), args, probeOptions());
        EXPECT_EQ(r.status, expected.status) << r.err;
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, expected.err);
    }
    struct stat st {};
    if (stat("/usr/bin/drimble", &st) != 0) {
        EXPECT_NE(expected.err.find("/usr/bin/drimble"), std::string::npos) << "no leak check at exit: " << expected.err;
    }
}

TEST_F(LeaksOption, ExecFailureIsReportedLikeErrAndEndsWith71) {
    // Without /proc (an empty folder mounted over it, in a mount namespace of the child's own) the
    // program cannot be executed again.
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime reads its options and the threads to check for leaks from /proc, so
    // without it the program ends in the runtime's own fatal error, whatever the options say.
    GTEST_SKIP() << "a sanitizer build cannot run without /proc";
#endif
    auto probe = runProcess("unshare", {"--mount", "--propagation", "private", "true"}, {.argv0 = "unshare"});
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    auto r = runProcess("unshare",
                        {"--mount", "--propagation", "private", "sh", "-c",
                         "mount -t tmpfs none /proc && exec \"$0\" help --leaks", nolt()},
                        {.argv0 = "unshare"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nolt: exec: No such file or directory\n");
}

TEST_F(LeaksOption, ReexecutedRunEndsWithTheLeakCheck) {
    // drimble is looked for at its fixed path; a stand-in there would touch the system, so the test
    // checks that the at-exit handler asked the shell for it, whether or not it is installed.
    auto options = probeOptions();
    options.argv0 = nolt();
    auto r = runProcess(nolt(), {"--leaks", "help"}, options);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err.substr(0, usageText().size()), usageText());
    struct stat st{};
    if (stat("/usr/bin/drimble", &st) != 0) {
        EXPECT_NE(r.err.find("/usr/bin/drimble"), std::string::npos) << r.err;
    }

    // Without --leaks the handler is registered only when MallocStackLogging is set and
    // QuZombieEnabled is not.
    auto plain = runProcess(nolt(), {"help"}, {.env = {{"MallocStackLogging", "1"}, {"QuZombieEnabled", "1"}}});
    EXPECT_EQ(plain.err, usageText());
}

}  // namespace
