// The gathering pass and finishing of the collector over fixture trees: the harvest list with its
// prefixes and window, users' homes (also hostile ones), a stalled step, the archive and the reveal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Foundation/LineEscape.h"
#include "Foundation/Paths.h"
#include "Interfaces/Host.h"
#include "Linux/LinuxHost.h"
#include "CollectorFixture.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using nolt::NOLTDiagnostic;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Each home becomes one user named after its last path component, so ".../Users/shared" and
// ".../Volumes/Home/shared" give two users who are both called "shared". The uid and gid are 1000
// for everyone and need not exist on the machine.
class FixedUsers : public veyla::IdentityService {
public:
    explicit FixedUsers(std::vector<std::string> homes) : homes_(std::move(homes)) {}
    veyla::Result<std::vector<veyla::LocalUser>> localUsers() override {
        // A failing lookup is reported through the Result's error, not as an empty list, so a test
        // can tell "no users" from "could not ask".
        if (fail) return std::unexpected(veyla::Error::posix(EIO, "account database"));
        std::vector<veyla::LocalUser> users;
        for (const auto& home : homes_) users.push_back({veyla::lastPathComponent(home), 1000, 1000, home});
        return users;
    }
    // Read at each call, so a test may set it after the host has been installed with this object.
    bool fail = false;

private:
    std::vector<std::string> homes_;
};

// Launches and shows nothing: it answers the lookups with fixed values and keeps each path passed
// to selectFile, in order, so a test can check what was revealed and how often.
class RecordingWorkspace : public veyla::Workspace {
public:
    std::optional<std::string> fullPathForApplication(const std::string&) override { return std::nullopt; }
    std::optional<std::string> absolutePathForAppBundleWithIdentifier(const std::string&) override { return std::nullopt; }
    void selectFile(const std::string& path) override { revealed.push_back(path); }
    // One application is known here. The last component of the path returned, Scrivlo, is the
    // second program name whose reports the test with several homes expects to be gathered.
    std::optional<std::string> bundleExecutablePath(const std::string& bundle) override {
        return bundle == "/Applications/Scrivlo.app" ? std::optional<std::string>(bundle + "/Contents/Executables/Scrivlo")
                                                     : std::nullopt;
    }
    std::optional<std::string> bundleIdentifier(const std::string&) override { return std::nullopt; }
    std::vector<std::string> revealed;
};

// Writes the file and makes any parent folders it needs. A positive age moves both the access and
// the modification time back by that much; zero leaves the times the write gave it.
void makeFile(const std::string& path, const std::string& contents, std::chrono::seconds age = std::chrono::seconds(0)) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, contents);
    // The ageing has to follow the write, since writing sets the modification time to now again.
    if (age.count() > 0) {
        const time_t when = ::time(nullptr) - static_cast<time_t>(age.count());
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        // The times are set on the path itself and not through a link. A failure throws, because a
        // test of the window would mean nothing with a file of the wrong age.
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
    }
}

// A day is 86400 seconds, so kDays(13) is 1123200 seconds.
constexpr std::chrono::seconds kDays(long n) { return std::chrono::seconds(n * 86400); }

// Every item below root, as relative paths, folders ending in "/".
std::set<std::string> treeOf(const std::string& root) {
    std::set<std::string> items;
    // The iterator does not enter folders reached through a link, so a link that leads outside
    // root adds one item and nothing from behind it.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = entry.path().lexically_relative(root).string();
        // is_directory follows links, so the second test is needed: a link to a folder is listed
        // without the slash, which keeps it apart from a real folder of the same name.
        if (entry.is_directory() && !entry.is_symlink()) relative += "/";
        items.insert(relative);
    }
    return items;
}

// Keeps hold of the fake users and workspace so that a test can change the one and read the other
// after they are installed. The tests here call useHomes before collector(), and change settings
// before collector() as well.
class CollectionTest : public diagnostictest::CollectorFixture {
protected:
    void useHomes(const std::vector<std::string>& homes) {
        users = std::make_shared<FixedUsers>(homes);
        workspace = std::make_shared<RecordingWorkspace>();
        installHost(users, workspace);
    }
    // Reads the file afresh at each call, so loops that wait for a late event see it arrive. It
    // works only while the folder exists, which is no longer so once finishing has replaced it by
    // the archive.
    std::string eventLog() const { return readFile(bundle + "/diagnostic_log.txt"); }

    std::shared_ptr<FixedUsers> users;
    std::shared_ptr<RecordingWorkspace> workspace;
};

