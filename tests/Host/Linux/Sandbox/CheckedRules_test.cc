// What a hostile application or user can do between the checks of the sandbox's entry and the
// moment the program runs: swap its bundle, its container's Data or an exception path for a link,
// rewrite another application's executable; and what a program started as root keeps. The races
// are made deterministic with a store that acts once the container's ACL has admitted the code
// (the signature checked, nothing of the rules opened yet): the launcher runs in a child of the
// test with that store, and the probe takes it when SANDBOX_PROBE_SWAP_BUNDLE is set.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Format.h"
#include "Launcher.h"
#include "Linux/LinuxHost.h"
#include "Linux/Sandbox/Landlock.h"
#include "PropertyList/PropertyList.h"
#include "RaceStore.h"
#include "support/PipedProcess.h"
#include "support/TestSupport.h"
#include "support/ToolHome.h"

namespace {

using namespace veyla;
namespace fs = std::filesystem;

const std::string kPrefix = "com.zarvo.security.";

std::string entitlements(const std::string& more = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + kPrefix + "veyla</key><true/>" + more +
           "</dict></plist>\n";
}
std::string stringsKey(const std::string& key, const std::vector<std::string>& values) {
    std::string xml = "<key>" + kPrefix + key + "</key><array>";
    for (const auto& value : values) xml += "<string>" + value + "</string>";
    return xml + "</array>";
}

// Reads both pipes to their ends at once, so neither can fill while the other is read.
void drain(int out, int err, testsupport::ProcessResult& result) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
}

class CheckedRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto abi = sandbox::kernelLandlockABI(); !abi) GTEST_SKIP() << "the kernel has no Landlock";
        testsupport::writeFile(home.path("secret.txt"), "secret\n");
    }

    // NAME.app around program (a copy of it, or a script with that text) in the home's folder,
    // marked for the launcher and signed with the Veyla entitlement and more.
    std::string bundle(const std::string& name, const std::string& program, const std::string& more = "", const std::string& folder = "",
                       std::optional<std::string> team = "ZARVOTEAM1") {
        toolhome::BundleOptions options;
        (program.starts_with("#!") ? options.script : options.executable) = program;
        options.launcher = true;
        options.entitlements = entitlements(more);
        options.team = team;
        return home.makeBundle(name, "com.zarvo." + name, options, folder.empty() ? "" : home.path(folder));
    }

    // The launcher with args, run in a child of this process (as nobody when asked) whose container
    // store runs action once the ACL has admitted the code.
    testsupport::ProcessResult launch(const std::vector<std::string>& args, std::function<void()> action = {}, bool asNobody = false) const {
        testsupport::ProcessResult result;
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            setenv("HOME", home.home().c_str(), 1);
            // Changing ids leaves the process undumpable (its /proc files root's), which an exec
            // would have undone: a launcher started as nobody is dumpable.
            if (asNobody && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 ||
                             prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0))
                _exit(90);
            Host host = makeLinuxHost();
            host.containers = std::make_shared<sandboxtests::RaceStore>(host.containers, action);
            setCurrentHost(host);
            std::vector<std::string> words{"veyla-run"};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            _exit(launcher::runLauncher(static_cast<int>(words.size()), argv.data()));
        }
        close(out[1]);
        close(err[1]);
        drain(out[0], err[0], result);
        int status = 0;
        waitpid(child, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }
    // The bundle's own program (which calls the runtime itself) with HOME and env.
    testsupport::ProcessResult direct(const std::string& bundlePath, const std::vector<std::string>& args,
                                      const std::map<std::string, std::optional<std::string>>& env = {}) const {
        testsupport::ProcessOptions options;
        options.env = env;
        options.env["HOME"] = home.home();
        return testsupport::runProcess(bundlePath + "/Contents/Executables/" + fs::path(bundlePath).stem().string(), args, options);
    }
    std::string data(const std::string& name) const { return home.containers() + "/com.zarvo." + name + "/Data"; }
    // root (or whoever runs the tests), then nobody when the tests run as root.
    std::vector<bool> users() const { return toolhome::canRunAsNobody() ? std::vector<bool>{false, true} : std::vector<bool>{false}; }

    // Puts a link to "/" where path was, keeping what was there as PATH.checked.
    static void swapForLinkToRoot(const std::string& path) {
        ASSERT_EQ(rename(path.c_str(), (path + ".checked").c_str()), 0) << path;
        ASSERT_EQ(symlink("/", path.c_str()), 0) << path;
    }
    static void putBack(const std::string& path) {
        unlink(path.c_str());
        rename((path + ".checked").c_str(), path.c_str());
    }

    toolhome::ToolHome home;
};

