// The sandbox runtime in the example application, and the sandbox library's view of processes.
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <seccomp.h>

#include "Foundation/AtomicFile.h"
#include "Foundation/Format.h"
#include "Linux/LinuxHost.h"
#include "Linux/Sandbox/EntryLog.h"
#include "Linux/Sandbox/ProcessRegistry.h"
#include "PropertyList/PropertyList.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"
#include "support/PipedProcess.h"

namespace {

using namespace veyla;
using testsupport::PipedProcess;

// Every test starts this one built bundle, so it must stay as it was signed. A test that needs
// another signature works on a copy.
std::string exampleBundle() { return std::string(NOLT_BINARY_DIR) + "/examples/home/Applications/Scrivlo.app"; }
std::string executableOf(const std::string& bundle) { return bundle + "/Contents/Executables/Scrivlo"; }

// Gives each test a home folder of its own. HOME is set in this process and also passed to the
// applications through environment(), so that the library called here and the programs it asks
// about use the same containers and process records.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::builtBinary("SCRIVLO").empty() || !std::filesystem::exists(executableOf(exampleBundle())))
            GTEST_SKIP() << "the example application is not built";
        home = temp / "home";
        std::filesystem::create_directories(home);
        // The value is copied into a string because the pointer getenv returns may no longer hold
        // after the setenv that follows.
        previousHome = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        setenv("HOME", home.c_str(), 1);
        host = makeLinuxHost();
    }
    void TearDown() override {
        if (previousHome) setenv("HOME", previousHome->c_str(), 1);
        else unsetenv("HOME");
    }
    std::string containerPath() const { return home + "/Library/Containers/com.zarvo.Scrivlo"; }
    std::vector<std::string> environment(bool exitAfterInit = false) const {
        std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin"};
        // The variable is set to an empty value: its presence alone makes the runtime stop the
        // program once the sandbox has been entered.
        if (exitAfterInit) env.push_back("VEYLA_EXIT_AFTER_INIT=");
        return env;
    }
    // containerPath of the library: the path, or the errno of the failure.
    std::pair<std::string, int> containerPathOf(pid_t pid) {
        char buffer[1024];
        // Cleared first, so that a failure which sets no errno shows up as 0 and not as the error
        // of an earlier call.
        errno = 0;
        int rc = host.sandbox->sandbox_container_path_for_pid(pid, buffer, sizeof buffer);
        if (rc == 0) return {buffer, 0};
        return {"", errno};
    }
    // Gives {1, 0} for a confined process, {0, 0} for one that is not, and {-1, errno} when the
    // question itself fails. errno is kept only for a negative result, since a call that succeeds
    // may leave any value in it.
    std::pair<int, int> checkOf(pid_t pid) {
        errno = 0;
        int rc = host.sandbox->sandbox_check(pid, nullptr, 0);
        return {rc, rc < 0 ? errno : 0};
    }

    testsupport::TempDir temp;
    std::string home;
    std::optional<std::string> previousHome;
    // Declared last and therefore destroyed first, while temp still exists.
    Host host;
};

