// veyla-access --denials against the kernel's own records: a program confined through veyla-run is
// denied a file in the home and a TCP connection (and a client a UNIX socket outside its container
// and a fixed UDP port), and --follow --enable-audit names the application, the object, the access
// and the key for each.
//
// Turning audit on changes the whole machine, so this is the one test that touches more than its
// own files: it runs alone (RUN_SERIAL), only as root on a kernel with audit and Landlock's records
// (ABI 7), and puts audit back as it found it even when it fails (the guard below, beside the
// tool's own restoring, which it checks). It never locks audit. The second test has the tool make
// and remove a tracing instance of its own, and checks that it is gone.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Linux/Access/AuditNetlink.h"
#include "Linux/Sandbox/Landlock.h"
#include "support/PipedProcess.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"
#include "support/ToolHome.h"

namespace {

using namespace veyla;

// Turns audit back off if it is still on when the test ends: the test turns it on only when it
// found it off. Found on, audit is left alone (a daemon, or another run of this test, uses it).
class AuditAsFound {
public:
    explicit AuditAsFound(std::uint32_t was) : was_(was) {}
    ~AuditAsFound() {
        if (was_ == 0)
            if (auto now = access::auditStatus(); now && now->enabled == 1) access::setAuditEnabled(0);
    }
    std::uint32_t was() const { return was_; }

private:
    std::uint32_t was_;
};

TEST(DenialsEndToEnd, EachDenialOfALaunchedProgramNamesItsApplicationObjectAccessAndKey) {
    if (geteuid() != 0) GTEST_SKIP() << "turning audit on needs root";
    auto status = access::auditStatus();
    if (!status) GTEST_SKIP() << "the kernel has no audit: " << status.error().description();
    if (status->enabled == access::kAuditLocked) GTEST_SKIP() << "audit is locked until the next boot";
    if (auto abi = sandbox::kernelLandlockABI(); !abi || *abi < 7) GTEST_SKIP() << "the kernel's Landlock writes no records below ABI 7";
    AuditAsFound guard(status->enabled);

    toolhome::ToolHome home;
    toolhome::BundleOptions options;
    options.sign = false;
    options.executable = "/bin/bash";
    options.launcher = true;
    std::string bundle = home.makeBundle("Prober", "com.zarvo.Prober", options);
    testsupport::writeFile(home.path("e.plist"), "<plist version=\"1.0\"><dict><key>com.zarvo.security.veyla</key><true/></dict></plist>");
    ASSERT_EQ(signingtest::vindle({"--sign", bundle, "--entitlements", home.path("e.plist")}).status, 0);
    const std::string secret = home.path("secret.txt");
    testsupport::writeFile(secret, "not for the application\n");
    const std::vector<std::string> environment{"HOME=" + home.home(), "PATH=/usr/bin:/bin"};

    const bool enable = guard.was() == 0;
    std::vector<std::string> words{"--denials", "Prober", "--follow"};
    if (enable) words.push_back("--enable-audit");
    testsupport::PipedProcess follower(VEYLA_ACCESS_PATH, words, environment);
    ASSERT_NE(follower.readUntil("leave no Landlock record and are not shown\n").find("note: calls that the seccomp filter"), std::string::npos);
    ASSERT_EQ(access::auditStatus()->enabled, 1u) << "audit is on while it follows";

    testsupport::ProcessOptions run;
    run.env["HOME"] = home.home();
    auto denied = testsupport::runProcess(VEYLA_RUN_PATH, {"Prober", "-c", "cat " + secret + "; exec 3<>/dev/tcp/127.0.0.1/9"}, run);
    EXPECT_NE(denied.err.find(secret + ": Permission denied"), std::string::npos) << denied.err;
    EXPECT_NE(denied.status, 0);

    const std::string connectKey = "\tcom.zarvo.security.network.client would allow it; entitlements are signed: re-sign the application";
    std::string out = follower.readUntil(connectKey);
    EXPECT_EQ(follower.endWith(SIGINT), 0);
    EXPECT_EQ(access::auditStatus()->enabled, guard.was()) << "the tool put audit back on SIGINT";

    const std::string container = home.containers() + "/com.zarvo.Prober";
    EXPECT_NE(out.find(" com.zarvo.Prober: denied read " + secret + " (fs.read_file)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tcom.zarvo.security.temporary-exception.files.home-relative-path.read-only with \"/secret.txt\" would allow it; "
                       "entitlements are signed: re-sign the application with it added"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" com.zarvo.Prober: denied connect 127.0.0.1 port 9 (net.connect_tcp)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(connectKey), std::string::npos) << out;
    EXPECT_NE(out.find("(cat) in the sandbox of pid "), std::string::npos) << "the child that was denied: " << out;
    EXPECT_NE(out.find(", container " + container + "\n"), std::string::npos) << out;

    // SIGTERM ends it the same way.
    if (!enable) return;
    testsupport::PipedProcess again(VEYLA_ACCESS_PATH, {"--denials", "--follow", "--enable-audit"}, environment);
    again.readUntil("are not shown\n");
    EXPECT_EQ(access::auditStatus()->enabled, 1u);
    EXPECT_EQ(again.endWith(SIGTERM), 0);
    EXPECT_EQ(access::auditStatus()->enabled, guard.was()) << "the tool put audit back on SIGTERM";
}

// The newer rights: a confined client connects to a UNIX socket in its container's Data but not to
// one in the home, and sends UDP but binds no fixed port. Each denial the kernel records is named
// with its access and key, or that none would allow it. Audit is handled as above.
TEST(DenialsEndToEnd, AUnixSocketOutsideTheContainerAndAFixedUDPPortAreNamedWithTheirKeys) {
    if (geteuid() != 0) GTEST_SKIP() << "turning audit on needs root";
    auto status = access::auditStatus();
    if (!status) GTEST_SKIP() << "the kernel has no audit: " << status.error().description();
    if (status->enabled == access::kAuditLocked) GTEST_SKIP() << "audit is locked until the next boot";
    if (auto abi = sandbox::kernelLandlockABI(); !abi || *abi < sandbox::kUDPLandlockABI)
        GTEST_SKIP() << "the kernel's Landlock restricts pathname sockets and UDP from ABI 9 and 10";
    AuditAsFound guard(status->enabled);

    toolhome::ToolHome home;
    toolhome::BundleOptions options;
    options.executable = SANDBOX_PROBE_PATH;
    options.entitlements = "<plist version=\"1.0\"><dict><key>com.zarvo.security.veyla</key><true/>"
                           "<key>com.zarvo.security.network.client</key><true/></dict></plist>";
    const std::string bundle = home.makeBundle("Socketeer", "com.zarvo.Socketeer", options);
    ASSERT_EQ(home.takeOnSandbox(bundle), 0);
    const std::string data = home.containers() + "/com.zarvo.Socketeer/Data";
    std::vector<int> listening;
    auto listenAt = [&](const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(listen(fd, 4), 0);
        listening.push_back(fd);
    };
    const std::string own = data + "/own.sock", agent = home.path("agent.sock");
    listenAt(own);
    listenAt(agent);

    const bool enable = guard.was() == 0;
    std::vector<std::string> words{"--denials", "Socketeer", "--follow"};
    if (enable) words.push_back("--enable-audit");
    const std::vector<std::string> environment{"HOME=" + home.home(), "PATH=/usr/bin:/bin"};
    testsupport::PipedProcess follower(VEYLA_ACCESS_PATH, words, environment);
    ASSERT_NE(follower.readUntil("leave no Landlock record and are not shown\n").find("note: calls that the seccomp filter"), std::string::npos);

    testsupport::ProcessOptions run;
    run.env["HOME"] = home.home();
    auto probed = testsupport::runProcess(bundle + "/Contents/Executables/Socketeer",
                                          {"unix-connect:" + own, "unix-connect:" + agent, "udp-send:9", "udp-bind:0", "udp-bind:5599"}, run);
    EXPECT_EQ(probed.status, 0) << probed.err;
    for (const std::string& line : {"unix-connect " + own + ": ok\n", "unix-connect " + agent + ": EACCES\n", std::string("udp-send 9: ok\n"),
                                    std::string("udp-bind 0: ok\n"), std::string("udp-bind 5599: EACCES\n")})
        EXPECT_NE(probed.out.find(line), std::string::npos) << line << probed.out;

    const std::string serverKey = "\tcom.zarvo.security.network.server would allow it; entitlements are signed: re-sign the application";
    std::string out = follower.readUntil(serverKey);
    EXPECT_EQ(follower.endWith(SIGINT), 0);
    EXPECT_EQ(access::auditStatus()->enabled, guard.was()) << "the tool put audit back on SIGINT";
    for (int fd : listening) close(fd);

    const std::string container = home.containers() + "/com.zarvo.Socketeer";
    EXPECT_NE(out.find(" com.zarvo.Socketeer: denied connect " + agent + " (fs.resolve_unix)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tno entitlement would allow it: no entitlement lets an application connect to a UNIX socket outside its container's "
                       "Data\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" com.zarvo.Socketeer: denied bind 127.0.0.1 port 5599 (net.bind_udp)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(", container " + container + "\n" + serverKey), std::string::npos) << out;
    // What its rules grant left no record: the socket in its Data, the send, the automatic bind.
    EXPECT_EQ(out.find(own), std::string::npos) << out;
    EXPECT_EQ(out.find("(net.connect_send_udp)"), std::string::npos) << out;
    EXPECT_EQ(out.find("port 0 (net.bind_udp)"), std::string::npos) << out;
}

// The tracing instances there are, seen through a tracing file system mounted in a mount namespace
// of a child's own.
std::string tracingInstances() {
    auto listed = testsupport::runProcess(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c",
                             "d=$(mktemp -d) && mount -t tracefs nodev \"$d\" && ls \"$d/instances\"; umount \"$d\"; rmdir \"$d\""});
    return listed.out;
}

TEST(DenialsEndToEnd, WithAuditOffLandlocksTraceEventsShowEachDenial) {
    if (geteuid() != 0) GTEST_SKIP() << "reading trace events needs root";
    auto status = access::auditStatus();
    if (!status) GTEST_SKIP() << "the kernel has no audit: " << status.error().description();
    if (status->enabled != 0) GTEST_SKIP() << "audit is on: the tool reads its records instead";
    if (auto abi = sandbox::kernelLandlockABI(); !abi) GTEST_SKIP() << "the kernel has no Landlock";

    toolhome::ToolHome home;
    toolhome::BundleOptions options;
    options.sign = false;
    options.executable = "/bin/bash";
    options.launcher = true;
    std::string bundle = home.makeBundle("Tracer", "com.zarvo.Tracer", options);
    testsupport::writeFile(home.path("e.plist"), "<plist version=\"1.0\"><dict><key>com.zarvo.security.veyla</key><true/></dict></plist>");
    ASSERT_EQ(signingtest::vindle({"--sign", bundle, "--entitlements", home.path("e.plist")}).status, 0);
    const std::string secret = home.path("a secret.txt");
    testsupport::writeFile(secret, "not for the application\n");

    testsupport::PipedProcess follower(VEYLA_ACCESS_PATH, {"--denials", "Tracer", "--follow"}, {"HOME=" + home.home(), "PATH=/usr/bin:/bin"});
    std::string start = follower.readUntil("are not shown\n");
    if (start.find("following Landlock's trace events instead") == std::string::npos) {
        follower.endWith(SIGINT);
        GTEST_SKIP() << "the kernel has no Landlock trace events: " << start;
    }
    EXPECT_NE(tracingInstances().find("veyla-access-" + follower.pidText() + "\n"), std::string::npos);
    testsupport::ProcessOptions run;
    run.env["HOME"] = home.home();
    auto denied = testsupport::runProcess(VEYLA_RUN_PATH, {"Tracer", "-c", "cat \"" + secret + "\"; exec 3<>/dev/tcp/127.0.0.1/9"}, run);
    EXPECT_NE(denied.status, 0);
    std::string out = follower.readUntil("\tcom.zarvo.security.network.client would allow it");
    EXPECT_EQ(follower.endWith(SIGINT), 0);
    EXPECT_NE(out.find(" com.zarvo.Tracer: denied read " + secret + " (fs.read_file)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("with \"/a secret.txt\" would allow it"), std::string::npos) << out;
    EXPECT_NE(out.find(" com.zarvo.Tracer: denied connect port 9 (net.connect_tcp)\n"), std::string::npos) << out;
    EXPECT_EQ(access::auditStatus()->enabled, 0u) << "audit was not needed";
    EXPECT_EQ(tracingInstances().find("veyla-access-" + follower.pidText() + "\n"), std::string::npos) << "the instance is gone";
}

}  // namespace