// Plants files that should be taken beside near misses that should not, with no users, and
// compares the whole bundle with one expected set.
TEST_F(CollectionTest, HarvestTakesThePrefixesTheWindowAndVisibleNames) {
    useHomes({});
    for (const char* name : {"system.log", "system.log.0.gz", "system.log.1.gz", "kernel.log"})
        makeFile(dir / (std::string("var/log/") + name), name, kDays(3650));  // old logs have no window
    makeFile(dir / "var/log/auth.log", "not asked for");
    makeFile(dir / "var/log/.system.log", "hidden, no prefix");
    makeFile(dir / "System/Library/Caches/com.zarvo.fennick.cache.db", "cache");
    makeFile(dir / "System/Library/Caches/com.zarvo.veyla-cache.plist", "plist");
    makeFile(dir / "System/Library/Caches/com.zarvo.other", "other");
    // These two bracket the window: 13 days old is taken and 15 days old is left out. Each misses
    // the edge by far more than the test's running time.
    makeFile(dir / "Library/Logs/DiagnosticReports/tembrid_13days.crash", "in", kDays(13));
    makeFile(dir / "Library/Logs/DiagnosticReports/tembrid_15days.crash", "out", kDays(15));
    makeFile(dir / "Library/Logs/DiagnosticReports/.tembrid_hidden.crash", "no prefix");
    // Shares the first seven letters with the program, but has a "d" where the prefix has its
    // underscore, so a match on "tembrid" alone would wrongly take it.
    makeFile(dir / "Library/Logs/DiagnosticReports/tembridd_x.crash", "no prefix");

    auto diagnostic = collector();
    diagnostic->runDiagnostic();
    // Checked before addFile, which records an event of its own; after that call the closing line
    // would no longer be the last one.
    EXPECT_TRUE(eventLog().ends_with(": End of Veyla diagnostics\n")) << eventLog();
    // A file named directly needs neither a prefix nor a visible name. Its leading dot is dropped
    // on the way in, so ".system.log" is stored as "Extras/system.log".
    diagnostic->addFile(dir / "var/log/.system.log", std::string("Extras"));

    // Comparing whole sets catches both a missing item and an unwanted one, so auth.log,
    // com.zarvo.other and the report of 15 days need no checks of their own. With no users there
    // is no "User Logs/" either.
    EXPECT_EQ(treeOf(bundle), (std::set<std::string>{
                                  "diagnostic_log.txt", "containers.txt",
                                  "System Logs/", "System Logs/system.log", "System Logs/system.log.0.gz",
                                  "System Logs/system.log.1.gz", "System Logs/kernel.log",
                                  "System Logs/DiagnosticReports/", "System Logs/DiagnosticReports/tembrid_13days.crash",
                                  "Caches/", "Caches/com.zarvo.fennick.cache.db", "Caches/com.zarvo.veyla-cache.plist",
                                  "Extras/", "Extras/system.log",
                              }));
    // The contents prove which file was copied: "var/log/system.log" has the same stored name but
    // holds other text.
    EXPECT_EQ(readFile(bundle + "/Extras/system.log"), "hidden, no prefix");
    const std::string log = eventLog();
    for (const char* added : {"var/log/system.log.1.gz", "var/log/kernel.log", "Library/Logs/DiagnosticReports/tembrid_13days.crash",
                              "var/log/.system.log"})
        EXPECT_NE(log.find(": Adding " + (dir / added) + "\n"), std::string::npos) << added << "\n" << log;
    EXPECT_NE(log.find(": Gathering system diagnostic logs for 'tembrid'\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": End gathering system diagnostic logs for 'tembrid'\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": End gathering recent user diagnostic logs for 'tembrid'\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Executing '/bin/echo"), std::string::npos) << "no application, no code-signing step";
    EXPECT_NE(log.find(": Executing '/bin/true --stdout'\n"), std::string::npos) << log;
}

// Six homes: two that share a last component, one without any reports, and three that try to lead
// the collector to the "secret" folder, by links among the reports, by a linked Logs folder and by
// a linked DiagnosticReports folder.
TEST_F(CollectionTest, UsersReportsLandUnderTheHomesLastComponentAndHostileHomesGiveNothingOfOutside) {
    const std::string first = dir / "Users/shared", second = dir / "Volumes/Home/shared";
    const std::string bare = dir / "Users/bare", hostile = dir / "Users/mallory", linkedLogs = dir / "Users/eve",
                      linkedReports = dir / "Users/trent";
    // tembrid_same.crash holds its own home's path, so the copy that survives tells where it came
    // from. The Scrivlo report is named after the home's parent, "Users" or "Home", so those two
    // do not collide and both must arrive.
    for (const auto& home : {first, second}) {
        makeFile(home + "/Library/Logs/DiagnosticReports/tembrid_same.crash", home);
        makeFile(home + "/Library/Logs/DiagnosticReports/Scrivlo_" + fs::path(home).parent_path().filename().string() + ".crash", "app");
    }
    // A home without a Library folder: it still gets its "Gathering" lines in the log, but no
    // folder in the bundle.
    fs::create_directories(bare);
    // The name carries the wanted prefix, so a collector that followed any of the links below
    // would copy it and log its path.
    makeFile(dir / "secret/DiagnosticReports/tembrid_stolen.crash", "root's secret");
    const std::string reports = hostile + "/Library/Logs/DiagnosticReports";
    fs::create_directories(reports);
    fs::create_symlink(dir / "secret/DiagnosticReports/tembrid_stolen.crash", reports + "/tembrid_link.crash");
    // Opening a FIFO for reading normally blocks until a writer comes, so it has to be refused by
    // its type before it is read.
    ASSERT_EQ(::mkfifo((reports + "/tembrid_pipe.crash").c_str(), 0666), 0);
    makeFile(reports + "/tembrid_folder/inner.txt", "inner");
    // A link inside a matching folder: copying the folder with its contents must store the link
    // and not descend through it.
    fs::create_symlink(dir / "secret", reports + "/tembrid_folder/escape");
    // For eve the link sits in the middle of the path and for trent, below, at its last component.
    // Refusing a link at the end alone would let eve's through.
    fs::create_directories(linkedLogs + "/Library");
    fs::create_symlink(dir / "secret", linkedLogs + "/Library/Logs");
    fs::create_directories(linkedReports + "/Library/Logs");
    fs::create_symlink(dir / "secret/DiagnosticReports", linkedReports + "/Library/Logs/DiagnosticReports");
    // The order matters: first is gathered before second, so it is second's report of the same
    // name that is refused.
    useHomes({first, second, bare, hostile, linkedLogs, linkedReports});

    auto diagnostic = collector();
    // Adds a second program name, Scrivlo, to the gathering and brings in the code-signing step.
    diagnostic->setApplicationToInspect("/Applications/Scrivlo.app");
    diagnostic->runDiagnostic();

    const std::string userLogs = bundle + "/User Logs";
    // bare, eve and trent do not appear at all: no folder is left in the bundle for a user who
    // gave nothing. The FIFO is missing from mallory's.
    EXPECT_EQ(treeOf(userLogs), (std::set<std::string>{
                                 "shared/", "shared/DiagnosticReports/", "shared/DiagnosticReports/tembrid_same.crash",
                                 "shared/DiagnosticReports/Scrivlo_Users.crash", "shared/DiagnosticReports/Scrivlo_Home.crash",
                                 "mallory/", "mallory/DiagnosticReports/", "mallory/DiagnosticReports/tembrid_link.crash",
                                 "mallory/DiagnosticReports/tembrid_folder/", "mallory/DiagnosticReports/tembrid_folder/inner.txt",
                                 "mallory/DiagnosticReports/tembrid_folder/escape",
                             }));
    EXPECT_EQ(readFile(userLogs + "/shared/DiagnosticReports/tembrid_same.crash"), first) << "the first home's copy stays";
    // The signing tool is an echo here, so the file shows the arguments of its two runs, in order.
    EXPECT_EQ(readFile(bundle + "/vindle_check.txt"),
              "--verify --verbose=99 /Applications/Scrivlo.app\n"
              "--display --verbose=99 --entitlements=:- --requirements=- /Applications/Scrivlo.app\n");
    // treeOf lists a link to a file just as it lists a regular file, so only these checks show
    // that the link was stored and not what it points to.
    EXPECT_TRUE(fs::is_symlink(userLogs + "/mallory/DiagnosticReports/tembrid_link.crash"));
    EXPECT_TRUE(fs::is_symlink(userLogs + "/mallory/DiagnosticReports/tembrid_folder/escape"));

    const std::string log = eventLog();
    // Error 17 is EEXIST: a name already taken in the bundle is not overwritten, and the log names
    // both the source and the destination.
    EXPECT_NE(log.find(": Could not copy " + second + "/Library/Logs/DiagnosticReports/tembrid_same.crash to " + userLogs +
                       "/shared/DiagnosticReports/tembrid_same.crash -- (error: 17 -- "),
              std::string::npos)
        << log;
    // Error 22 is EINVAL, here with a text that names the kind of file.
    EXPECT_NE(log.find(": Could not copy " + reports + "/tembrid_pipe.crash to " + userLogs +
                       "/mallory/DiagnosticReports/tembrid_pipe.crash -- (error: 22 -- " + reports +
                       "/tembrid_pipe.crash is a FIFO, which is not read)\n"),
              std::string::npos)
        << log;
    // Five names cover six homes, since "shared" stands for two. Both program names are announced
    // for each user, including those whose folders turn out to be missing or linked.
    for (const char* user : {"shared", "bare", "mallory", "eve", "trent"}) {
        EXPECT_NE(log.find(std::string(": Gathering recent diagnostic logs from user '") + user + "' for program 'tembrid'...\n"),
                  std::string::npos)
            << user;
        EXPECT_NE(log.find(std::string(": Gathering recent diagnostic logs from user '") + user + "' for program 'Scrivlo'...\n"),
                  std::string::npos)
            << user;
    }
    // The word occurs only in the name of the file behind the links, so neither its path nor a
    // link's target may have been logged.
    EXPECT_EQ(log.find("stolen"), std::string::npos) << log;
    EXPECT_NE(log.find(": End gathering recent user diagnostic logs for 'Scrivlo'\n"), std::string::npos) << log;
}