TEST_F(SandboxTest, TheExampleApplicationRunsInItsContainerAndConfined) {
    PipedProcess app(executableOf(exampleBundle()), {"--wait"}, environment());
    ASSERT_GT(app.pid(), 0);
    // Waiting for the greeting orders the test: the application prints only after the runtime has
    // let it in, so the queries below can't come too early. The pid in the greeting shows that the
    // process asked about is the application itself and not a parent of it.
    std::string greeting = app.firstLine();
    ASSERT_EQ(greeting, format("Scrivlo is running (pid %d)\n", static_cast<int>(app.pid())));

    EXPECT_EQ(containerPathOf(app.pid()), std::make_pair(containerPath(), 0));
    EXPECT_EQ(checkOf(app.pid()), std::make_pair(1, 0));
    // The kernel's own account, independent of the library's answer. A process without privileges
    // must set this flag before it may restrict itself with Landlock or seccomp, and it can't be
    // cleared afterwards.
    std::string status = testsupport::readFile(format("/proc/%d/status", static_cast<int>(app.pid())));
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);

    // The container was made, and the runtime recorded its profile and bundle in it.
    auto container = host.containers->initWithPath(containerPath());
    ASSERT_TRUE(container) << container.error().localizedDescription;
    EXPECT_TRUE((*container)->hasLatestSchema());
    auto info = (*container)->sandboxProfileDataValidationInfo();
    ASSERT_TRUE(info);
    const Value* bundle = lookup(*info, {"SandboxProfileDataValidationParametersKey", "application_bundle"});
    ASSERT_TRUE(bundle);
    EXPECT_EQ(*bundle, Value(exampleBundle()));
    auto metadata = plist::readDictionaryFile(containerPath() + "/Container.plist");
    ASSERT_TRUE(metadata);
    ASSERT_TRUE((*metadata)["SandboxProfileData"].isData());
    // The profile is a property list stored as bytes inside another one, so it has to be parsed a
    // second time.
    const Data& profileBytes = (*metadata)["SandboxProfileData"].data();
    auto profile = plist::readPropertyList(std::string(profileBytes.begin(), profileBytes.end()));
    ASSERT_TRUE(profile);
    EXPECT_EQ(*lookup(profile->dictionary(), {"Entitlements", "com.zarvo.security.veyla"}), Value(true));
    EXPECT_EQ(*lookup(profile->dictionary(), {"ContainerPath"}), Value(containerPath()));

    EXPECT_EQ(app.finish(), 0);
    // Gone: the library says so, and a later process with that pid would not match the record.
    EXPECT_EQ(containerPathOf(app.pid()).second, ESRCH);
    EXPECT_EQ(checkOf(app.pid()), std::make_pair(-1, ESRCH));
}

// Three runs, one after another, with logging turned off only for the middle one. Exactly two
// entries, the first run's and then the third's, show that the variable silences its own run, that
// it has no effect on the next, and that new entries come after old ones.
TEST_F(SandboxTest, EachConfinedEntryIsLoggedUnlessDenialLoggingIsTurnedOff) {
    PipedProcess first(executableOf(exampleBundle()), {}, environment(true));
    ASSERT_EQ(first.finish(), 0);
    auto unlogged = environment(true);
    unlogged.push_back("VEYLA_DENIAL_LOG=0");
    PipedProcess second(executableOf(exampleBundle()), {}, unlogged);
    ASSERT_EQ(second.finish(), 0);
    PipedProcess third(executableOf(exampleBundle()), {}, environment(true));
    ASSERT_EQ(third.finish(), 0);
    auto entries = sandbox::readEntries(home);
    ASSERT_TRUE(entries) << entries.error().localizedDescription;
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].pid, first.pid());
    EXPECT_EQ((*entries)[1].pid, third.pid());
    for (const auto& entry : *entries) {
        EXPECT_EQ(entry.identifier, "com.zarvo.Scrivlo");
        EXPECT_EQ(entry.containerPath, containerPath());
        EXPECT_EQ(entry.bootIdentifier, sandbox::bootIdentifier());
        EXPECT_GT(entry.startTime, 0u);
        // The entry holds wall-clock time, so it is compared with the present with a minute's
        // leeway either way for a slow machine.
        EXPECT_LE(std::abs(entry.entered - static_cast<std::int64_t>(std::time(nullptr))), 60);
    }
}

// cat without arguments stays alive until its input ends, which gives a running process that never
// called the runtime. ENOTSUP for it differs from the ESRCH of a process that is gone, and callers
// can tell the two apart.
TEST_F(SandboxTest, APlainProcessIsNeitherRunningWithVeylaNorConfined) {
    PipedProcess plain("/bin/cat", {}, environment());
    ASSERT_GT(plain.pid(), 0);
    EXPECT_EQ(containerPathOf(plain.pid()), std::make_pair(std::string(), ENOTSUP));
    EXPECT_EQ(checkOf(plain.pid()), std::make_pair(0, 0));
    EXPECT_EQ(checkOf(getpid()), std::make_pair(0, 0));
    EXPECT_EQ(plain.finish(), 0);
}

