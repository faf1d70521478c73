// "diagnose" through the real binary: the root check as a real unprivileged user, the options, the
// notice and its wait, the application to inspect, and the bundle or archive it leaves under /tmp
// (removed again by each test).
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "Linux/Accounts/LocalUsers.h"
#include "support/PrivateAccounts.h"
#include "support/ToolHome.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using toolhome::ToolHome;

// Only the start of the notice, so it is compared with starts_with; the text may go on after it.
const char* const kNotice =
    "This diagnostic tool creates files that let Zarvo look into problems with your computer and help Zarvo make its "
    "products better.";

// Taken before and after a run and compared as sets, so diagnostics that were already in the
// shared folder do not disturb the test.
std::set<std::string> diagnosticsInTmp() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/tmp"))
        if (entry.path().filename().string().starts_with("VeylaDiagnostic")) names.insert(entry.path().string());
    return names;
}

// Removes what a run left under /tmp when the test ends, whatever its outcome.
struct RemoveAtEnd {
    // Tests add paths as soon as they know them, so an ASSERT that leaves the test early still
    // gets its files removed.
    std::vector<std::string> paths;
    ~RemoveAtEnd() {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do. A path that does not exist is no error either.
        std::error_code ec;
        for (const auto& path : paths) fs::remove_all(path, ec);
    }
};

// The tool has to be given by its full path, because access does not search PATH.
bool installed(const char* tool) { return ::access(tool, X_OK) == 0; }

class DiagnoseEndToEnd : public ::testing::Test {
protected:
    // A run harvests every local account's reports: the runs here see accounts of the tests' own
    // (none unless a test names some), whatever accounts and reports the machine has.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "diagnose collects as root only";
        std::string why;
        if (!testsupport::usePrivateAccounts({}, &why)) GTEST_SKIP() << "no accounts of the tests' own: " << why;
    }
    // The bundle path printed alone with "--no-verbose" (one line, nothing else).
    std::string bundleFrom(const testsupport::ProcessResult& run) {
        static const std::regex kOnePath("/tmp/VeylaDiagnostic(-[0-9]+)?\\.veyladiag\n");
        EXPECT_TRUE(std::regex_match(run.out, kOnePath)) << run.out;
        std::string path = run.out.substr(0, run.out.find('\n'));
        cleanup.paths.push_back(path);
        return path;
    }
    // The real binary as root, with SUDO_USER set to user (as sudo sets it) or removed.
    testsupport::ProcessResult diagnoseAs(const std::optional<std::string>& user, std::vector<std::string> options) {
        testsupport::ProcessOptions run;
        run.env["HOME"] = home.home();
        run.env["SUDO_USER"] = user;
        options.insert(options.begin(), "diagnose");
        return testsupport::runProcess(testsupport::builtBinary("NOLT"), options, run);
    }
    ToolHome home;
    RemoveAtEnd cleanup;
};

TEST_F(DiagnoseEndToEnd, AnUnprivilegedUserGetsTheOneLineAndStatus81AndNothingIsMade) {
    if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "cannot switch to the account nobody";
    // The other account must be able to use this home before nolt runs there.
    ASSERT_TRUE(home.handToNobody());
    const auto before = diagnosticsInTmp();
    auto run = home.asNobody(testsupport::builtBinary("NOLT"), {"diagnose"});
    EXPECT_EQ(run.status, 81);
    EXPECT_EQ(run.out, "") << "no notice, no prompt";
    // The line is in log style, with time, program name and pid. It must be all of standard error,
    // which rules out a second message.
    static const std::regex kLine(
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} nolt\\[[0-9]+\\] nolt needs to be run as root to "
        "capture diagnostics\\. Use 'sudo nolt' to run the diagnostic\\.\n");
    EXPECT_TRUE(std::regex_match(run.err, kLine)) << run.err;
    EXPECT_EQ(diagnosticsInTmp(), before);
}