// The bundle lies where the program may write (its Downloads): swapped for a link to "/" after it
// was checked, it must not become a rule on the whole file system.
TEST_F(CheckedRulesTest, ABundleSwappedForALinkAfterItsCheckGivesNoRuleOnWhereTheLinkLeads) {
    const std::string downloads = kPrefix + "files.downloads.read-write";
    fs::create_directories(home.path("Downloads"));
    const std::string cat = bundle("Cat", "/bin/cat", "<key>" + downloads + "</key><true/>", "Downloads");
    const std::string probe = bundle("Probe", SANDBOX_PROBE_PATH, "<key>" + downloads + "</key><true/>", "Downloads");
    ASSERT_EQ(launch({cat, "/dev/null"}).status, 0) << "the container is made";
    ASSERT_EQ(direct(probe, {}).status, 0);
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "nobody" : "self");
        if (nobody && !home.handToNobody()) continue;
        auto launched = launch({cat, home.path("secret.txt")}, [&] { swapForLinkToRoot(cat); }, nobody);
        putBack(cat);
        EXPECT_EQ(launched.out, "");
        EXPECT_EQ(launched.err, cat + "/Contents/Executables/Cat: " + home.path("secret.txt") + ": Permission denied\n");
        EXPECT_EQ(launched.status, 1);

        const std::vector<std::string> ops{"read:" + home.path("secret.txt"), "read:" + probe + ".checked/Contents/Info.plist"};
        auto itself = nobody ? home.asNobody(probe + "/Contents/Executables/Probe", ops, {{"SANDBOX_PROBE_SWAP_BUNDLE", probe}})
                             : direct(probe, ops, {{"SANDBOX_PROBE_SWAP_BUNDLE", probe}});
        putBack(probe);
        EXPECT_EQ(itself.out, "read " + home.path("secret.txt") + ": EACCES\nread " + probe + ".checked/Contents/Info.plist: ok\n")
            << "the rule follows the bundle that was checked: " << itself.err;
        EXPECT_EQ(itself.status, 0) << itself.err;
    }
}

// Root starts an application in a user's home: the user swaps the container's Data for a link.
TEST_F(CheckedRulesTest, AContainersDataSwappedForALinkIsRefused) {
    const std::string cat = bundle("Cat", "/bin/cat");
    if (toolhome::canRunAsNobody()) home.handToNobody();
    const std::string dataPath = data("Cat");
    auto refused = launch({cat, home.path("secret.txt")}, [&] { swapForLinkToRoot(dataPath); });
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "veyla-run: cannot enter the sandbox: " + dataPath +
                               " is a symbolic link, which is not followed: the container's Data must be a folder\n");
    EXPECT_EQ(refused.status, 71);
}

// An exception path, or a folder on the way to it, that the user made a link is not followed:
// the entry is refused rather than a rule made on where the link leads.
TEST_F(CheckedRulesTest, AnExceptionPathReachedThroughAUsersLinkIsRefused) {
    fs::create_directories(home.path("Work"));
    const std::string absolute = kPrefix + "temporary-exception.files.absolute-path.read-only";
    const std::string relative = kPrefix + "temporary-exception.files.home-relative-path.read-write";
    struct Case {
        const char* name;
        std::string link;  // made a link to "/"
        std::string keys;
        std::string rulePath, key;
    };
    const std::vector<Case> cases = {
        {"an absolute path that is a link", home.path("Work/shared"), stringsKey("temporary-exception.files.absolute-path.read-only",
                                                                                 {home.path("Work/shared")}),
         home.path("Work/shared"), absolute},
        {"a home-relative path through a linked folder", home.path("Linked"),
         stringsKey("temporary-exception.files.home-relative-path.read-write", {"/Linked/etc"}), home.path("Linked/etc"), relative},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.key == absolute ? "Absolute" : "Relative";
        const std::string app = bundle(name, "/bin/cat", c.keys);
        ASSERT_EQ(symlink("/", c.link.c_str()), 0);
        // Made by root, the link would be root's to make; it stands for one the user made.
        if (geteuid() == 0) {
            ASSERT_EQ(lchown(c.link.c_str(), 65534, 65534), 0);
        }
        auto refused = launch({app, "/etc/hostname"});
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "veyla-run: cannot enter the sandbox: cannot make the rule for " + c.rulePath + " (\"" + c.key + "\"): " + c.link +
                                   " is a symbolic link that someone other than root could have made, which is not followed\n");
        EXPECT_EQ(refused.status, 71);
    }
}