TEST_F(SandboxTest, AProcessInAUserNamespaceOfItsOwnIsSandboxedWithoutVeyla) {
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
    // unshare, the shell and cat replace one another by exec, so all three have the pid that is
    // asked about. "ready" is printed only once the namespace exists; if the kernel refuses it,
    // the line never comes and the test is skipped.
    PipedProcess confined("/usr/bin/unshare", {"--user", "/bin/sh", "-c", "echo ready; exec cat"}, environment());
    ASSERT_GT(confined.pid(), 0);
    if (confined.firstLine() != "ready\n") GTEST_SKIP() << "user namespaces are not permitted here";
    // The two answers are independent: sandbox_check reports confinement from the namespace alone,
    // while the container path needs a record made by the runtime, and there is none.
    EXPECT_EQ(checkOf(confined.pid()), std::make_pair(1, 0));
    EXPECT_EQ(containerPathOf(confined.pid()), std::make_pair(std::string(), ENOTSUP));
    EXPECT_EQ(confined.finish(), 0);
}

TEST_F(SandboxTest, ARecordOfAnEarlierProcessWithTheSamePidIsNotBelieved) {
    PipedProcess plain("/bin/cat", {}, environment());
    ASSERT_GT(plain.pid(), 0);
    // A record left for this pid by a process that started at another time.
    auto start = sandbox::processStartOf(plain.pid());
    ASSERT_TRUE(start);
    // Registers a process that never entered the sandbox, under its true start time. The path is
    // then believed, but confinement is still checked against the kernel, so the two calls below
    // disagree.
    ASSERT_TRUE(sandbox::registerProcess(home, plain.pid(), "/the/old/container", sandbox::Confinement::kLandlock));
    EXPECT_EQ(containerPathOf(plain.pid()).first, "/the/old/container") << "the record matches this very process";
    EXPECT_EQ(checkOf(plain.pid()), std::make_pair(0, 0)) << "a record of Landlock without the kernel's seccomp filter proves nothing";
    // Each record is a file named after the pid, so a reused pid leads to the old file. Only the
    // start time inside tells the processes apart: a record one unit off, say 5001 for a process
    // started at 5000, must count as no record.
    std::string record = sandbox::registryFolder(home) + format("/%d.plist", static_cast<int>(plain.pid()));
    auto dict = plist::readDictionaryFile(record);
    ASSERT_TRUE(dict);
    (*dict)["StartTime"] = Value(static_cast<unsigned long long>(start->startTime + 1));
    ASSERT_TRUE(plist::writeXMLPropertyListAtomically(Value(*dict), record));
    EXPECT_EQ(containerPathOf(plain.pid()), std::make_pair(std::string(), ENOTSUP));
    EXPECT_EQ(plain.finish(), 0);
}

