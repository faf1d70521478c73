// scripts/check-user-guide, the check that keeps docs/user-guide.md true: the guide itself against
// this build, and small guides of the check's own: it passes a guide whose outputs are right, fails
// with a diff on each kind of wrong output its normalisations must not hide, and --write mends a
// guide.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

const std::string kCheck = NOLT_SOURCE_DIR "/scripts/check-user-guide";

// Commands that need no build: the session's shell state, exact blank handling, exit statuses, the
// example home, a log line, a denial and a program started in the background with its pid used later.
const std::string kGuide = R"guide(# A guide

Set-up:

```console
$ export GREETING=hello
$ ls -A /tmp/nolt-guide && echo "$GREETING from /tmp/nolt-guide"
hello from /tmp/nolt-guide
$ printf 'a\tb  \n\n'
a	b  

$ false
$ echo $?
1
$ printf '%s nolt[%d] started\n' "$(date '+%F %T.123')" $$
2026-12-23 13:09:53.957 nolt[664] started
$ printf '%s com.example.R: denied read /x (fs.read_file)\n\tprocess %d (cat) in the sandbox of pid %d, container /c\n' "$(date '+%F %T')" $$ $PPID
2027-01-02 10:05:00 com.example.R: denied read /x (fs.read_file)
	process 4242 (cat) in the sandbox of pid 4241, container /c
```

Lines outside the console blocks are not run, even when they look like commands:
$ exit 3

<!-- check: background -->
```console
$ sh -c 'echo "waiting (pid $$)"; exec cat >/dev/null'
waiting (pid 4999999)
```

```console
$ kill -0 4999999 && echo running
running
# id -u
0
```
)guide";

class UserGuideCheck : public ::testing::Test {
protected:
    testsupport::ProcessResult check(const std::string& guide, std::vector<std::string> options = {}) {
        testsupport::writeFile(dir_ / "guide.md", guide);
        options.push_back("--no-build");
        options.push_back(dir_ / "guide.md");
        return testsupport::runProcess(kCheck, options);
    }
    static std::string replaced(std::string text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    }
    testsupport::TempDir dir_;
};