TEST_F(DiagnoseEndToEnd, TheFourNoOptionsLeaveTheFolderAndPrintOnlyItsPath) {
    auto run = diagnoseAs(std::nullopt, {"--no-disclaimer", "--no-verbose", "--no-reveal", "--no-compress"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bundle = bundleFrom(run);
    EXPECT_FALSE(fs::exists(bundle + ".zip"));
    const std::string log = readFile(bundle + "/diagnostic_log.txt");
    EXPECT_NE(log.find(": Starting Veyla diagnostics\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": End of Veyla diagnostics\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Keeping " + bundle + " for root alone: SUDO_USER names no account other than root\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(run.err.find("Veyla diagnostic written to"), std::string::npos) << "no final message without verbose output";
    struct stat st {};
    ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the bundle is root's alone";
    EXPECT_EQ(st.st_uid, 0u);
}

// Run through sudo, the result is the administrator's: the folder with --no-compress, else the archive,
// readable by that account alone; no one else on the machine can read or add to it.
TEST_F(DiagnoseEndToEnd, TheResultBelongsToTheAccountThatRanSudo) {
    if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
    auto folderRun = diagnoseAs("nobody", {"--no-disclaimer", "--no-verbose", "--no-reveal", "--no-compress"});
    ASSERT_EQ(folderRun.status, 0) << folderRun.err;
    const std::string bundle = bundleFrom(folderRun);
    struct stat st {};
    ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(::stat((bundle + "/diagnostic_log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_NE(readFile(bundle + "/diagnostic_log.txt").find(": Giving " + bundle + " to nobody (uid 65534, gid "),
              std::string::npos);
    if (!installed("/usr/bin/crandle")) return;
    auto archiveRun = diagnoseAs("nobody", {"--no-disclaimer", "--no-verbose", "--no-reveal"});
    ASSERT_EQ(archiveRun.status, 0) << archiveRun.err;
    const std::string archive = archiveRun.out.substr(0, archiveRun.out.find('\n'));
    cleanup.paths.push_back(archive);
    ASSERT_TRUE(archive.ends_with(".zip")) << archiveRun.out;
    ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
}

// What a root run harvests is fixed: the local accounts' homes and the system's folders. The caller's
// HOME, which sudo may pass on, and any variable naming folders change nothing: reports planted
// there (one a link to a root-only file) never reach the bundle, while the one local account's
// report does.
TEST_F(DiagnoseEndToEnd, NothingInTheCallersEnvironmentChangesWhatIsHarvested) {
    const std::string reports = home.home() + "/Library/Logs/DiagnosticReports";
    fs::create_directories(reports);
    testsupport::writeFile(reports + "/tembrid_planted.crash", "planted\n");
    fs::create_symlink("/etc/shadow", reports + "/tembrid_shadow.crash");
    testsupport::TempDir homes;
    const std::string local = homes / "tembridtest";
    fs::create_directories(local + "/Library/Logs/DiagnosticReports");
    testsupport::writeFile(local + "/Library/Logs/DiagnosticReports/tembrid_own.crash", "the account's own\n");
    const auto range = veyla::accounts::uidRangeFromLoginDefs(readFile("/etc/login.defs"));
    ASSERT_TRUE(testsupport::usePrivateAccounts({{"tembridtest", range.min, local}}));
    struct Restore {
        ~Restore() { testsupport::usePrivateAccounts(); }
    } restore;
    testsupport::ProcessOptions options;
    options.env["HOME"] = home.home();
    options.env["SUDO_USER"] = std::nullopt;
    for (const char* name : {"TMPDIR", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) options.env[name] = reports;
    auto run = testsupport::runProcess(testsupport::builtBinary("NOLT"),
                                       {"diagnose", "--no-disclaimer", "--no-verbose", "--no-reveal", "--no-compress"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bundle = bundleFrom(run);
    std::set<std::string> harvested;
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (entry.path().filename().string().starts_with("tembrid_")) harvested.insert(entry.path().lexically_relative(bundle));
    EXPECT_EQ(harvested, std::set<std::string>{"User Logs/tembridtest/DiagnosticReports/tembrid_own.crash"});
    EXPECT_EQ(readFile(bundle + "/diagnostic_log.txt").find(reports), std::string::npos);
}

TEST_F(DiagnoseEndToEnd, DefaultsShowTheNoticeGoOnAtTheEndOfInputAndNameTheResult) {
    auto run = home.nolt({"diagnose"});  // standard input is empty: at its end from the start
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(kNotice)) << run.out;
    EXPECT_TRUE(run.out.ends_with(".\n\nPress 'Enter' to continue.\n")) << run.out;
    // One line break ends the paragraph, one makes the empty line and one ends the prompt. A
    // notice broken into several lines would give more than 3.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << "one paragraph, an empty line, the prompt";

    // The first group takes the whole path. Its ".zip" is optional because the result depends on
    // whether the archive tool is installed.
    static const std::regex kWritten(" Veyla diagnostic written to (/tmp/VeylaDiagnostic(-[0-9]+)?\\.veyladiag(\\.zip)?)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.err, found, kWritten)) << run.err;
    const std::string result = found[1];
    cleanup.paths.push_back(result);
    // Both possible names are registered, whichever was printed: the 4 characters of ".zip" are
    // cut off or added. A folder left beside its archive is then removed as well.
    cleanup.paths.push_back(result.ends_with(".zip") ? result.substr(0, result.size() - 4) : result + ".zip");
    EXPECT_NE(run.err.find(" Compressing diagnostic...\n"), std::string::npos) << run.err;
    if (!installed("/usr/bin/crandle")) {
        // Without the archive tool the folder stays, and the message names what is there.
        EXPECT_FALSE(result.ends_with(".zip")) << result;
        EXPECT_TRUE(fs::is_directory(result));
        return;
    }
    ASSERT_TRUE(result.ends_with(".zip")) << run.err;
    const std::string folder = result.substr(0, result.size() - 4);
    // symlink_status does not follow links, so even a dangling link under the folder's name would
    // count as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the folder goes once the archive is written";
    testsupport::TempDir unpacked;
    auto unzip = testsupport::runProcess("/usr/bin/unzip", {"-q", result, "-d", unpacked.path()});
    ASSERT_EQ(unzip.status, 0) << unzip.err;
    // The archive must unpack into one folder with the bundle's own name, not spill its files into
    // the target.
    const std::string top = unpacked / fs::path(folder).filename().string();
    EXPECT_NE(readFile(top + "/diagnostic_log.txt").find(": End of Veyla diagnostics\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(top + "/containers.txt"));
}

TEST_F(DiagnoseEndToEnd, ACarriageReturnEndsTheWaitWhileInputStaysOpen) {
    testsupport::TempDir dir;
    // input[0] is the end nolt reads as standard input, input[1] the end the test writes to. The
    // process is started by hand because the test has to hold that second end open while nolt
    // runs.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const std::string nolt = testsupport::builtBinary("NOLT"), out = dir / "out", err = dir / "err";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child only rewires its descriptors and becomes nolt. If exec fails it leaves with 127
    // through _exit, so it never runs on into the rest of the test program.
    if (child == 0) {
        ::dup2(input[0], 0);
        ::close(input[0]);
        ::close(input[1]);
        // Output goes to files instead of pipes, so nolt cannot block on a full pipe while the
        // parent only polls for its end.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execl(nolt.c_str(), nolt.c_str(), "diagnose", "--no-verbose", "--no-reveal", "--no-compress", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // The "x" shows that another character before the carriage return does no harm. The pipe holds
    // both bytes until nolt reads them, so it does not matter which side is ready first.
    ASSERT_EQ(::write(input[1], "x\r", 2), 2);  // the write end stays open: no end of input
    int status = 0;
    bool ended = false;
    // At most 300 rounds of 100 ms, so about 30 seconds. With WNOHANG waitpid returns 0 while the
    // child still runs, which leaves ended false.
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A child that is still waiting is killed and reaped before the ASSERT below can leave the
    // test, so no process stays behind.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(input[1]);
    ASSERT_TRUE(ended) << "diagnose kept waiting after the carriage return";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(err);
    testsupport::ProcessResult run;
    run.out = readFile(out);
    // The notice was not turned off, so it comes before the path. 27 is the length of the prompt
    // with its line break; what follows must be the path line alone, as bundleFrom expects.
    const std::string printed = run.out.substr(run.out.find("Press 'Enter' to continue.\n") + 27);
    run.out = printed;
    // Called for its check of the path and for registering the bundle for removal; the returned
    // path is not needed.
    bundleFrom(run);
}

TEST_F(DiagnoseEndToEnd, OptionErrorsAreUsageErrorsBeforeAnythingIsCollected) {
    const auto before = diagnosticsInTmp();
    // Options are matched by exact case, and "app" needs a specification after it. Both rows end
    // with 64, and the comparison below shows that no bundle was begun.
    toolhome::expectCases(home, {
        {"a capital letter", {"diagnose", "--no-Reveal"}, "", toolhome::usageErrorText("unknown diagnose sub-command \"--no-Reveal\""), 64},
        {"app as the last word", {"diagnose", "--no-reveal", "app"}, "", toolhome::usageErrorText("missing application specification"), 64},
    });
    EXPECT_EQ(diagnosticsInTmp(), before);
}

TEST_F(DiagnoseEndToEnd, TheLastApplicationNamedIsInspected) {
    const std::string first = home.makeBundle("Quillet", "com.zarvo.Quillet");
    const std::string scrivlo = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
    // "app" is given twice with other options in between, so the second has to replace the first
    // wherever it stands on the line.
    auto run = home.nolt({"diagnose", "app", "--file", first, "--no-disclaimer", "app", "--file", scrivlo, "--no-reveal",
                          "--no-compress", "--no-verbose"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bundle = bundleFrom(run);
    const std::string log = readFile(bundle + "/diagnostic_log.txt");
    // The log records each command with its arguments, so the path at its end tells which
    // application was inspected.
    EXPECT_NE(log.find(": Executing '/usr/bin/vindle --verify --verbose=99 " + scrivlo + "'\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": Executing '/usr/bin/vindle --display --verbose=99 --entitlements=:- --requirements=- " + scrivlo + "'\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(first), std::string::npos) << "the earlier app is replaced";
    EXPECT_NE(log.find(": End gathering recent user diagnostic logs for 'Scrivlo'\n"), std::string::npos)
        << "the users' reports of the application's executable";
    ASSERT_TRUE(fs::exists(bundle + "/vindle_check.txt"));
    // The report file must exist in any case, but its contents are checked only where the tool is
    // installed and could write them.
    if (installed("/usr/bin/vindle")) {
        const std::string report = readFile(bundle + "/vindle_check.txt");
        EXPECT_NE(report.find("com.zarvo.Scrivlo"), std::string::npos) << report;
    }
}

}  // namespace