// A running process's record dies with the process: its write waits for no disk, where a stored
// file's still does. A child in which every flush fails tells the two apart.
TEST_F(SandboxTest, TheProcessRecordIsWrittenWithoutFlushingAndStoredFilesStillFlush) {
    // Runs in a child because a loaded seccomp filter can't be taken off again and would break the
    // later tests. The returned number becomes the status: 10 to 12 mean the filter could not be
    // set up, 20 and 21 concern the stored file, 30 and 31 the process record.
    int status = testsupport::runInChild(std::nullopt, [&] {
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        if (!filter) return 10;
        for (int call : {SCMP_SYS(fsync), SCMP_SYS(fdatasync), SCMP_SYS(syncfs), SCMP_SYS(sync_file_range)})
            if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EIO), call, 0) != 0) return 11;
        if (seccomp_load(filter) != 0) return 12;
        // Frees only the library's description of the filter; the loaded one stays in force in the
        // kernel.
        seccomp_release(filter);
        auto stored = writeFileAtomically(home + "/stored.plist", "<plist/>");
        if (stored || stored.error().code != EIO) return 20;  // a durable write reports the failed flush
        // The failed write must also leave nothing under the final name, or a reader could take an
        // unflushed file for a stored one.
        if (std::filesystem::exists(home + "/stored.plist")) return 21;
        // Succeeds only if no flush is tried, or if its failure is ignored. Reading the record
        // back shows that it was really written.
        if (!sandbox::registerProcess(home, getpid(), "/the/container", sandbox::Confinement::kLandlock)) return 30;
        auto record = sandbox::registeredProcess(getpid());
        if (!record || record->containerPath != "/the/container") return 31;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(SandboxTest, APidWithoutProcessGivesESRCH) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    // The child has to be reaped first: until then it remains as a zombie and its pid still names
    // a process.
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(containerPathOf(gone), std::make_pair(std::string(), ESRCH));
    EXPECT_EQ(checkOf(gone), std::make_pair(-1, ESRCH));
    EXPECT_EQ(checkOf(-5), std::make_pair(-1, ESRCH));
    char small[4];
    EXPECT_EQ(host.sandbox->sandbox_container_path_for_pid(getpid(), small, sizeof small), -1);
    errno = 0;
    // Only the general question, with a null operation, is answered. Asking about a named
    // operation fails with EINVAL and does not return a guess.
    EXPECT_EQ(host.sandbox->sandbox_check(getpid(), "file-read-data", 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The first run makes the container, then this process plays the repair while the application runs
// as its child. The child has to write a new profile into a container that its parent is still
// holding.
TEST_F(SandboxTest, TheProfileRebuildRunWorksUnderTheLockOfTheRepairThatStartedIt) {
    PipedProcess first(executableOf(exampleBundle()), {}, environment(true));
    ASSERT_EQ(first.finish(), 0);
    // As the repair does: it holds the container, has dropped the profile, and starts the application.
    auto held = host.containers->containerForCodeIdentity(*host.codeIdentity->codeIdentityOfApplicationAtURL(exampleBundle()).value());
    ASSERT_TRUE(held) << held.error().localizedDescription;
    (*held)->setSandboxProfileData(std::nullopt);
    (*held)->setSandboxProfileDataValidationInfo(std::nullopt);
    // The child is a separate process and sees only what is on disk, so the dropped profile must
    // be saved before it starts.
    ASSERT_TRUE((*held)->saveAndReturnError());
    testsupport::ProcessOptions options;
    options.clearEnvironment = true;
    // Exactly the environment the repair passes: no HOME. The runtime finds the container the
    // parent holds, not the account database's home.
    options.env = {{"VEYLA_EXIT_AFTER_INIT", ""}};
    // If the runtime waited for the lock its parent holds, neither would ever go on; the limit
    // turns that into a failed test.
    options.timeoutSeconds = 30;
    auto rebuilt = testsupport::runProcess(executableOf(exampleBundle()), {}, options);
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, "") << "with VEYLA_EXIT_AFTER_INIT the application stops before its own work";
    // The hold ends before the container is opened again. The validation information found then
    // can only be the child's, since this process had removed it.
    held->reset();
    auto container = host.containers->initWithPath(containerPath());
    ASSERT_TRUE(container);
    EXPECT_TRUE((*container)->sandboxProfileDataValidationInfo());
    // The rebuild registered itself in this home too: its record replaced the first run's.
    std::vector<std::string> records;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox::registryFolder(home)))
        records.push_back(entry.path().filename());
    ASSERT_EQ(records.size(), 1u);
    // Had the rebuild registered itself in another home, the single record here would still bear
    // the first run's pid.
    EXPECT_NE(records[0], format("%d.plist", static_cast<int>(first.pid())));
}