// Another application's executable, in a folder a confined program may write, is rewritten in
// place after the launcher hashed it: what runs is still the code that was hashed.
TEST_F(CheckedRulesTest, AnExecutableRewrittenAfterItsHashRunsAsItWasHashed) {
    const std::string script = bundle("Victim", "#!/bin/sh\necho original\n", "", "Downloads");
    const std::string executable = script + "/Contents/Executables/Victim";
    const std::string intruder = "#!/bin/sh\necho intruder\n";
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "nobody" : "self");
        if (nobody && !home.handToNobody()) continue;
        auto r = launch({script}, [&] {
            int fd = open(executable.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, intruder.data(), intruder.size(), 0), static_cast<ssize_t>(intruder.size()));
            close(fd);
        }, nobody);
        EXPECT_EQ(r.out, "original\n") << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(testsupport::readFile(executable), intruder) << "the rewrite took place";
        // The next start checks the file as it is now.
        auto next = launch({script}, {}, nobody);
        EXPECT_EQ(next.status, 77);
        EXPECT_NE(next.err.find("\"Contents/Executables/Victim\" was modified"), std::string::npos) << next.err;
        testsupport::writeFile(executable, "#!/bin/sh\necho original\n");
    }
}

// A program root starts holds no capability and cannot get one back: through a descriptor it may
// open it changes neither the mode nor the owner of someone else's file, it makes no file of
// root's set-user-id (a system program it may read would then make anyone root), and in the mount
// namespace of its own it always has, the system folders are read-only to it (setting a file's mode
// to the one it has shows it without changing anything) and root's files there are read as any
// other user's.
TEST_F(CheckedRulesTest, AProgramStartedAsRootHoldsNoCapability) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string probe = bundle("Probe", SANDBOX_PROBE_PATH);
    const std::string shell = bundle("Shell", "/bin/bash");
    ASSERT_EQ(direct(probe, {}).status, 0);
    auto metadata = plist::readDictionaryFile(home.containers() + "/com.zarvo.Probe/Container.plist");
    ASSERT_TRUE(metadata && lookup(*metadata, {"SandboxProfileData"}) && lookup(*metadata, {"SandboxProfileData"})->isData());
    const Data& bytes = lookup(*metadata, {"SandboxProfileData"})->data();
    auto profile = plist::readPropertyList(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(profile && profile->isDictionary());
    const Value* namespaces = lookup(profile->dictionary(), {"Namespaces"});
    ASSERT_TRUE(namespaces && namespaces->isArray());
    bool ownMounts = false;
    for (const auto& name : namespaces->array()) ownMounts = ownMounts || (name.isString() && name.string() == "mount");
    EXPECT_TRUE(ownMounts) << "a program of root's runs only in a mount namespace of its own";
    const std::string theirs = data("Probe") + "/theirs.txt";
    testsupport::writeFile(theirs, "not root's\n");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    const std::string roots = data("Probe") + "/roots.txt";
    testsupport::writeFile(roots, "root's\n");
    std::vector<std::string> ops{"capabilities:", "fchmod-setuid:" + theirs, "fchown-root:" + theirs, "fchmod-setuid:" + roots,
                                 "fchmod-same:/etc/passwd", "fchmod-same:/dev/null", "fchmod-same:" + roots, "write:/dev/null"};
    std::string expected = "capabilities : ok effective 0 permitted 0 inheritable 0 bounding 0 ambient 0, securebits locked\n"
                           "fchmod-setuid " + theirs + ": EPERM\nfchown-root " + theirs + ": EPERM\n"
                           "fchmod-setuid " + roots + ": EPERM\n"
                           "fchmod-same /etc/passwd: EROFS\nfchmod-same /dev/null: EROFS\nfchmod-same " + roots +
                           ": ok\nwrite /dev/null: ok\n";
    // Root's files in the system folders are read as any other user reads them.
    if (struct stat shadow {}; stat("/etc/shadow", &shadow) == 0 && !(shadow.st_mode & S_IROTH)) {
        ops.insert(ops.end(), {"read:/etc/shadow", "read:/etc/passwd"});
        expected += "read /etc/shadow: EACCES\nread /etc/passwd: ok\n";
    }
    auto itself = direct(probe, ops);
    EXPECT_EQ(itself.out, expected) << itself.err;
    EXPECT_EQ(itself.status, 0);
    std::vector<std::string> launched{probe};
    launched.insert(launched.end(), ops.begin(), ops.end());
    auto viaLauncher = launch(launched);
    EXPECT_EQ(viaLauncher.out, expected) << viaLauncher.err;
    EXPECT_EQ(viaLauncher.status, 0);
    struct stat st {};
    ASSERT_EQ(stat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    // What the program executes next gains none either, though it runs as uid 0.
    auto next = launch({shell, "-c", "grep -E '^(Uid|Cap(Inh|Prm|Eff|Bnd|Amb)):' /proc/self/status"});
    EXPECT_EQ(next.out, "Uid:\t0\t0\t0\t0\nCapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                        "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\n")
        << next.err;
}

// A group container belongs to a team: an application names only its own team's groups.
TEST_F(CheckedRulesTest, AGroupOutsideTheApplicationsTeamIsRefused) {
    struct Case {
        const char* name;
        std::optional<std::string> team;
        std::string group, message;
    };
    const std::vector<Case> cases = {
        {"another team's group", "ZARVOTEAM1", "OTHERTEAM2.shared",
         "names the application group \"OTHERTEAM2.shared\", which is not of its team: a group identifier must begin with \"ZARVOTEAM1.\""},
        {"a group that only begins like the team", "ZARVOTEAM1", "ZARVOTEAM1shared",
         "names the application group \"ZARVOTEAM1shared\", which is not of its team: a group identifier must begin with \"ZARVOTEAM1.\""},
        {"code signed ad hoc", std::nullopt, "ZARVOTEAM1.shared",
         "names the application group \"ZARVOTEAM1.shared\", but it is signed ad hoc: code without a team gets no group container"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "Grouped" + std::to_string(++n);
        const std::string probe = bundle(name, SANDBOX_PROBE_PATH, stringsKey("application-groups", {c.group}), "", c.team);
        auto refused = direct(probe, {"read:/etc/hostname"});
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("cannot enter the sandbox: code identity \"com.zarvo." + name + "\" at " + probe + " (pid "),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_EQ(refused.status, 77);
        EXPECT_FALSE(fs::exists(home.path("Library/Group Containers/" + c.group)));
        EXPECT_FALSE(fs::exists(home.containers() + "/com.zarvo." + name)) << "refused before its container is made";
    }
}

// The launched program runs a copy in memory, and so does whatever it forks without executing
// anything else: both are still named by their bundle and container.
TEST_F(CheckedRulesTest, SandboxCheckNamesTheBundleOfALaunchedProgramAndOfItsFork) {
    bundle("Shell", "/bin/bash");
    testsupport::PipedProcess shell(VEYLA_RUN_PATH, {"Shell", "-c", "(trap exit TERM; while :; do sleep 1; done) & echo \"$$ $!\"; read line; kill $!"},
                                    {"HOME=" + home.home(), "PATH=/usr/bin:/bin"});
    ASSERT_GT(shell.pid(), 0);
    std::string line = shell.firstLine();
    ASSERT_NE(line.find(' '), std::string::npos) << line;
    const std::string fork = line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2);
    const std::string expected = home.applications() + "/Shell.app:\n\tsigned with Veyla entitlements\n\trunning with Veyla enabled\n"
                                 "\tcontainer path is ~/Library/Containers/com.zarvo.Shell\n";
    for (const std::string& pid : {std::to_string(shell.pid()), fork}) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(fs::read_symlink("/proc/" + pid + "/exe").string().starts_with("/memfd:"));
        auto checked = home.nolt({"sandbox", "check", "--pid", pid});
        EXPECT_EQ(checked.out, expected) << checked.err;
        EXPECT_EQ(checked.status, 0);
    }
    EXPECT_EQ(shell.finish(), 0);
}

}  // namespace