// The check is replaced by an echo, so containers.txt shows the very arguments the collector
// passed, with the name taken from SUDO_USER.
TEST_F(CollectionTest, TheContainerCheckIsForTheUserWhoRanSudo) {
    useHomes({});
    settings.containerCheckPath = "/bin/echo";
    const char* saved = std::getenv("SUDO_USER");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("SUDO_USER", "u501", 1);
    auto diagnostic = collector();
    diagnostic->runDiagnostic();
    // The environment belongs to the whole process, so it is put back, or cleared if it was not
    // set, before the checks and before any other test runs.
    if (previous) ::setenv("SUDO_USER", previous->c_str(), 1);
    else ::unsetenv("SUDO_USER");
    EXPECT_EQ(readFile(bundle + "/containers.txt"), "--for-user u501 --stdout\n");
}

// Calls the gathering step directly with an account lookup that fails: the failure is recorded,
// and the closing line is still written.
TEST_F(CollectionTest, NoLocalUsersRecordsWhyAndTheEndOfTheGathering) {
    useHomes({});
    users->fail = true;
    auto diagnostic = collector();
    diagnostic->addUserDiagnosticReports("tembrid");
    const std::string log = eventLog();
    EXPECT_NE(log.find(": Failed to execute identity query\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": End gathering recent user diagnostic logs for 'tembrid'\n"), std::string::npos) << log;
}

// Follows one tool that overruns its limit through three stages: the run moves on without it, the
// tool keeps running until finish, and the abandoned work then records its end.
TEST_F(CollectionTest, AStalledStepIsAbandonedAndItsChildEndedByFinish) {
    useHomes({});
    const std::string pidFile = dir / "stalled.pid";
    const std::string script = dir / "stall.sh";
    // exec replaces the shell by sleep within the same process, so the number written by "echo $$"
    // is the pid of the process that stalls. Without exec it would be that of a shell waiting for
    // its child.
    makeFile(script, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n");
    fs::permissions(script, fs::perms::owner_all);
    settings.containerCheckPath = script;
    // Far below the script's 60 seconds, so the step is sure to be abandoned, while the run still
    // takes only a short time.
    settings.toolStepLimit = 1.0;
    settings.crandlePath = "/bin/false";

    auto diagnostic = collector();
    // The stalled message goes to standard error and not to the event log, so capturing has to
    // begin before the run.
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    diagnostic->runDiagnostic();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string logged = testing::internal::GetCapturedStderr();
    // Anything under the script's 60 seconds shows that the run did not wait for it; 20 leaves
    // room for a busy machine.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_NE(logged.find("container_check.rb appears stalled, moving on...\n"), std::string::npos) << logged;
    EXPECT_TRUE(eventLog().ends_with(": End of Veyla diagnostics\n")) << eventLog();
    EXPECT_EQ(eventLog().find("appears stalled"), std::string::npos) << "the stalled message is logged, not recorded";

    const pid_t stalled = std::stoi(readFile(pidFile));
    // Signal 0 is not delivered; kill only reports whether the process exists.
    EXPECT_EQ(::kill(stalled, 0), 0) << "the stalled child still runs before finishing";
    diagnostic->finish();
    bool gone = false;
    // Waits up to 100 times 50 ms, about five seconds. ESRCH comes only once the child has been
    // reaped, since a zombie still counts as existing, so this checks that someone collected it
    // too.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(stalled, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the stalled child was not ended";
    // The abandoned run notices its child's end and records it, after finishing has moved on.
    const std::string ended = ": End of '" + script + " --stdout'\n";
    for (int i = 0; i < 100 && eventLog().find(ended) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(eventLog().find(ended), std::string::npos) << eventLog();
    // Checked after the closing event has been seen, when the abandoned run has dealt with its
    // child.
    EXPECT_EQ(diagnostic->registeredChildTaskCount(), 0u);
}

// Takes a bundle through the archive tool and unpacks the result again, to compare its items,
// modes and links with what the folder held.
TEST_F(CollectionTest, FinishPacksTheBundleRemovesTheFolderAndRevealsTheArchive) {
    if (settings.crandlePath.empty()) GTEST_SKIP() << "crandle is not built";
    useHomes({});
    makeFile(dir / "var/log/system.log", "system log\n");
    fs::create_directories(dir / "Library/Logs/DiagnosticReports");
    // A link to a file outside the bundle: the archive must hold the link itself and not the
    // contents of what it names.
    fs::create_symlink("/etc/passwd", dir / "Library/Logs/DiagnosticReports/tembrid_link.crash");
    auto diagnostic = collector();
    diagnostic->setShouldCompressDiagnostic(true);
    diagnostic->runDiagnostic();
    // Taken now because finish removes the folder; it is compared with the unpacked archive
    // further down.
    const std::set<std::string> held = treeOf(bundle);

    testing::internal::CaptureStderr();
    // Too early: this call only logs a message. That nothing was noted here is also why the list
    // after the second call holds a single path.
    diagnostic->reveal();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("*** Attempting to reveal a diagnostic that isn't finished yet\n"),
              std::string::npos);
    EXPECT_TRUE(workspace->revealed.empty());

    diagnostic->finish();
    const std::string archive = diagnostic->compressedDiagnosticPath();
    EXPECT_EQ(archive, bundle + ".zip");
    // symlink_status does not follow links, so a dangling link left at the bundle's path would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle))) << "the folder goes once the archive is written";
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the archive is root's alone without SUDO_USER";
    // Compared with the effective user and not with 0, so the test also holds when it is not run
    // by root.
    EXPECT_EQ(st.st_uid, ::geteuid());
    diagnostic->reveal();
    EXPECT_EQ(workspace->revealed, std::vector<std::string>{archive});

    const std::string unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    auto unzip = testsupport::runProcess("/usr/bin/unzip", {"-q", archive, "-d", unpacked});
    ASSERT_EQ(unzip.status, 0) << unzip.err;
    // The archive holds the bundle folder itself at its top, not its items loose, so unpacking
    // makes a single folder.
    EXPECT_EQ(treeOf(unpacked + "/VeylaDiagnostic.veyladiag"), held);
    EXPECT_TRUE(fs::is_symlink(unpacked + "/VeylaDiagnostic.veyladiag/System Logs/DiagnosticReports/tembrid_link.crash"));
    EXPECT_EQ(readFile(unpacked + "/VeylaDiagnostic.veyladiag/System Logs/system.log"), "system log\n");
    // Whom the result went to was recorded, and the archive keeps the modes: nothing opened to all.
    EXPECT_NE(readFile(unpacked + "/VeylaDiagnostic.veyladiag/diagnostic_log.txt")
                  .find(": Keeping " + bundle + " for root alone: SUDO_USER names no account other than root\n"),
              std::string::npos);
    // The source's mode depends on the umask of the test's process, so the unpacked copy is
    // compared with the source and not with a number.
    struct stat unpackedLog {}, original {};
    ASSERT_EQ(::stat((unpacked + "/VeylaDiagnostic.veyladiag/System Logs/system.log").c_str(), &unpackedLog), 0);
    ASSERT_EQ(::stat((dir / "var/log/system.log").c_str(), &original), 0);
    EXPECT_EQ(unpackedLog.st_mode & 07777, original.st_mode & 07777);
    // With -Z unzip lists the stored permissions, so this reads what the archive says and not what
    // unpacking made of it.
    auto listing = testsupport::runProcess("/usr/bin/unzip", {"-Z", archive});
    EXPECT_NE(listing.out.find("drwx------"), std::string::npos) << "the folder is stored 0700\n" << listing.out;
}

// The tool only exits with status 1, which is the number in the message. The folder is then the
// result: it stays, nothing is left at the archive's name, and reveal shows the folder instead.
TEST_F(CollectionTest, AFailedArchiveKeepsTheFolderAndRevealsIt) {
    useHomes({});
    settings.crandlePath = "/bin/false";
    auto diagnostic = collector();
    const std::string logged = collectAndArchive(*diagnostic);
    EXPECT_NE(logged.find("Error compressing diagnostic: crandle returned 1\n"), std::string::npos) << logged;
    EXPECT_TRUE(fs::is_directory(bundle));
    EXPECT_FALSE(fs::exists(bundle + ".zip"));
    diagnostic->reveal();
    EXPECT_EQ(workspace->revealed, std::vector<std::string>{bundle});
}

// Sets SUDO_USER for the life of the object, as sudo would.
struct SudoUser {
    // The old value is copied before the variable is changed. A null name removes the variable,
    // while an empty one sets it to an empty string, which is a case of its own in the tests
    // below.
    explicit SudoUser(const char* name) {
        if (const char* value = std::getenv("SUDO_USER")) saved = value;
        if (name) ::setenv("SUDO_USER", name, 1);
        else ::unsetenv("SUDO_USER");
    }
    // Being a destructor, it also restores the variable when an ASSERT returns from the test
    // early.
    ~SudoUser() {
        if (saved) ::setenv("SUDO_USER", saved->c_str(), 1);
        else ::unsetenv("SUDO_USER");
    }
    // Empty when the variable was not set, in which case the destructor unsets it instead of
    // leaving an empty value.
    std::optional<std::string> saved;
};

// Uses lstat, so a link is described by its own owner and mode and not by its target's. A missing
// path throws, so a test cannot go on comparing zeros.
struct stat statOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot lstat " + path);
    return st;
}

// The bundle gathers root-only logs and every user's reports: it is 0700 while it is built, and at
// the end it, everything in it and the archive go to the account that ran sudo, modes unchanged
// (never widened), or stay root's when SUDO_USER names no account or root.
TEST_F(CollectionTest, TheResultGoesToTheAccountThatRanSudoAndIsOpenedToNoOneElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the bundle to another account needs root";
    useHomes({});
    makeFile(dir / "var/log/system.log", "root's log\n");
    // 0600 here and 0644 for the next file: two different modes show that the copies keep theirs
    // instead of all getting the same one.
    ASSERT_EQ(::chmod((dir / "var/log/system.log").c_str(), 0600), 0);
    makeFile(dir / "var/log/kernel.log", "kernel\n");
    ASSERT_EQ(::chmod((dir / "var/log/kernel.log").c_str(), 0644), 0);
    makeFile(dir / "outside", "not the bundle's");
    fs::create_directories(dir / "Library/Logs/DiagnosticReports");
    fs::create_symlink(dir / "outside", dir / "Library/Logs/DiagnosticReports/tembrid_link.crash");

    {
        // Declared before the collector, so the variable stays set until the collector has been
        // destroyed.
        SudoUser sudo("nobody");
        auto diagnostic = collector();
        // Read before anything is gathered, so the folder is private from its creation and not
        // only after a later chmod.
        EXPECT_EQ(statOf(bundle).st_mode & 07777, 0700u) << "open to others while it is built";
        diagnostic->runDiagnostic();
        // Gathering leaves everything with root; the change of owner belongs to finish.
        EXPECT_EQ(statOf(bundle).st_uid, 0u) << "given away before the end";
        diagnostic->finish();
        EXPECT_EQ(statOf(bundle).st_mode & 07777, 0700u);
        // The items include the copied link, and statOf looks at the link itself, so it too must
        // have been given to uid 65534, which is nobody.
        for (const auto& item : treeOf(bundle)) {
            const struct stat st = statOf(bundle + "/" + item);
            EXPECT_EQ(st.st_uid, 65534u) << item;
            if (S_ISDIR(st.st_mode)) {
                EXPECT_EQ(st.st_mode & 0077, 0u) << item << ": folders the bundle makes are private";
            }
        }
        EXPECT_EQ(statOf(bundle + "/System Logs/system.log").st_mode & 07777, 0600u) << "a copy keeps its mode";
        EXPECT_EQ(statOf(bundle + "/System Logs/kernel.log").st_mode & 07777, 0644u);
        // The counterpart for links: its target lies outside the bundle, and a change of owner
        // that followed the link would show up here.
        EXPECT_EQ(statOf(dir / "outside").st_uid, 0u) << "what a link leads to is not given";
        EXPECT_NE(eventLog().find(": Giving " + bundle + " to nobody (uid 65534, gid 65534)\n"), std::string::npos)
            << eventLog();
        EXPECT_EQ(workspace->revealed, std::vector<std::string>{});
        // The next collector in this test uses the same path, so the folder has to go first.
        fs::remove_all(bundle);
    }
    if (!settings.crandlePath.empty()) {
        SudoUser sudo("nobody");
        auto diagnostic = collector();
        diagnostic->setShouldCompressDiagnostic(true);
        diagnostic->runDiagnostic();
        diagnostic->finish();
        // Ends the test here on failure, since the lines below need the archive to exist.
        ASSERT_TRUE(diagnostic->isCompressed());
        const struct stat archive = statOf(diagnostic->compressedDiagnosticPath());
        EXPECT_EQ(archive.st_uid, 65534u);
        EXPECT_EQ(archive.st_mode & 07777, 0600u);
        fs::remove(diagnostic->compressedDiagnosticPath());
    }
    // Root itself, a name without an account and an empty value all end the same way: the bundle
    // and its files stay with uid 0, still 0700, and the log says that it was kept.
    for (const char* name : {"root", "no-such-account-here", ""}) {
        SudoUser sudo(name);
        auto diagnostic = collector();
        diagnostic->runDiagnostic();
        diagnostic->finish();
        EXPECT_EQ(statOf(bundle).st_uid, 0u) << name;
        EXPECT_EQ(statOf(bundle).st_mode & 07777, 0700u) << name;
        EXPECT_EQ(statOf(bundle + "/System Logs/system.log").st_uid, 0u) << name;
        EXPECT_NE(eventLog().find(": Keeping " + bundle + " for root alone"), std::string::npos) << name;
        fs::remove_all(bundle);
    }
}

// Report names a user chose: one with a line break that imitates an event, one with a terminal's
// escape sequence and one that is not UTF-8. Every line of the log is still one event of ours, and
// each name can be read back from its escaped form.
TEST_F(CollectionTest, ReportNamesCannotForgeOrWipeLinesOfTheEventLog) {
    const std::string home = dir / "Users/mallory";
    const std::string reports = home + "/Library/Logs/DiagnosticReports/";
    // The first name would, written raw, start a new line that reads like a real event at 9:00:00.
    // The second holds the sequences that clear a terminal's screen and set its title. The third
    // has the bytes ff and fe, which never occur in UTF-8.
    const std::string forged = "tembrid_a\n9:00:00: Adding shadow.crash", terminal = "tembrid_\x1b[2J\x1b]0;x\x07",
                      invalid = "tembrid_\xff\xfe.crash";
    for (const auto& name : {forged, terminal, invalid}) makeFile(reports + name, "report\n");
    useHomes({home});
    auto diagnostic = collector();
    diagnostic->runDiagnostic();
    const std::string log = eventLog();
    // The name that is not UTF-8 must still give a proper event, not a note that it could not be
    // decoded.
    EXPECT_EQ(log.find("Error decoding"), std::string::npos) << log;
    std::istringstream lines(log);
    // One event is a time with an hour from 0 to 23 without a leading zero, two digits each for
    // minutes and seconds, and then text free of control characters. The forged line would match
    // this as well, which is why the loop also looks for its start.
    static const std::regex kEvent(R"(([0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]: [^\x01-\x1f\x7f]*)");
    int added = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, kEvent)) << testing::PrintToString(line);
        EXPECT_FALSE(line.starts_with("9:00:00: Adding shadow")) << "a forged line";
        const std::size_t at = line.find(": Adding " + reports);
        if (at == std::string::npos) continue;
        // ": Adding " is 9 characters long, so the escaped name begins at that offset plus the
        // length of the folder's path.
        const auto name = veyla::unescapeLineText(line.substr(at + 9 + reports.size()));
        ASSERT_TRUE(name) << line;
        EXPECT_TRUE(*name == forged || *name == terminal || *name == invalid) << testing::PrintToString(*name);
        // Only the log has the escaped form; the copy on disk keeps the name's raw bytes, line
        // break included.
        EXPECT_EQ(readFile(bundle + "/User Logs/mallory/DiagnosticReports/" + *name), "report\n");
        ++added;
    }
    // Guards against a loop that skipped every line: each of the three names must have been met
    // once.
    EXPECT_EQ(added, 3) << log;
}