TEST_F(SandboxTest, AnApplicationWithoutTheEntitlementOrOutsideTheACLIsRefused) {
    // A copy of the bundle signed without the Veyla entitlement.
    std::string plainBundle = temp / "Plain.app";
    // Signing changes the bundle, so it is done on a copy and the shared example keeps its
    // signature.
    std::filesystem::copy(exampleBundle(), plainBundle, std::filesystem::copy_options::recursive);
    testsupport::writeFile(temp / "plain.entitlements",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>com.zarvo.security.network.client</key><true/></dict></plist>\n");
    auto signedPlain = testsupport::runProcess(testsupport::builtBinary("VINDLE"),
                                               {"--sign", plainBundle, "--identifier", "com.zarvo.Plain", "--entitlements", temp / "plain.entitlements"});
    ASSERT_EQ(signedPlain.status, 0) << signedPlain.err;
    PipedProcess refused(executableOf(plainBundle), {}, environment());
    EXPECT_EQ(refused.finish(), 77);
    // The refusal comes before any container is made, so not even an empty folder may remain.
    EXPECT_FALSE(std::filesystem::exists(home + "/Library/Containers/com.zarvo.Plain"));

    // The example application, but its container admits only other code.
    PipedProcess first(executableOf(exampleBundle()), {}, environment(true));
    ASSERT_EQ(first.finish(), 0);
    auto metadata = plist::readDictionaryFile(containerPath() + "/Container.plist");
    ASSERT_TRUE(metadata);
    (*metadata)["RequirementACL"] = Value(Array{Value("identifier \"com.zarvo.Other\"")});
    (*metadata).erase("SandboxProfileData");
    // The container now admits only other code and has no profile. The profile is erased so that
    // its absence after the refused start proves something: a runtime that went on too far would
    // have written it again.
    ASSERT_TRUE(plist::writeXMLPropertyListAtomically(Value(*metadata), containerPath() + "/Container.plist"));
    testsupport::ProcessOptions options;
    options.env = {{"HOME", home}};
    auto outside = testsupport::runProcess(executableOf(exampleBundle()), {}, options);
    EXPECT_EQ(outside.status, 77);
    EXPECT_NE(outside.err.find("cannot enter the sandbox: "), std::string::npos) << outside.err;
    EXPECT_NE(outside.err.find("satisfies no requirement of the ACL"), std::string::npos) << outside.err;
    EXPECT_EQ(outside.out, "");
    auto after = plist::readDictionaryFile(containerPath() + "/Container.plist");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->contains("SandboxProfileData")) << "a refused application writes nothing";
}

// The profile rebuild of container repair starts the application with VEYLA_EXIT_AFTER_INIT alone:
// the runtime then finds the home in the account database. A user made for the test has its home in
// the test's folder.
TEST_F(SandboxTest, WithNoHomeVariableTheAccountsHomeIsUsed) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "needs root and useradd";
    // The pid keeps test runs at the same time apart and the remainder keeps the name short: pid
    // 123456 gives "veylat23456".
    std::string name = format("veylat%d", static_cast<int>(getpid() % 100000));
    std::string userHome = temp / "user-home";
    // The new user must be able to pass through the test's folder to reach its home.
    chmod(temp.path().c_str(), 0755);
    auto added = testsupport::runProcess("/usr/sbin/useradd", {"-M", "-d", userHome, "-s", "/usr/sbin/nologin", name});
    ASSERT_EQ(added.status, 0) << added.err;
    // Removes the account on every way out, including an ASSERT that returns early. It is declared
    // after the check of useradd, so it never tries to delete an account this test did not make.
    struct Remover {
        std::string name;
        ~Remover() { testsupport::runProcess("/usr/sbin/userdel", {name}); }
    } remover{name};
    passwd* pw = getpwnam(name.c_str());
    ASSERT_TRUE(pw);
    // Copied at once, because getpwnam returns storage that a later lookup may overwrite.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // useradd was told with -M not to make the home, so it is made here and given to the user, who
    // must be able to create Library in it.
    mkdir(userHome.c_str(), 0755);
    ASSERT_EQ(chown(userHome.c_str(), uid, gid), 0);

    std::string program = executableOf(exampleBundle());
    // The child takes the user's ids and then becomes the application, whose exit status is the
    // one returned; 91 appears only if execve fails. The environment holds a single variable and
    // no HOME, which leaves the account database as the source of the home.
    int status = testsupport::runInChild(testsupport::UserIds{uid, gid}, [&] {
        char* argv[] = {program.data(), nullptr};
        char variable[] = "VEYLA_EXIT_AFTER_INIT=";
        char* envp[] = {variable, nullptr};
        execve(program.c_str(), argv, envp);
        return 91;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::filesystem::exists(userHome + "/Library/Containers/com.zarvo.Scrivlo/Container.plist"));
}

}  // namespace
