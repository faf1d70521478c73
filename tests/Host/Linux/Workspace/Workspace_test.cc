// The workspace service: applications by name and by bundle identifier, bundle information, and
// the reveal in the file browser (with stand-in programs on PATH that record how they were run).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>
#include <cstdlib>
#include <optional>
#include <thread>

#include "Linux/Workspace/LinuxWorkspace.h"
#include "Linux/LinuxHost.h"
#include "PropertyList/PropertyList.h"
#include "support/SigningFixtures.h"

namespace veyla::workspace {
namespace {

using signingtest::makeBundle;
using testsupport::TempDir;

// Sets an environment variable for the scope of a test and restores it after.
class ScopedEnv {
public:
    // The old value is copied into a string, since the pointer from getenv may stop being valid
    // once the variable is changed. A nullopt value unsets the variable, while an empty string
    // sets it to empty.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left empty. Nested instances for one
    // name unwind in reverse order, so the outermost restores the starting value.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the object; the tests pass
    // string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Two searched folders whose bundles clash by name, by identifier and by being unreadable, so that
// each lookup result shows which rule picked it.
class TwoApplicationFolders : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(first.c_str(), 0755);
        ::mkdir(second.c_str(), 0755);
        makeBundle(first, "Shared", "com.example.shared.first");
        makeBundle(second, "Shared", "com.example.shared.second");
        makeBundle(second, "OnlySecond", "com.example.only");
        // Shares its identifier with Shared in the first folder. Dup sorts before Shared, so
        // finding first/Shared.app shows that folder order outranks name order.
        makeBundle(second, "Dup", "com.example.shared.first");
        // In one folder, entries are searched in name order.
        makeBundle(first, "Zed", "com.example.twice");
        // Created after Zed, so a search in creation order would give Zed and fail the test.
        makeBundle(first, "Alpha", "com.example.twice");
        // A regular file with the name of a bundle in the earlier folder: the lookup by name must
        // pass over it and reach the Plain bundle in the second.
        testsupport::writeFile(first + "/Plain.app", "a file, not a bundle");
        makeBundle(second, "Plain", "com.example.plain");
        // The bundle is made whole and then its Info.plist is overwritten, so its identifier can
        // be found in Fixed alone.
        std::string broken = makeBundle(first, "Broken", "com.example.broken");
        testsupport::writeFile(broken + "/Contents/Info.plist", "garbage");
        makeBundle(second, "Fixed", "com.example.broken");
    }