// Another user in the shared folder (sticky, as /tmp is) tries while the bundle is made to take the
// archive's name with a folder, a link or a file: the name is held by root's empty file from the
// start, each attempt fails, and the archive still lands there. Without an archive nothing is left.
TEST_F(CollectionTest, TheArchivesNameIsHeldFromTheStartAgainstOtherUsers) {
    if (settings.crandlePath.empty()) GTEST_SKIP() << "crandle is not built";
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    useHomes({});
    makeFile(dir / "var/log/system.log", "system log\n");
    fs::create_directories(out);
    // The sticky bit lets anyone create files here, but only a file's owner, the folder's owner or
    // root may rename or delete an entry. That is what keeps the held file in place.
    ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
    // The temporary folder is opened for passage, or the other user could not reach the shared
    // folder inside it and every attempt would fail for the wrong reason.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string archive = bundle + ".zip";
    // What another user manages at the archive's name: 1 a folder, 2 a link, 4 a file in its place;
    // 8 is their own file beside it, which shows that they can write in the folder at all.
    auto plantAsNobody = [&] {
        // Runs the attempts in a child process under the other ids, so the test itself stays root.
        // The bits that succeeded come back as the child's result.
        return testsupport::runInChild(testsupport::UserIds{65534, 65534}, [&] {
            int made = 0;
            if (::mkdir(archive.c_str(), 0777) == 0) made |= 1;
            if (::symlink("/etc/passwd", archive.c_str()) == 0) made |= 2;
            const std::string own = out + "/nobody's";
            if (int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600); fd >= 0) {
                made |= 8;
                ::close(fd);
                // Two ways to get the name: rename their own file over it or, if that fails,
                // delete what holds it. The sticky folder refuses both for a file owned by root.
                if (::rename(own.c_str(), archive.c_str()) == 0 || ::unlink(archive.c_str()) == 0) made |= 4;
                ::unlink(own.c_str());
            }
            return made;
        });
    };
    {
        auto diagnostic = collector();
        // Looked at right after the collector is made and before anything is gathered: an empty
        // regular file of root's, with mode 0600. As statOf does not follow links, a link could
        // not pass for it.
        const struct stat held = statOf(archive);
        EXPECT_TRUE(S_ISREG(held.st_mode));
        EXPECT_EQ(held.st_mode & 07777, 0600u);
        EXPECT_EQ(held.st_uid, 0u);
        EXPECT_EQ(held.st_size, 0);
        diagnostic->setShouldCompressDiagnostic(true);
        diagnostic->runDiagnostic();
        // Exactly 8: the other user could write in the folder, yet none of the three attempts
        // worked. A result of 0 would mean that nothing had really been tried.
        EXPECT_EQ(plantAsNobody(), 8);
        testing::internal::CaptureStderr();
        diagnostic->finish();
        const std::string logged = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(diagnostic->isCompressed()) << logged;
        auto listing = testsupport::runProcess("/usr/bin/unzip", {"-Z1", archive});
        EXPECT_NE(listing.out.find("VeylaDiagnostic.veyladiag/System Logs/system.log\n"), std::string::npos) << listing.out;
        // Lists everything left in the shared folder, so a leftover working file or folder would
        // show beside the archive.
        std::set<std::string> beside;
        for (const auto& item : fs::directory_iterator(out)) beside.insert(item.path().filename());
        EXPECT_EQ(beside, std::set<std::string>{"VeylaDiagnostic.veyladiag.zip"}) << "no private folder or empty file is left";
        fs::remove(archive);
    }
    {
        // No archive is asked for this time, so finish has to remove the empty file that held the
        // name.
        auto diagnostic = collector();
        diagnostic->runDiagnostic();
        diagnostic->finish();
        EXPECT_FALSE(fs::exists(fs::symlink_status(archive))) << "with the folder kept, the name is given up";
    }
}