// The guide's commands, run with this build, print what the guide shows: a change of output that the
// guide does not follow fails here, before it lands.
TEST(UserGuide, ShowsWhatThisBuildPrints) {
    for (const char* tool : {"/usr/bin/vindle", "/usr/bin/crandle", "/usr/libexec/Veyla/container_check.rb"})
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << tool << " is not installed (cmake --install build --component host)";
    auto run = testsupport::runProcess(kCheck, {"--no-build", "--build", NOLT_BINARY_DIR});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// The same on a machine whose system and local users have logs and reports for diagnose to harvest:
// the guide shows only what its example produces, whoever has an account here. The machine is
// imitated in a mount namespace of the check's own (an account database with one more user, whose
// home holds a report, and a system log folder with a log), so nothing outside is changed.
TEST(UserGuide, ShowsWhatThisBuildPrintsOnAMachineWhoseUsersHaveReports) {
    if (geteuid() != 0) GTEST_SKIP() << "the guide's diagnose runs as root only";
    for (const char* tool : {"/usr/bin/vindle", "/usr/bin/crandle", "/usr/libexec/Veyla/container_check.rb", "/usr/bin/unshare"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir machine;
    const std::string home = machine / "home/guest";
    std::filesystem::create_directories(home + "/Library/Logs/DiagnosticReports");
    testsupport::writeFile(home + "/Library/Logs/DiagnosticReports/tembrid_2026-12-24.crash", "a crash\n");
    std::filesystem::create_directories(machine / "log");
    testsupport::writeFile(machine / "log/system.log", "a system log\n");
    testsupport::writeFile(machine / "passwd",
                           testsupport::readFile("/etc/passwd") + "guest:x:1500:1500::" + home + ":/bin/sh\n");
    const std::string script = "mount --bind \"$1\"/passwd /etc/passwd && mount --bind \"$1\"/log /var/log && exec \"$2\" "
                               "--no-build --build \"$3\"";
    auto run = testsupport::runProcess("/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                                            machine.path(), kCheck, NOLT_BINARY_DIR});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(UserGuideCheck, AGuideWhoseOutputsAreRightPasses) {
    auto run = check(kGuide);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (geteuid() == 0)
        EXPECT_NE(run.out.find("10 commands print what the guide shows"), std::string::npos) << run.out;
    else
        EXPECT_NE(run.out.find("1 root commands skipped"), std::string::npos) << run.out;
}

TEST_F(UserGuideCheck, EachWrongOutputFailsWithItsDiff) {
    struct Case {
        const char* what;
        std::string from, to;     // the guide's text, and what it wrongly shows instead
        std::string diffLine;     // a line of the diff that must be shown
    };
    const std::vector<Case> cases = {
        {"another word", "hello from", "hallo from", "-hallo from /tmp/nolt-guide"},
        {"trailing blanks lost", "a\tb  \n", "a\tb\n", "+a\tb\xc2\xb7\xc2\xb7"},
        {"a final empty line lost", "a\tb  \n\n$ false", "a\tb  \n$ false", "+"},
        {"another exit status", "$ echo $?\n1\n", "$ echo $?\n0\n", "-0"},
        {"output of a silent command", "$ false\n", "$ false\nan error\n", "-an error"},
        {"another program in a log line", "nolt[664]", "nolx[664]", "-YYYY-MM-DD HH:MM:SS.mmm nolx[PID] started"},
        {"another denied program", "4242 (cat)", "4242 (cut)", "-\tprocess PID (cut) in the sandbox of pid PID, container /c"},
        {"another denial", "read /x (fs.read_file)\n\tprocess 4242", "read /y (fs.read_file)\n\tprocess 4242", "-YYYY-MM-DD HH:MM:SS com.example.R: denied read /y (fs.read_file)"},
        {"the real home shown", "hello from /tmp/nolt-guide\n", "hello from /tmp/nolt-guide.x\n", "-hello from /tmp/nolt-guide.x"},
    };
    for (const auto& c : cases) {
        auto run = check(replaced(kGuide, c.from, c.to));
        EXPECT_EQ(run.status, 1) << c.what << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("guide.md:"), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_NE(run.out.find(c.diffLine + "\n"), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_NE(run.out.find("1 of "), std::string::npos) << c.what << "\n" << run.out;
    }
}

TEST_F(UserGuideCheck, TheBackgroundProgramsPidReachesLaterCommands) {
    // Without the real pid in its place the guide's 4999999, above any pid the kernel gives, names
    // no process, and "kill -0" fails.
    auto run = check(replaced(kGuide, "kill -0 4999999", "kill -0 4999998"));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("-running\n"), std::string::npos) << run.out;
}

TEST_F(UserGuideCheck, WriteMendsTheOutputsThatDiffer) {
    auto wrong = replaced(kGuide, "hello from", "hallo from");
    auto write = check(wrong, {"--write"});
    EXPECT_EQ(write.status, 0) << write.out << write.err;
    EXPECT_NE(write.out.find("1 outputs rewritten"), std::string::npos) << write.out;
    auto mended = testsupport::readFile(dir_ / "guide.md");
    // Outputs equal after the normalisations are left as they were: the log line keeps its time.
    EXPECT_EQ(mended, kGuide);
    auto again = testsupport::runProcess(kCheck, {"--no-build", dir_ / "guide.md"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST_F(UserGuideCheck, AGuideItCannotUseIsRefused) {
    const std::vector<std::pair<std::string, std::string>> guides = {
        {"no console block", "# A guide\n\n```sh\n$ echo hi\nhi\n```\n"},
        {"a block not beginning with a command", "```console\nhi\n$ echo hi\n```\n"},
        {"a block never closed", "```console\n$ echo hi\nhi\n"},
        {"a background block without its pid", "<!-- check: background -->\n```console\n$ cat\nwaiting\n```\n"},
        {"an unknown directive", "<!-- check: later -->\n```console\n$ echo hi\nhi\n```\n"},
    };
    for (const auto& [what, guide] : guides) {
        auto run = check(guide);
        EXPECT_EQ(run.status, 2) << what << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find("guide.md: "), std::string::npos) << what << "\n" << run.err;
    }
}

}  // namespace