    // Members are initialised in this order, each path from dir and the workspace from both paths.
    // That happens before SetUp, so the workspace is built while the folders do not exist yet.
    TempDir dir;
    std::string first = dir / "first";
    std::string second = dir / "second";
    LinuxWorkspace workspace{{first, second}};
};

TEST_F(TwoApplicationFolders, ByNameExactCaseSensitiveFirstFolderWins) {
    // A trailing .app is optional but must match exactly. "../first/Shared" would lead to a real
    // bundle if it were simply joined to a folder, so the nullopt shows that names cannot step out
    // of the folder.
    struct Case {
        std::string name;
        std::optional<std::string> path;
    } cases[] = {
        {"Shared", first + "/Shared.app"},
        {"Shared.app", first + "/Shared.app"},
        {"OnlySecond", second + "/OnlySecond.app"},
        {"Plain", second + "/Plain.app"},
        {"shared", std::nullopt},
        {"Shared.APP", std::nullopt},
        {"Shared ", std::nullopt},
        {"Missing", std::nullopt},
        {"", std::nullopt},
        {"../first/Shared", std::nullopt},
        {"Contents", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(workspace.fullPathForApplication(c.name), c.path) << "\"" << c.name << "\"";
}

TEST_F(TwoApplicationFolders, ByBundleIdentifierFoldersInOrderEntriesInNameOrder) {
    struct Case {
        std::string identifier;
        std::optional<std::string> path;
    } cases[] = {
        {"com.example.shared.first", first + "/Shared.app"},
        {"com.example.shared.second", second + "/Shared.app"},
        {"com.example.twice", first + "/Alpha.app"},
        {"com.example.broken", second + "/Fixed.app"},
        {"com.example.plain", second + "/Plain.app"},
        {"COM.EXAMPLE.ONLY", std::nullopt},
        {"com.example", std::nullopt},
        {"", std::nullopt},
    };
    // The upper-case identifier and the bare prefix com.example both resemble existing ones, so a
    // match that ignored case or compared prefixes would fail here.
    for (const auto& c : cases)
        EXPECT_EQ(workspace.absolutePathForAppBundleWithIdentifier(c.identifier), c.path) << c.identifier;
}

TEST_F(TwoApplicationFolders, BundleInformation) {
    std::string bundle = first + "/Shared.app";
    EXPECT_EQ(workspace.bundleIdentifier(bundle), "com.example.shared.first");
    EXPECT_EQ(workspace.bundleExecutablePath(bundle), bundle + "/Contents/Executables/Tool");
    ::unlink((bundle + "/Contents/Executables/Tool").c_str());
    // The same call succeeded before the unlink: a path is returned while the executable exists,
    // not merely because the bundle names one.
    EXPECT_EQ(workspace.bundleExecutablePath(bundle), std::nullopt);
    signingtest::writePlist(bundle + "/Contents/Info.plist",
                            Value(Dictionary{{"BundleExecutable", Value("../../Info.plist")}}));
    EXPECT_EQ(workspace.bundleExecutablePath(bundle), std::nullopt);
    // The plist written above has no identifier key. This bundle gave one at the start of the
    // test, so the answer follows the file as it is now.
    EXPECT_EQ(workspace.bundleIdentifier(bundle), std::nullopt);
    EXPECT_EQ(workspace.bundleIdentifier(first + "/Broken.app"), std::nullopt);
    EXPECT_EQ(workspace.bundleIdentifier(dir / "nowhere.app"), std::nullopt);
}

TEST(Workspace, TheApplicationFoldersAreHomeApplicationsThenApplications) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    // The order matters to lookups, as an earlier folder wins. HOME must be replaced before this
    // call and before the workspace is made below.
    EXPECT_EQ(applicationFolders(), (std::vector<std::string>{home / "Applications", "/Applications"}));
    ::mkdir((home / "Applications").c_str(), 0755);
    std::string bundle = makeBundle(home / "Applications", "HomeOnlyExampleApp", "com.example.home-only");
    auto workspace = makeLinuxWorkspace();
    EXPECT_EQ(workspace->fullPathForApplication("HomeOnlyExampleApp"), bundle);
    EXPECT_EQ(workspace->absolutePathForAppBundleWithIdentifier("com.example.home-only"), bundle);
    {
        // An empty HOME means the account database's home folder.
        ScopedEnv empty("HOME", "");
        const passwd* account = ::getpwuid(::getuid());
        ASSERT_NE(account, nullptr);
        // Leaving this block puts HOME back to the temporary folder, and the outer object then
        // restores the caller's value.
        EXPECT_EQ(applicationFolders().front(), std::string(account->pw_dir) + "/Applications");
    }
}

// ---- Reveal ----

class Reveal : public ::testing::Test {
protected:
    void SetUp() override {
        // Reachable by an unprivileged user: the stand-ins run as the invoking user.
        ::chmod(dir.path().c_str(), 0755);
        ::mkdir(bin.c_str(), 0755);
        ::mkdir(logs.c_str(), 0777);
        ::chmod(logs.c_str(), 0777);
    }

    // Puts a stand-in for program on PATH that records its user id and arguments, then exits.
    void standIn(const std::string& program, int status) {
        // The record is written under a .tmp name and then renamed, so a poll sees either no file
        // or a complete one. The user id comes first, then one argument per line; the quoted "$@"
        // keeps an argument with spaces whole.
        std::string script = "#!/bin/sh\n{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " + logs + "/" +
                             program + ".tmp\nmv " + logs + "/" + program + ".tmp " + logs + "/" + program +
                             "\nexit " + std::to_string(status) + "\n";
        testsupport::writeFile(bin + "/" + program, script);
        ::chmod((bin + "/" + program).c_str(), 0755);
    }

    // The record of a stand-in, waiting for the detached program to write it.
    std::optional<std::string> record(const std::string& program, int seconds = 10) {
        std::string log = logs + "/" + program;
        // Twenty polls of 50 ms make a second, with one last look at the end. With seconds at 0 it
        // looks once and does not sleep. Showing that a program did not run costs the full wait.
        for (int i = 0;; ++i) {
            if (::access(log.c_str(), F_OK) == 0) return testsupport::readFile(log);
            if (i >= seconds * 20) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Reveals item from a process that is not root ("nobody" when the tests run as root).
    void revealAsUnprivilegedUser() {
        // A local copy lets the lambda carry its own string instead of a pointer to the fixture.
        std::string shown = item;
        signingtest::runUnprivileged([shown] {
            LinuxWorkspace().selectFile(shown);
            return std::string();
        });
    }
    static uid_t unprivilegedUid() {
        if (::geteuid() != 0) return ::getuid();
        const passwd* nobody = ::getpwnam("nobody");
        return nobody ? nobody->pw_uid : 0;
    }

    TempDir dir;
    std::string bin = dir / "bin";
    std::string logs = dir / "logs";
    // The spaces and the apostrophe test the URL encoding and the passing of arguments. The
    // fixture creates neither this folder nor the file; the tests look at what the programs are
    // given.
    std::string item = dir / "My Folder's/diag nostic.zip";
    ScopedEnv searchPath{"PATH", bin + ":/usr/bin:/bin"};
};

// The URL sits between apostrophes inside an array literal, so a raw apostrophe in it would end
// the string early. The final argument is two apostrophes, an empty string literal, not an empty
// argument.
std::string showItemsRecord(uid_t uid, const std::string& url) {
    return std::to_string(uid) +
           "\ncall\n--session\n--timeout\n10\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
           "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
           url + "']\n''\n";
}

TEST_F(Reveal, AsksTheFileManagerToShowTheItemSelected) {
    standIn("gdbus", 0);
    standIn("xdg-open", 0);
    revealAsUnprivilegedUser();
    auto shown = record("gdbus");
    ASSERT_TRUE(shown);
    // A space becomes %20 and an apostrophe %27, while slashes stay as they are.
    std::string url = "file://" + dir.path() + "/My%20Folder%27s/diag%20nostic.zip";
    EXPECT_EQ(*shown, showItemsRecord(unprivilegedUid(), url));
    EXPECT_FALSE(record("xdg-open", 1));
}

TEST_F(Reveal, FallsBackToOpeningTheFolder) {
    standIn("gdbus", 1);
    standIn("xdg-open", 0);
    revealAsUnprivilegedUser();
    auto opened = record("xdg-open");
    ASSERT_TRUE(opened);
    // The fallback gets the parent folder as a plain path, with the space and apostrophe
    // unencoded.
    EXPECT_EQ(*opened, std::to_string(unprivilegedUid()) + "\n" + dir.path() + "/My Folder's\n");
}

TEST_F(Reveal, AsRootActsAsTheInvokingUserOrNotAtAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied at once, because getpwnam may reuse its result for later lookups.
    uid_t nobodyUid = nobody->pw_uid;
    standIn("gdbus", 1);
    standIn("xdg-open", 0);
    {
        ScopedEnv noUser("SUDO_USER", std::nullopt);
        LinuxWorkspace().selectFile(item);
        ScopedEnv rootUser("SUDO_USER", "root");
        LinuxWorkspace().selectFile(item);
        ScopedEnv unknownUser("SUDO_USER", "no-such-user-for-reveal");
        LinuxWorkspace().selectFile(item);
        // One check covers all three calls above: no user, root and an unknown name. The second
        // check need not wait, as this one has already given the programs a second.
        EXPECT_FALSE(record("gdbus", 1));
        EXPECT_FALSE(record("xdg-open", 0));
    }
    ScopedEnv sudoUser("SUDO_USER", "nobody");
    LinuxWorkspace().selectFile(item);
    auto shown = record("gdbus");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, showItemsRecord(nobodyUid, "file://" + dir.path() + "/My%20Folder%27s/diag%20nostic.zip"));
    // gdbus exits with 1, so a single reveal leaves both records, and both must carry nobody's id
    // although the caller is root.
    auto opened = record("xdg-open");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, std::to_string(nobodyUid) + "\n" + dir.path() + "/My Folder's\n");
}

TEST_F(Reveal, AsRootTheFileBrowserIsStartedDetachedAsTheInvokingUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The stand-in records what it was given next to itself.
    std::filesystem::copy_file(SPAWN_PROBE_PATH, bin + "/gdbus");
    ::chmod(bin.c_str(), 0777);
    const std::string recordPath = bin + "/gdbus.record";
    // The caller's state that must not reach the program: a descriptor open across exec, a signal
    // ignored and one blocked, its working directory.
    const std::string rootFile = dir / "root-only";
    testsupport::writeFile(rootFile, "root's\n");
    // Opened without O_CLOEXEC, so the descriptor would survive exec unless it is closed on the
    // way.
    int leaked = ::open(rootFile.c_str(), O_RDONLY);
    ASSERT_GE(leaked, 0);
    struct sigaction ignore {}, previous {};
    // An ignored signal stays ignored across exec, whereas a handler would be reset to the
    // default; hence SIG_IGN here.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &previous);
    sigset_t usr1, mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, &mask);
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        ScopedEnv sudoUser("SUDO_USER", "nobody");
        LinuxWorkspace().selectFile(item);
    }
    // The process state is put back before the first check on the result, so a failed ASSERT
    // cannot leave it changed for later tests.
    std::filesystem::current_path(cwd);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGHUP, &previous, nullptr);
    ::close(leaked);

    std::string text;
    // Waits up to ten seconds, 200 rounds of 50 ms. An empty file counts as not written yet.
    for (int i = 0; i < 200 && text.empty(); ++i) {
        if (::access(recordPath.c_str(), F_OK) == 0) text = testsupport::readFile(recordPath);
        if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(text.empty()) << "the stand-in did not run";
    std::map<std::string, std::string> one;
    std::vector<std::string> fds;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first space: "fd 0 /dev/null" adds "0 /dev/null" to the list. The fd key
        // repeats, so those lines are collected apart from the map, which keeps one value per key.
        auto space = line.find(' ');
        if (line.substr(0, space) == "fd") fds.push_back(line.substr(space + 1));
        else one[line.substr(0, space)] = line.substr(space + 1);
    }
    const std::string ids = std::to_string(nobody->pw_uid);
    const std::string gids = std::to_string(nobody->pw_gid);
    // All three listed ids must be nobody's, so a switch that left one of them at root's would
    // fail.
    EXPECT_EQ(one["uids"], ids + "," + ids + "," + ids);
    EXPECT_EQ(one["gids"], gids + "," + gids + "," + gids);
    // A session of its own (led by the process that tries the programs in turn), not the caller's.
    EXPECT_NE(one["sid"], std::to_string(::getsid(0)));
    EXPECT_EQ(one["tty"], "none");
    EXPECT_EQ(one["cwd"], "/");
    // The masks are hexadecimal with signal n at bit n-1. An inherited SIGHUP, signal 1, would
    // make SigIgn end in 1.
    EXPECT_EQ(one["SigBlk"], "0000000000000000");
    EXPECT_EQ(one["SigIgn"], "0000000000000000");
    // The whole list is compared, so the descriptor opened above would show up as a fourth entry.
    EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"})) << text;
}

}  // namespace
}  // namespace veyla::workspace