// A user's report with many names (hard links cost the user nothing): the bundle copies it once and
// records every other name as a link to that copy, so the archive too holds it once.
TEST_F(CollectionTest, AReportWithManyNamesIsCopiedAndArchivedOnce) {
    if (settings.crandlePath.empty() || ::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "needs crandle and unzip";
    const std::string home = dir / "Users/mallory";
    const std::string reports = home + "/Library/Logs/DiagnosticReports/";
    // 1 MiB under 41 names in all: this one and the 40 hard links made on the next line.
    makeFile(reports + "tembrid_0.crash", std::string(1 << 20, 'r'));
    for (int i = 1; i <= 40; ++i) fs::create_hard_link(reports + "tembrid_0.crash", reports + "tembrid_" + std::to_string(i) + ".crash");
    useHomes({home});
    auto diagnostic = collector();
    const std::string logged = collectAndArchive(*diagnostic);
    ASSERT_TRUE(diagnostic->isCompressed()) << logged;

    auto listing = testsupport::runProcess("/usr/bin/unzip", {"-Z1", bundle + ".zip"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::istringstream names(listing.out);
    std::string copied;
    int reportsArchived = 0;
    // Which of the names is met first depends on the order in which the folder is listed, so the
    // stored name is read from the archive and not assumed to be tembrid_0.crash.
    for (std::string name; std::getline(names, name);)
        if (name.find("/DiagnosticReports/tembrid_") != std::string::npos) ++reportsArchived, copied = name;
    EXPECT_EQ(reportsArchived, 1) << listing.out;
    testsupport::TempDir unpacked;
    ASSERT_EQ(testsupport::runProcess("/usr/bin/unzip", {"-q", bundle + ".zip", "-d", unpacked.path()}).status, 0);
    const std::string events = readFile(unpacked / "VeylaDiagnostic.veyladiag/diagnostic_log.txt");
    // Leads from the stored name back to the source path, which is how the log refers to the copy
    // the other names stand for.
    const std::string first = reports + fs::path(copied).filename().string();
    int recorded = 0;
    // at moves one past each match, so the next search does not find the same one again. The
    // expected count is 41 names less the one that was copied.
    for (std::size_t at = 0; (at = events.find(" as a hard link to " + first + ", copied once\n", at)) != std::string::npos; ++at)
        ++recorded;
    EXPECT_EQ(recorded, 40) << events;
    EXPECT_NE(events.find(": Adding " + first + "\n"), std::string::npos) << events;
}

// The counts of items hold per user and for the bundle, each with one line when it is used up
// instead of a refusal per report; a user past their count leaves the others theirs.
TEST_F(CollectionTest, EachUserAndTheBundleGiveAtMostTheirCountOfItemsWithOneLineEach) {
    // Three rounds over the same reports, 30 of mallory's and 3 of alice's, each with a different
    // limit: items per user, entries per folder and items in the bundle.
    const std::string mallory = dir / "Users/mallory", alice = dir / "Users/alice";
    for (int i = 0; i < 30; ++i) makeFile(mallory + "/Library/Logs/DiagnosticReports/tembrid_" + std::to_string(i) + ".crash", "m");
    for (int i = 0; i < 3; ++i) makeFile(alice + "/Library/Logs/DiagnosticReports/tembrid_" + std::to_string(i) + ".crash", "a");
    useHomes({mallory, alice});
    // Only mallory passes 10, so 10 of their 30 arrive, and all 3 of alice's.
    settings.maxUserItems = 10;
    {
        auto diagnostic = collector();
        diagnostic->runDiagnostic();
        const std::string log = eventLog();
        EXPECT_EQ(std::distance(fs::directory_iterator(bundle + "/User Logs/mallory/DiagnosticReports"), fs::directory_iterator()), 10);
        EXPECT_EQ(std::distance(fs::directory_iterator(bundle + "/User Logs/alice/DiagnosticReports"), fs::directory_iterator()), 3);
        EXPECT_NE(log.find(": Not copying more of " + mallory + "/Library/Logs/DiagnosticReports: user 'mallory' gave the 10 items taken of one user\n"),
                  std::string::npos)
            << log;
        // The 20 reports past the count are covered by the one line above; none gets a refusal of
        // its own.
        EXPECT_EQ(log.find("Could not copy"), std::string::npos) << log;
        fs::remove_all(bundle);
    }
    {
        // A folder holding more entries than are listed gives nothing, and one line; the others
        // are copied as before.
        settings.maxUserItems = 0;
        // A user count of 0 sets no limit, since alice's reports still arrive. Mallory's folder
        // holds 30 entries, more than 20, so nothing is taken from it, not even the first 20;
        // alice's 3 are within the limit.
        settings.maxFolderEntries = 20;
        auto diagnostic = collector();
        diagnostic->runDiagnostic();
        const std::string log = eventLog();
        EXPECT_FALSE(fs::exists(bundle + "/User Logs/mallory/DiagnosticReports/tembrid_0.crash"));
        EXPECT_EQ(std::distance(fs::directory_iterator(bundle + "/User Logs/alice/DiagnosticReports"), fs::directory_iterator()), 3);
        EXPECT_NE(log.find(": Not copying from " + mallory + "/Library/Logs/DiagnosticReports: " + mallory +
                           "/Library/Logs/DiagnosticReports holds more than 20 items\n"),
                  std::string::npos)
            << log;
        fs::remove_all(bundle);
        // Back to the default value of the settings, so the last round is shaped by the bundle's
        // count alone.
        settings.maxFolderEntries = nolt::NOLTDiagnosticSettings{}.maxFolderEntries;
    }
    settings.maxUserItems = 0;
    // Mallory comes first and uses up the 8. Alice's folder is then met with nothing left, which
    // gives the second of the two lines counted below.
    settings.maxBundleItems = 8;
    auto diagnostic = collector();
    diagnostic->runDiagnostic();
    const std::string log = eventLog();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find(": Not copying more of ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << "one line for each folder met once the count is used up\n" << log;
    EXPECT_NE(log.find(": Not copying more of " + mallory + "/Library/Logs/DiagnosticReports: the bundle holds the 8 items it takes\n"),
              std::string::npos)
        << log;
}

// The event log keeps to its bound: the event that would pass it is replaced by one line saying so,
// and nothing after it is written.
TEST_F(CollectionTest, TheEventLogStopsAtItsBoundWithOneLine) {
    const std::string home = dir / "Users/mallory";
    // Each "Adding" line carries a path of at least 47 characters, so 200 of them come to more
    // than 9400 bytes, well past the bound of 4096 set below.
    for (int i = 0; i < 200; ++i) makeFile(home + "/Library/Logs/DiagnosticReports/tembrid_" + std::to_string(i) + ".crash", "m");
    useHomes({home});
    settings.maxEventLogBytes = 4096;
    auto diagnostic = collector();
    diagnostic->runDiagnostic();
    // An event sent once the log is full. If it were still written, the notice would no longer be
    // the last line and the pattern would not match.
    diagnostic->_recordEvent("after the bound");
    const std::string log = eventLog();
    static const std::regex kEnd(": Recording no further events: the event log holds the 4096 bytes it may take\n$");
    EXPECT_TRUE(std::regex_search(log, kEnd)) << log;
    // The notice itself may pass the bound, hence the 200 bytes of room. The lower limit shows
    // that the log was filled nearly to its bound and not closed early.
    EXPECT_LT(log.size(), 4096u + 200u);
    EXPECT_GT(log.size(), 3000u);
}

// A user's sparse report of several GiB costs its owner nothing: its copy is its last 25 MiB, the cut
// is recorded, and the bundle stays small on disk.
TEST_F(CollectionTest, ASparseHugeReportIsCutToItsTailAndTheBundleStaysSmall) {
    const std::string home = dir / "Users/mallory";
    const std::string report = home + "/Library/Logs/DiagnosticReports/tembrid_huge.crash";
    makeFile(report, "");
    {
        int fd = ::open(report.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Extending an empty file this way leaves a hole of 20 GiB that takes up no blocks. The
        // constant is an off_t because the shift would overflow an int.
        ASSERT_EQ(::ftruncate(fd, off_t{20} << 30), 0);
        // Ten bytes, written ten before the end, so the size stays 21474836480 and only the tail
        // of the file holds data.
        ASSERT_EQ(::pwrite(fd, "last line\n", 10, (off_t{20} << 30) - 10), 10);
        ::close(fd);
    }
    useHomes({home});
    auto diagnostic = collector();
    const auto start = std::chrono::steady_clock::now();
    diagnostic->runDiagnostic();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    const std::string copy = bundle + "/User Logs/mallory/DiagnosticReports/tembrid_huge.crash";
    const struct stat st = statOf(copy);
    // 25 << 20 is 26214400, the number of bytes named in the event.
    EXPECT_EQ(st.st_size, 25 << 20);
    // st_blocks counts units of 512 bytes whatever the file system's block size. Writing out the
    // 25 MiB of mostly zeros would far exceed the 1 MiB allowed here.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the copy of a sparse report takes its few blocks only";
    EXPECT_NE(eventLog().find(": Keeping the last 26214400 bytes of " + report + ": it holds 21474836480 bytes ("),
              std::string::npos)
        << eventLog();
    std::int64_t taken = 0;
    // Adds up the blocks really allocated, not the sizes, which for this one copy alone are 25
    // MiB.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) taken += statOf(entry.path()).st_blocks * 512;
    EXPECT_LT(taken, 4 << 20);
}

// A copy still under way when the harvest's time is up stops at once and leaves nothing; finishing
// then closes the bundle, and nothing changes in it afterwards.
TEST_F(CollectionTest, ACopyThatOutlivesTheHarvestsLimitStopsWriting) {
    const std::string home = dir / "Users/mallory";
    const std::string report = home + "/Library/Logs/DiagnosticReports/tembrid_endless.crash";
    makeFile(report, "");
    {
        // Blocks all allocated, no hole to skip: copying it takes far longer than the step's limit.
        int fd = ::open(report.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // posix_fallocate returns the error number itself and does not set errno, so its result is
        // kept and tested after the file is closed.
        const int allocated = ::posix_fallocate(fd, 0, off_t{1} << 30);
        ::close(fd);
        if (allocated != 0) GTEST_SKIP() << "this file system allocates no blocks ahead";
    }
    useHomes({home});
    // This setting and the next two are zeroed so that no bound on size or space cuts the 1 GiB
    // copy short or refuses it before the time limit comes into play.
    settings.maxFileBytes = 0;
    settings.maxBundleBytes = 0;
    settings.freeSpaceMargin = 0;
    // 50 ms, far too short to copy 1 GiB, so the limit falls in the middle of the copy.
    settings.harvestStepLimit = 0.05;
    auto diagnostic = collector();
    testing::internal::CaptureStderr();
    diagnostic->runDiagnostic();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("file harvesting appears stalled, moving on...\n"), std::string::npos);
    const std::string copy = bundle + "/User Logs/mallory/DiagnosticReports/tembrid_endless.crash";
    const std::string stopped = ": Could not copy " + report + " to " + copy + " -- (error: 125 -- ";
    // The copy runs on as abandoned work and may record its stop after runDiagnostic has returned,
    // so the log is polled for up to 100 times 20 ms. Error 125 is ECANCELED on Linux.
    for (int i = 0; i < 100 && eventLog().find(stopped) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(eventLog().find(stopped), std::string::npos) << eventLog();
    // The part already written is removed, so no cut-off report can be taken for a whole one.
    EXPECT_FALSE(fs::exists(copy));
    const auto finishing = std::chrono::steady_clock::now();
    diagnostic->finish();
    EXPECT_LT(std::chrono::steady_clock::now() - finishing, std::chrono::seconds(3)) << "finishing waited for nothing";
    // Snapshots of the items and of the log, compared again after 300 ms: abandoned work that
    // still wrote to the closed bundle would change one of them.
    const std::set<std::string> after = treeOf(bundle);
    const std::string events = eventLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(treeOf(bundle), after);
    EXPECT_EQ(eventLog(), events);
}

// The archive step is bounded: a tool that does not end by the limit is stopped, the folder stays and
// is revealed.
TEST_F(CollectionTest, AnArchiveToolThatOverrunsItsLimitIsEndedAndTheFolderKept) {
    useHomes({});
    const std::string script = dir / "slow-archiver.sh";
    // An ignored signal stays ignored across exec, so the sleep does not react to TERM either.
    // Asking the tool to end is not enough; finish has to use a signal that cannot be ignored.
    makeFile(script, "#!/bin/sh\ntrap '' TERM\nexec sleep 60\n");
    fs::permissions(script, fs::perms::owner_all);
    settings.crandlePath = script;
    // Half a second against the script's 60; the same value appears in the message as "0.5
    // seconds".
    settings.archiveLimit = 0.5;
    auto diagnostic = collector();
    diagnostic->setShouldCompressDiagnostic(true);
    diagnostic->runDiagnostic();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    diagnostic->finish();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string logged = testing::internal::GetCapturedStderr();
    // Leaves time for the limit and for ending a tool that ignores the first signal, but stays far
    // below the 60 seconds the tool would take by itself.
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_NE(logged.find("Error compressing diagnostic: crandle did not finish within 0.5 seconds\n"), std::string::npos)
        << logged;
    EXPECT_FALSE(diagnostic->isCompressed());
    EXPECT_TRUE(fs::is_directory(bundle));
    // Without an archive the folder is what reveal shows, as when the tool fails by itself.
    diagnostic->reveal();
    EXPECT_EQ(workspace->revealed, std::vector<std::string>{bundle});
}

}  // namespace
