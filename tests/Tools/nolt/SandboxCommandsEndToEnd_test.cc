// "sandbox check" through the real nolt: applications signed by the real signing tool, processes
// started by the test, and the sandbox library of the stand-in host answering about them.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Format.h"
#include "Linux/Sandbox/ProcessRegistry.h"
#include "support/ToolHome.h"
#include "support/PipedProcess.h"

namespace {

namespace fs = std::filesystem;
using toolhome::Case;
using toolhome::ToolHome;

const std::string kVeylaEntitlements =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>com.zarvo.security.veyla</key>\n\t<true/>\n</dict>\n</plist>\n";

using testsupport::PipedProcess;

// The executable a process runs, as the code identity service names it.
std::string executableOf(pid_t pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"); }

// Waits until pid runs an executable other than the one it was started with (it has done its set-up
// and exec'd); false when it ended first or took more than ten seconds.
bool waitForExec(pid_t pid, const std::string& startedAs) {
    for (int i = 0; i < 1000; ++i) {
        std::error_code error;
        fs::path now = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (error) return false;
        if (now != startedAs) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class SandboxCheckEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::builtBinary("SCRIVLO").empty()) GTEST_SKIP() << "the example application is not built";
        app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo", {.entitlements = kVeylaEntitlements});
        plain = home.makeBundle("Plain", "com.zarvo.Plain");
    }
    std::vector<std::string> environment() const { return {"HOME=" + home.home(), "PATH=/usr/bin:/bin"}; }
    // The lines for a process: its name and the signing line, then the running lines.
    static std::string lines(const std::string& name, bool signedForVeyla, const std::string& running = "") {
        return name + ":\n" + (signedForVeyla ? "\tsigned" : "\tnot signed") + " with Veyla entitlements\n" + running;
    }
    ToolHome home;
    std::string app, plain;
};

TEST_F(SandboxCheckEndToEnd, AnApplicationNamedWithoutAProcessGivesTwoLines) {
    ASSERT_EQ(home.takeOnSandbox(app), 0);  // records the container's owner, for --container-path
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    expectCases(home, {
        {"by name, surplus words ignored", {"sandbox", "check", "Scrivlo", "surplus"}, lines(app, true), "", 0},
        {"by bundle identifier", {"sandbox", "check", "--bundle", "com.zarvo.Scrivlo"}, lines(app, true), "", 0},
        {"by path", {"sandbox", "check", "-f", app}, lines(app, true), "", 0},
        {"by container path", {"sandbox", "check", "--container-path", container}, lines(app, true), "", 0},
        {"signed without the entitlement", {"sandbox", "check", "Plain"}, lines(plain, false), "", 0},
        {"no sub-command", {"sandbox"}, "", toolhome::usageErrorText("sub-command expected"), 64},
        {"sub-command in another case", {"sandbox", "Check", "Scrivlo"}, "",
         toolhome::usageErrorText("unknown sandbox sub-command \"Check\""), 64},
        {"no specification", {"sandbox", "check"}, "", toolhome::usageErrorText("missing application specification"), 64},
        {"unknown application", {"sandbox", "check", "Nowhere"}, "",
         "nolt: unable to resolve path for application \"Nowhere\"\n", 65},
    });
}

TEST_F(SandboxCheckEndToEnd, TheRunningExampleApplicationRunsWithVeylaInItsContainer) {
    PipedProcess running(app + "/Contents/Executables/Scrivlo", {"--wait"}, environment());
    ASSERT_EQ(running.firstLine(), "Scrivlo is running (pid " + running.pidText() + ")\n");
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    expectCases(home, {
        {"home shown as ~", {"sandbox", "check", "--pid", running.pidText()},
         lines(app, true, "\trunning with Veyla enabled\n\tcontainer path is ~/Library/Containers/com.zarvo.Scrivlo\n"), "", 0},
        {"absolute with -p", {"-p", "sandbox", "check", "-p", running.pidText()},
         lines(app, true, "\trunning with Veyla enabled\n\tcontainer path is " + container + "\n"), "", 0},
    });

    // The same confined process, once the library no longer knows it as set up by the runtime: its
    // seccomp filter still shows.
    fs::remove(veyla::sandbox::registryFolder(home.home()) + "/" + running.pidText() + ".plist");
    expectCases(home, {{"confined, record gone", {"sandbox", "check", "--pid", running.pidText()},
                        lines(app, true, "\trunning without Veyla enabled\n\trunning in a sandbox\n"), "", 0}});
}

TEST_F(SandboxCheckEndToEnd, APlainProcessRunsWithoutVeylaAndTheTwoLinesAreIndependent) {
    toolhome::RunningProcess sleeper("/bin/sleep", {"60"});
    const std::string pid = std::to_string(sleeper.pid());
    // An application signed for Veyla whose executable never takes on the sandbox.
    const std::string unconfined = home.makeBundle("Sleeper", "com.zarvo.Sleeper", {.entitlements = kVeylaEntitlements,
                                                                                    .executable = "/bin/sleep"});
    toolhome::RunningProcess signedSleeper(unconfined + "/Contents/Executables/Sleeper", {"60"});
    expectCases(home, {
        {"plain", {"sandbox", "check", "--pid", pid},
         lines(executableOf(sleeper.pid()), false, "\trunning without Veyla enabled\n\trunning unsandboxed\n"), "", 0},
        {"signed, running without", {"sandbox", "check", "--pid", std::to_string(signedSleeper.pid())},
         lines(unconfined, true, "\trunning without Veyla enabled\n\trunning unsandboxed\n"), "", 0},
    });

    // The reverse: code not signed for Veyla that the library knows as running in a container.
    ASSERT_TRUE(veyla::sandbox::registerProcess(home.home(), sleeper.pid(), home.containers() + "/com.zarvo.Other"));
    expectCases(home, {{"not signed, running with", {"sandbox", "check", "--pid", pid},
                        lines(executableOf(sleeper.pid()), false,
                              "\trunning with Veyla enabled\n\tcontainer path is ~/Library/Containers/com.zarvo.Other\n"),
                        "", 0}});
}

TEST_F(SandboxCheckEndToEnd, APlainProcessInAUserNamespaceRunsInASandbox) {
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no unshare";
    PipedProcess confined(unshare, {"--user", "/bin/sleep", "60"}, environment());
    ASSERT_GT(confined.pid(), 0);
    if (!waitForExec(confined.pid(), unshare)) GTEST_SKIP() << "user namespaces are not permitted here";
    expectCases(home, {{"new user namespace", {"sandbox", "check", "--pid", confined.pidText()},
                        lines(executableOf(confined.pid()), false, "\trunning without Veyla enabled\n\trunning in a sandbox\n"),
                        "", 0}});
}

TEST_F(SandboxCheckEndToEnd, AContainerPathThatDoesNotFitTheBufferIsAnErrorNotACutPath) {
    toolhome::RunningProcess sleeper("/bin/sleep", {"60"});
    const std::string pid = std::to_string(sleeper.pid());
    const std::string name = executableOf(sleeper.pid());
    // 1023 bytes and the terminating NUL fill the 1024-byte buffer exactly.
    const std::string fits = "/" + std::string(1022, 'f');
    const std::string tooLong = "/" + std::string(1023, 'x');
    ASSERT_TRUE(veyla::sandbox::registerProcess(home.home(), sleeper.pid(), fits));
    expectCases(home, {{"1023 bytes", {"sandbox", "check", "--pid", pid},
                        lines(name, false, "\trunning with Veyla enabled\n\tcontainer path is " + fits + "\n"), "", 0}});
    ASSERT_TRUE(veyla::sandbox::registerProcess(home.home(), sleeper.pid(), tooLong));
    expectCases(home, {{"1024 bytes", {"sandbox", "check", "--pid", pid}, lines(name, false),
                        "nolt: failed to get container path for " + name + ": " + std::strerror(ERANGE) + "\n", 71}});
}

TEST_F(SandboxCheckEndToEnd, AProcessThatIsGoneOrNotOursEndsAsTheResolverSays) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    expectCases(home, {{"no such process", {"sandbox", "check", "--pid", std::to_string(gone)}, "",
                        veyla::format("nolt: unable to load code identity of pid %d: No such process\n", static_cast<int>(gone)), 69}});

    if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!home.handToNobody()) GTEST_SKIP() << "the temporary folder is closed to nobody";
    const std::string nolt = testsupport::builtBinary("NOLT");
    // An unprivileged user asking about a process of root's may not see which program it runs.
    toolhome::RunningProcess rootsProcess("/bin/sleep", {"60"});
    auto r = home.asNobody(nolt, {"sandbox", "check", "--pid", std::to_string(rootsProcess.pid())});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, veyla::format("nolt: unable to load code identity of pid %d: Permission denied\n", rootsProcess.pid()));
    EXPECT_EQ(r.status, 69);

    // Root asking about the example application run by that user finds its container in the home.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_TRUE(nobody);
    PipedProcess usersApp("/usr/bin/setpriv",
                            {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                             "--clear-groups", "--", app + "/Contents/Executables/Scrivlo", "--wait"},
                            environment());
    ASSERT_EQ(usersApp.firstLine(), "Scrivlo is running (pid " + usersApp.pidText() + ")\n");
    expectCases(home, {{"root about another user's process", {"sandbox", "check", "--pid", usersApp.pidText()},
                        lines(app, true, "\trunning with Veyla enabled\n\tcontainer path is ~/Library/Containers/com.zarvo.Scrivlo\n"),
                        "", 0}});
}

}  // namespace
