// Landlock confinement of applications, as the kernel enforces it: a small application signed into
// fixture bundles with chosen entitlements tries what its sandbox should and should not let it do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/un.h>
#include <termios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Format.h"
#include "Linux/LinuxHost.h"
#include "Linux/Sandbox/Landlock.h"
#include "Linux/Sandbox/ProcessRegistry.h"
#include "Linux/Sandbox/SandboxRuntime.h"
#include "Listener.h"
#include "support/PipedProcess.h"
#include "PropertyList/PropertyList.h"
#include "support/ToolHome.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

using namespace veyla;
using sandboxtests::Listener;
namespace fs = std::filesystem;

// The key goes into the XML unescaped, so it must hold no markup characters. Callers leave out the
// com.zarvo.security. prefix, as in network.client.
std::string trueKey(const std::string& key) { return "<key>com.zarvo.security." + key + "</key><true/>"; }
// Gives an array even for a single value, with the values unescaped and in the order given. An
// empty string stays in the list as an empty element, which the profile test below relies on to
// show that it grants nothing.
std::string stringsKey(const std::string& key, const std::vector<std::string>& values) {
    std::string xml = "<key>com.zarvo.security." + key + "</key><array>";
    for (const auto& value : values) xml += "<string>" + value + "</string>";
    return xml + "</array>";
}
// The Veyla entitlement and the given ones.
std::string entitlements(const std::string& more = "") {
    // The text in more lands inside the dictionary, so it must be whole key and value pairs, as
    // trueKey and stringsKey make them. Several pairs are joined by plain string addition.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + trueKey("veyla") + more + "</dict></plist>\n";
}

// The parsed results are filled in by LandlockTest::probe alone. A run made as nobody leaves them
// empty, and the tests then search process.out for whole lines instead.
struct ProbeRun {
    testsupport::ProcessResult process;
    // The tests read this with operator[], so an operation that the probe did not report yields an
    // empty string and fails the comparison. If an operation is reported twice, the later result
    // stays.
    std::map<std::string, std::string> results;  // "OP ARG" -> "ok" or the errno name
};

// GoogleTest makes a new fixture object for each test, so every test starts with its own ToolHome.
// That is why several tests can make a bundle of the same name and identifier.
class LandlockTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the bodies may count on kernelABI
    // holding the ABI that the kernel reported.
    void SetUp() override {
        auto abi = sandbox::kernelLandlockABI();
        if (!abi) GTEST_SKIP() << "the kernel has no Landlock: " << abi.error().localizedDescription;
        kernelABI = *abi;
    }

    // All bundles made here run the same probe program. What differs between two of them is name,
    // identifier, entitlements and folder, so a difference in their results can be put down to the
    // entitlements.
    std::string probeBundle(const std::string& name, const std::string& identifier, const std::string& entitlementsText,
                            const std::string& folder = "") {
        toolhome::BundleOptions options;
        options.entitlements = entitlementsText;
        options.executable = SANDBOX_PROBE_PATH;
        return home.makeBundle(name, identifier, options, folder);
    }
    // Relies on the executable having the bundle's name without its extension: /x/Probe.app gives
    // /x/Probe.app/Contents/Executables/Probe. The path must not end in a slash, for which stem()
    // would be empty.
    static std::string executableOf(const std::string& bundle) {
        std::string name = fs::path(bundle).stem();
        return bundle + "/Contents/Executables/" + name;
    }
    // Starts the bundle's executable directly with the operations as its arguments, waits for it,
    // and sorts its output into results. The exit status is left to the caller, since some tests
    // expect the start to be refused.
    ProbeRun probe(const std::string& bundle, const std::vector<std::string>& ops,
                   const std::map<std::string, std::optional<std::string>>& env = {}) const {
        testsupport::ProcessOptions options;
        options.env = env;
        // Set after the caller's variables are copied, so the test's home wins over a HOME given
        // in env.
        options.env["HOME"] = home.home();
        ProbeRun run{testsupport::runProcess(executableOf(bundle), ops, options), {}};
        std::size_t start = 0;
        const std::string& out = run.process.out;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            // The last line may lack its newline. It then ends at the end of the output, and start
            // moves past the size, which ends the loop.
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(start, end - start);
            // The line is split at its last ": ", because an argument may contain one itself while
            // the result does not. The line "read /h/a.txt: EACCES" becomes the key "read
            // /h/a.txt" with the value "EACCES". Lines without the separator, such as plain shell
            // output, are passed over.
            if (auto colon = line.rfind(": "); colon != std::string::npos) run.results[line.substr(0, colon)] = line.substr(colon + 2);
            start = end + 1;
        }
        return run;
    }
    // This only builds the path. The tests that write into the folder themselves run takeOnSandbox
    // for the bundle first, so that the container is there.
    std::string data(const std::string& identifier) const { return home.containers() + "/" + identifier + "/Data"; }
    // onTerminal hands this list to execve as the whole environment, so there nothing of the test
    // runner's own variables reaches the application.
    std::vector<std::string> environment() const { return {"HOME=" + home.home(), "PATH=/usr/bin:/bin"}; }
    // The profile is a property list within a property list: Container.plist holds it as the data
    // bytes of SandboxProfileData, which are parsed a second time. An unreadable file, an entry
    // that is not data, or contents that are not a dictionary give an empty dictionary, in which
    // lookup finds nothing.
    Dictionary profileOf(const std::string& identifier) const {
        auto metadata = plist::readDictionaryFile(home.containers() + "/" + identifier + "/Container.plist");
        if (!metadata || !(*metadata)["SandboxProfileData"].isData()) return {};
        const Data& bytes = (*metadata)["SandboxProfileData"].data();
        auto profile = plist::readPropertyList(std::string(bytes.begin(), bytes.end()));
        return profile && profile->isDictionary() ? profile->dictionary() : Dictionary{};
    }

    // Runs the cases, "OP:ARG" and the result expected, in one run of the bundle's probe.
    void expectResults(const std::string& bundle, const std::vector<std::pair<std::string, std::string>>& cases) const {
        // All operations go to one process in the order listed, so a case may build on an earlier
        // one, as reading a file that the case before it wrote.
        std::vector<std::string> ops;
        for (const auto& [op, expected] : cases) ops.push_back(op);
        auto run = probe(bundle, ops);
        // The probe exits with 0 even when its operations are refused; another status means that
        // it did not get through its list. ASSERT_EQ leaves only this helper, so the calling test
        // goes on with the failure recorded.
        ASSERT_EQ(run.process.status, 0) << run.process.err;
        for (const auto& [op, expected] : cases) {
            std::string key = op;
            // The probe prints a space where its argument has the first colon: "bind:0" is looked
            // up as "bind 0". Later colons belong to the argument and stay. An operation must
            // therefore contain a colon even when it takes no argument.
            key[key.find(':')] = ' ';
            EXPECT_EQ(run.results[key], expected) << op;
        }
    }

    // The home folder that the applications are given as HOME. Containers, bundles and the files
    // meant to be out of reach are all placed relative to it.
    toolhome::ToolHome home;
    // The ABI the kernel reports, which may be higher than the one the runtime makes use of.
    // Expectations therefore go through sandbox::enforcedLandlockABI(kernelABI). It stays 0 until
    // SetUp has run.
    int kernelABI = 0;
};

TEST_F(LandlockTest, TheApplicationHasItsContainerAndNothingOfTheHomeOrOtherApplications) {
    std::string other = probeBundle("Other", "com.zarvo.Other", entitlements());
    // This run makes the other application's container, so that the probe later meets a real
    // folder with a real file in it.
    ASSERT_EQ(home.takeOnSandbox(other), 0);
    // The forbidden files exist before the probe runs. A missing file would give ENOENT when read,
    // so EACCES can be taken as the sandbox's refusal.
    testsupport::writeFile(data("com.zarvo.Other") + "/private.txt", "other's\n");
    testsupport::writeFile(home.path("secret.txt"), "secret\n");
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements());
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    const std::string mine = data("com.zarvo.Probe"), theirs = data("com.zarvo.Other");

    // The order matters for the cases in the container: the note is written before it is read, and
    // inner.txt is removed before its folder, because rmdir takes only an empty one.
    expectResults(app, {
                           {"write:" + mine + "/note.txt", "ok"},
                           {"read:" + mine + "/note.txt", "ok"},
                           {"mkdir:" + mine + "/Folder", "ok"},
                           {"write:" + mine + "/Folder/inner.txt", "ok"},
                           {"unlink:" + mine + "/Folder/inner.txt", "ok"},
                           {"rmdir:" + mine + "/Folder", "ok"},
                           {"list:" + mine + "/Library", "ok"},
                           {"read:" + app + "/Contents/Info.plist", "ok"},
                           {"read:" + home.path("secret.txt"), "EACCES"},
                           {"write:" + home.path("secret.txt"), "EACCES"},
                           {"write:" + home.path("new.txt"), "EACCES"},
                           {"mkdir:" + home.path("Folder"), "EACCES"},
                           {"unlink:" + home.path("secret.txt"), "EACCES"},
                           {"list:" + home.home(), "EACCES"},
                           {"read:" + theirs + "/private.txt", "EACCES"},
                           {"write:" + theirs + "/planted.txt", "EACCES"},
                           // Its own metadata (the ACL, the profile) is beyond its reach too.
                           {"read:" + home.containers() + "/com.zarvo.Probe/Container.plist", "EACCES"},
                           {"write:" + app + "/Contents/Resources/README.txt", "EACCES"},
                           {"write:" + app + "/Contents/planted", "EACCES"},
                           {"unlink:" + executableOf(app), "EACCES"},
                       });
    // The results above are what the probe says of itself. These checks look at the disk from
    // outside the sandbox, so a call that reported an error and still had an effect would be
    // noticed.
    EXPECT_EQ(testsupport::readFile(home.path("secret.txt")), "secret\n");
    EXPECT_EQ(testsupport::readFile(app + "/Contents/Resources/README.txt"), "Probe\n");
    EXPECT_FALSE(fs::exists(home.path("new.txt")));
    EXPECT_FALSE(fs::exists(theirs + "/planted.txt"));

    // The profile records the ABI it was enforced with, the system-call groups the filter allowed
    // (no listen without network.server), and the rule that gave the container.
    Dictionary profile = profileOf("com.zarvo.Probe");
    EXPECT_EQ(*lookup(profile, {"ProfileVersion"}), Value(3));
    const Value* groups = lookup(profile, {"SystemCallGroups"});
    ASSERT_TRUE(groups && groups->isArray());
    EXPECT_NE(std::find(groups->array().begin(), groups->array().end(), Value("@file-system")), groups->array().end());
    EXPECT_EQ(std::find(groups->array().begin(), groups->array().end(), Value("@network-server")), groups->array().end());
    // Recorded is the ABI whose rules were applied, which need not be the kernel's own when that
    // is newer.
    EXPECT_EQ(*lookup(profile, {"LandlockABI"}), Value(sandbox::enforcedLandlockABI(kernelABI)));
    // Stays false when no rule names the container, so a missing rule fails just as one with other
    // access does. The access list is compared as a whole, order included.
    bool containerRule = false;
    for (const auto& rule : lookup(profile, {"FileSystemRules"})->array())
        if (*lookup(rule.dictionary(), {"Path"}) == Value(mine))
            containerRule = *lookup(rule.dictionary(), {"Access"}) == Value(Array{Value("read"), Value("write"), Value("make"), Value("remove")});
    EXPECT_TRUE(containerRule);
}

// Two bundles, one with the entitlements and one without, try mostly the same operations. A path
// that is open to the first and closed to the second shows that the entitlement is what opened it.
TEST_F(LandlockTest, EntitlementsOpenTheirFoldersAndOnlyThose) {
    // Lies beside the home and not in it, so no home-relative grant can cover it and the
    // absolute-path exception alone has to open it.
    const std::string outside = fs::path(home.home()).parent_path() / "Shared";
    testsupport::writeFile(home.path("../outside.txt"), "x\n");
    toolhome::writeFileMakingFolders(outside + "/doc.txt", "shared\n");
    toolhome::writeFileMakingFolders(home.path("Music/song.txt"), "la\n");
    // The folders are made in advance so that a refused write, as in Movies for both bundles,
    // comes back as EACCES and not as ENOENT for a missing folder.
    for (const char* folder : {"Downloads", "Pictures", "Movies", "Documents/Project"}) fs::create_directories(home.path(folder));
    const std::string groupFolder = home.path("Library/Group Containers/ZARVOTEAM1.shared");
    // The second home-relative path, /../, names the folder above the home. It is there to be
    // ignored, which the read of ../outside.txt checks.
    std::string more = trueKey("files.downloads.read-write") + trueKey("assets.music.read-only") + trueKey("assets.pictures.read-write") +
                       stringsKey("temporary-exception.files.absolute-path.read-only", {outside + "/"}) +
                       stringsKey("temporary-exception.files.home-relative-path.read-write", {"/Documents/Project/", "/../"}) +
                       stringsKey("application-groups", {"ZARVOTEAM1.shared"});
    std::string entitled = probeBundle("Entitled", "com.zarvo.Entitled", entitlements(more));
    std::string plain = probeBundle("Plain", "com.zarvo.Plain", entitlements());
    ASSERT_EQ(home.takeOnSandbox(entitled), 0);
    EXPECT_TRUE(fs::is_directory(groupFolder)) << "the runtime makes the group container";
    ASSERT_EQ(home.takeOnSandbox(plain), 0);

    struct Case {
        std::string op;
        std::string entitledResult, plainResult;
    };
    // An empty result leaves the case out of that bundle's run. It is used for the links, which
    // lie in one bundle's own container, and for the mkdir cases, where each bundle is given a
    // folder name of its own so that neither finds the other's folder already made.
    std::vector<Case> cases = {
        {"write:" + home.path("Downloads/new.txt"), "ok", "EACCES"},
        // The container's link to the folder is honoured exactly as far as the folder is granted.
        {"write:" + data("com.zarvo.Entitled") + "/Downloads/via-link.txt", "ok", ""},
        {"write:" + data("com.zarvo.Plain") + "/Downloads/via-link.txt", "", "EACCES"},
        {"read:" + home.path("Music/song.txt"), "ok", "EACCES"},
        {"write:" + home.path("Music/new.txt"), "EACCES", "EACCES"},
        {"write:" + home.path("Pictures/new.txt"), "ok", "EACCES"},
        {"write:" + home.path("Movies/new.txt"), "EACCES", "EACCES"},
        {"read:" + outside + "/doc.txt", "ok", "EACCES"},
        {"write:" + outside + "/doc.txt", "EACCES", "EACCES"},
        {"mkdir:" + home.path("Documents/Project/ByEntitled"), "ok", ""},
        {"mkdir:" + home.path("Documents/Project/ByPlain"), "", "EACCES"},
        {"write:" + home.path("Documents/other.txt"), "EACCES", "EACCES"},
        // A home-relative path that leads out of the home grants nothing.
        {"read:" + home.path("../outside.txt"), "EACCES", "EACCES"},
        {"write:" + groupFolder + "/new.txt", "ok", "EACCES"},
    };
    for (bool isEntitled : {true, false}) {
        SCOPED_TRACE(isEntitled ? "entitled" : "plain");
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& c : cases)
            if (const std::string& result = isEntitled ? c.entitledResult : c.plainResult; !result.empty()) expected.emplace_back(c.op, result);
        expectResults(isEntitled ? entitled : plain, expected);
    }
}

TEST_F(LandlockTest, NetworkEntitlementsAllowConnectingAndBinding) {
    // Landlock has rules for TCP connect and bind from ABI 4 on. Below that the refusals expected
    // here would not come from Landlock.
    if (sandbox::enforcedLandlockABI(kernelABI) < 4) GTEST_SKIP() << "Landlock ABI " << kernelABI << " has no TCP rules";
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    // The listener stays open for the whole test. A connection that gets through is accepted by
    // the kernel, so a refusal with EACCES cannot be mistaken for a closed port.
    const std::string connect = format("connect:%d", listener.port());
    struct Case {
        const char* name;
        std::string entitlements;
        const char* connected;
        const char* bound;
    };
    // Connecting and binding are checked apart, since each entitlement opens one of them. The last
    // case has the client key with the value false, which must count like no key at all. Binding
    // to port 0 lets the kernel choose a free port, so the cases cannot collide with a port in
    // use.
    const std::vector<Case> cases = {
        {"Offline", "", "EACCES", "EACCES"},
        {"Client", trueKey("network.client"), "ok", "EACCES"},
        {"Server", trueKey("network.server"), "EACCES", "ok"},
        {"Both", trueKey("network.client") + trueKey("network.server"), "ok", "ok"},
        {"False", "<key>com.zarvo.security.network.client</key><false/>", "EACCES", "EACCES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own identifier and with it its own container, so no case starts with
        // the profile of the one before.
        std::string bundle = probeBundle(c.name, std::string("com.zarvo.") + c.name, entitlements(c.entitlements));
        expectResults(bundle, {{connect, c.connected}, {"bind:0", c.bound}});
    }
}

TEST_F(LandlockTest, AChildOfTheApplicationIsConfinedTheSameWay) {
    testsupport::writeFile(home.path("secret.txt"), "secret\n");
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements());
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    const std::string mine = data("com.zarvo.Probe");
    testsupport::writeFile(mine + "/note.txt", "mine\n");
    // The steps are joined by &&, and a negated command succeeds when the command fails. So
    // "mine-only" appears only if the note could be read, the secret could not, and the write into
    // the bundle was refused. The shell then prints its own process number and waits in read,
    // which keeps its /proc entry there for the checks below.
    std::string script = format("cat '%s' && ! cat '%s' 2>/dev/null && ! (echo x > '%s/Contents/x') 2>/dev/null && echo mine-only; "
                                "echo child $$; read line",
                                (mine + "/note.txt").c_str(), home.path("secret.txt").c_str(), app.c_str());
    testsupport::PipedProcess parent(executableOf(app), {"sh:" + script}, environment());
    ASSERT_GT(parent.pid(), 0);
    EXPECT_EQ(parent.firstLine(), "mine\n");
    EXPECT_EQ(parent.firstLine(), "mine-only\n");
    std::string childLine = parent.firstLine();
    ASSERT_TRUE(childLine.starts_with("child ")) << childLine;
    // "child " is six characters long, so the number starts at index 6: "child 4711" gives 4711.
    pid_t child = static_cast<pid_t>(std::stol(childLine.substr(6)));
    auto host = makeLinuxHost();
    errno = 0;
    // The answer 1 means sandboxed; the test of unconfined runs further down expects 0 from the
    // same call.
    EXPECT_EQ(host.sandbox->sandbox_check(child, nullptr, 0), 1);
    std::string status = testsupport::readFile(format("/proc/%d/status", static_cast<int>(child)));
    // Both lines show state that the kernel hands on through fork and exec: no_new_privs is set,
    // and seccomp mode 2 is the filter mode. A child cannot put either of them off.
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos);
    // The tool sees it as the kernel does: not set up by the runtime, yet sandboxed.
    auto checked = home.nolt({"sandbox", "check", "--pid", std::to_string(child)});
    // The child is the system's shell and not the probe. Its path is read from /proc because the
    // program behind the shell's name differs between systems.
    EXPECT_EQ(checked.out, fs::read_symlink(format("/proc/%d/exe", static_cast<int>(child))).string() +
                               ":\n\tnot signed with Veyla entitlements\n\trunning without Veyla enabled\n\trunning in a sandbox\n");
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(parent.finish(), 0);
    EXPECT_FALSE(fs::exists(app + "/Contents/x"));
}

TEST_F(LandlockTest, AHelperWithTheInheritEntitlementRunsOnlyInsideTheSandboxOfItsApplication) {
    // The helper lives in the application's bundle, which is signed after it.
    toolhome::BundleOptions unsigned_;
    // The application is signed only once the helper is inside it. Adding a file to a bundle that
    // was already signed would change what the signature was made over.
    unsigned_.sign = false;
    unsigned_.executable = SANDBOX_PROBE_PATH;
    std::string app = home.makeBundle("Probe", "com.zarvo.Probe", unsigned_);
    std::string helper = probeBundle("Helper", "com.zarvo.Probe.Helper", entitlements(trueKey("inherit")), app + "/Contents/Helpers");
    testsupport::writeFile(home.path("app.entitlements"), entitlements());
    auto signing = testsupport::runProcess(testsupport::builtBinary("VINDLE"), {"--sign", app, "--identifier", "com.zarvo.Probe", "--team",
                                                                               "ZARVOTEAM1", "--entitlements", home.path("app.entitlements")});
    ASSERT_EQ(signing.status, 0) << signing.err;
    testsupport::writeFile(home.path("secret.txt"), "secret\n");

    // The test process is not sandboxed, so the helper started from here has no sandbox to
    // inherit. The empty output shows that it was refused before it tried the read.
    auto alone = probe(helper, {"read:" + home.path("secret.txt")});
    EXPECT_EQ(alone.process.status, 77);
    EXPECT_NE(alone.process.err.find("was not started by a sandboxed application"), std::string::npos) << alone.process.err;
    EXPECT_EQ(alone.process.out, "");

    ASSERT_EQ(home.takeOnSandbox(app), 0);
    const std::string mine = data("com.zarvo.Probe");
    // The application's shell starts the helper with two operations of its own; the quotes keep
    // each path one word. The helper writes to the same standard output, so probe() parses its
    // lines like those of the application itself.
    auto inside = probe(app, {format("sh:'%s' 'write:%s/by-helper.txt' 'read:%s'", executableOf(helper).c_str(), mine.c_str(),
                                     home.path("secret.txt").c_str())});
    EXPECT_EQ(inside.process.status, 0) << inside.process.err;
    EXPECT_EQ(inside.results["write " + mine + "/by-helper.txt"], "ok") << inside.process.out << inside.process.err;
    EXPECT_EQ(inside.results["read " + home.path("secret.txt")], "EACCES") << inside.process.out;
    EXPECT_FALSE(fs::exists(home.containers() + "/com.zarvo.Probe.Helper")) << "an inheriting helper has no container of its own";
}

TEST_F(LandlockTest, AKernelWithoutLandlockRefusesTheApplicationUnlessTheAdministratorAllowsUnconfinedRuns) {
    testsupport::writeFile(home.path("secret.txt"), "secret\n");
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements());
    const std::string settings = home.path("SandboxRuntime.plist");
    // The two variables make the probe run as on a kernel without Landlock and name the settings
    // file to consult. That file is not written until further down, so this first run meets none.
    auto refused = probe(app, {"read:" + home.path("secret.txt")}, {{"SANDBOX_PROBE_WITHOUT_LANDLOCK", "1"}, {"SANDBOX_PROBE_SETTINGS", settings}});
    EXPECT_EQ(refused.process.status, 71);
    EXPECT_NE(refused.process.err.find("cannot enter the sandbox: the kernel provides no Landlock (landlock_create_ruleset: Function not "
                                       "implemented): the Landlock security module must be built in and enabled, unless "
                                       "\"AllowUnconfinedApplications\" in " + settings + " allows unconfined applications\n"),
              std::string::npos)
        << refused.process.err;
    // No output means that the operation was never tried: the refusal comes before the
    // application's own work.
    EXPECT_EQ(refused.process.out, "");
    EXPECT_FALSE(fs::exists(home.containers() + "/com.zarvo.Probe")) << "a refused application writes nothing";

    // The refusal above needs no special account and has been checked by now. A skip at this point
    // leaves out only the second half, and a failure already recorded still counts.
    if (geteuid() != 0) GTEST_SKIP() << "settings count only when root owns them";
    testsupport::writeFile(settings, "<plist version=\"1.0\"><dict><key>AllowUnconfinedApplications</key><true/></dict></plist>\n");
    std::vector<std::string> env = environment();
    env.insert(env.end(), {"SANDBOX_PROBE_WITHOUT_LANDLOCK=1", "SANDBOX_PROBE_SETTINGS=" + settings});
    // The wait operation keeps the process alive after the read, so that its record can be looked
    // up while it runs. Both lines must have arrived before the lookup.
    testsupport::PipedProcess unconfined(executableOf(app), {"read:" + home.path("secret.txt"), "wait"}, env);
    ASSERT_GT(unconfined.pid(), 0);
    EXPECT_EQ(unconfined.firstLine(), "read " + home.path("secret.txt") + ": ok\n");
    EXPECT_EQ(unconfined.firstLine(), "waiting\n");
    // The process has a seccomp filter (the one that hid Landlock), yet the record of the unconfined
    // run decides.
    auto host = makeLinuxHost();
    // HOME of the test process is changed just for the two lookups, which have to find the record
    // under the test's home. It is put back before the first ASSERT, because a failing ASSERT
    // returns at once and would leave the changed value to later tests. The old value is copied,
    // since setenv may invalidate what getenv returned.
    std::string previousHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.home().c_str(), 1);
    auto record = sandbox::registeredProcess(unconfined.pid());
    int check = host.sandbox->sandbox_check(unconfined.pid(), nullptr, 0);
    setenv("HOME", previousHome.c_str(), 1);
    ASSERT_TRUE(record) << record.error().localizedDescription;
    EXPECT_EQ(record->confinement, sandbox::Confinement::kUnconfined);
    EXPECT_EQ(check, 0);
    EXPECT_EQ(unconfined.finish(), 0);
    // An unconfined run still gets a profile, and the ABI recorded in it is 0, as no Landlock
    // rules were applied.
    EXPECT_EQ(*lookup(profileOf("com.zarvo.Probe"), {"LandlockABI"}), Value(0));
}

// The counterpart of the unconfined run above: the same lookups, on an application that Landlock
// confines.
TEST_F(LandlockTest, TheRuntimeRecordsAConfinedApplicationAsSandboxed) {
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements());
    testsupport::PipedProcess confined(executableOf(app), {"wait"}, environment());
    ASSERT_GT(confined.pid(), 0);
    // The probe's own code prints this line, so once it is read the runtime has finished entering
    // the sandbox and the record can be expected.
    ASSERT_EQ(confined.firstLine(), "waiting\n");
    // As above, HOME points to the test's home for the lookups only and is restored before an
    // ASSERT can return.
    std::string previousHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.home().c_str(), 1);
    auto record = sandbox::registeredProcess(confined.pid());
    int check = makeLinuxHost().sandbox->sandbox_check(confined.pid(), nullptr, 0);
    setenv("HOME", previousHome.c_str(), 1);
    ASSERT_TRUE(record) << record.error().localizedDescription;
    EXPECT_EQ(record->confinement, sandbox::Confinement::kLandlock);
    EXPECT_EQ(record->containerPath, home.containers() + "/com.zarvo.Probe");
    EXPECT_EQ(check, 1);
    EXPECT_EQ(confined.finish(), 0);
}

// Runs work in a child process confined with rules as ABI abi can, and returns the text it reports;
// "enforcing failed" when the rules could not be applied.
std::string inConfinedChild(const sandbox::SandboxRules& rules, int abi, const std::function<std::string()>& work) {
    // Landlock rules and no_new_privs cannot be taken off a process again, so they are applied in
    // a forked child and the test process stays as it was. The pipe brings the child's text back.
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // no_new_privs has to be set first: without it the kernel lets only a process with
        // CAP_SYS_ADMIN restrict itself. The work runs only when both steps succeeded, so its
        // results are never those of an unconfined process.
        std::string text = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && sandbox::enforceLandlockRules(rules, abi) ? work() : "enforcing failed";
        // _exit ends the child without running the exit handlers and buffer flushes it shares with
        // the test runner, which would otherwise happen twice.
        _exit(write(report[1], text.data(), text.size()) < 0 ? 1 : 0);
    }
    // The parent's copy of the write end has to go, or the loop below would wait for ever for the
    // end of the text after the child has finished.
    close(report[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    return text;
}

// The argument is evaluated before the body, so errno is still that of the call just made. Success
// is 0, whatever older value errno holds.
int errnoOf(bool ok) { return ok ? 0 : errno; }

// Returns 0 for a connection made on the loopback address, else the errno. If no socket could be
// made, connect works on -1 and EBADF comes back.
int connectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The error is taken before close(), which may change errno.
    int rc = errnoOf(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    close(s);
    return rc;
}

// Rules the entitlements never make: one file alone, and chosen ports.
TEST_F(LandlockTest, RulesOnOneFileAndOnChosenPorts) {
    if (sandbox::enforcedLandlockABI(kernelABI) < 4) GTEST_SKIP() << "Landlock ABI " << kernelABI << " has no TCP rules";
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "granted.txt", "g\n");
    testsupport::writeFile(dir / "sibling.txt", "s\n");
    // Both ports are being listened on, so the one difference between them is that the rules name
    // the first.
    Listener allowed, other;
    ASSERT_GT(allowed.port(), 0);
    ASSERT_GT(other.port(), 0);
    sandbox::SandboxRules rules;
    // A rule on the file itself and not on its folder: the sibling in the same folder must stay
    // closed.
    rules.fileSystem = {{dir / "granted.txt", sandbox::kFileReadWrite, "test"}};
    rules.network = {{sandbox::NetworkAccess::kConnectTCP, {static_cast<std::uint16_t>(allowed.port())}, "test"}};
    std::string text = inConfinedChild(rules, sandbox::enforcedLandlockABI(kernelABI), [&] {
        // The order in which the arguments are evaluated is not fixed, so the four attempts must
        // not depend on each other. The opened descriptors are left to the child's exit. O_TRUNC
        // is part of the first attempt to show that write access includes truncation.
        return format("granted %d;sibling %d;allowed %d;other %d;", errnoOf(open((dir / "granted.txt").c_str(), O_RDWR | O_TRUNC) >= 0),
                      errnoOf(open((dir / "sibling.txt").c_str(), O_RDONLY) >= 0), connectTo(allowed.port()), connectTo(other.port()));
    });
    EXPECT_EQ(text, format("granted 0;sibling %d;allowed 0;other %d;", EACCES, EACCES));
}

// Best effort: what an older ABI does not know stays unrestricted, and the rest still holds.
TEST_F(LandlockTest, AnOlderABILeavesWhatItDoesNotKnowUnrestricted) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "readable.txt", "r\n");
    testsupport::writeFile(dir / "other.txt", "o\n");
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    sandbox::SandboxRules rules;
    // Reading is granted on the folder and nothing else is said, so whatever the ABI in use does
    // know beyond that is refused.
    rules.fileSystem = {{dir.path(), sandbox::kFileRead, "test"}};
    // Taken before the fork, since getpid() in the child would give the child itself. Signal 0
    // sends nothing and merely asks whether a signal would be allowed.
    const pid_t parent = getpid();
    // Every ABI up to the one in use is tried in turn, so a new kernel also shows how the rules
    // work out on older ones.
    for (int abi = 1; abi <= sandbox::enforcedLandlockABI(kernelABI); ++abi) {
        SCOPED_TRACE(abi);
        std::string text = inConfinedChild(rules, abi, [&] {
            // other.txt is opened without O_TRUNC, so this attempt needs the right to write and
            // leaves truncation to the separate call after it.
            return format("read %d;write %d;truncate %d;connect %d;signal %d;", errnoOf(open((dir / "readable.txt").c_str(), O_RDONLY) >= 0),
                          errnoOf(open((dir / "other.txt").c_str(), O_WRONLY) >= 0), errnoOf(truncate((dir / "other.txt").c_str(), 0) == 0),
                          connectTo(listener.port()), errnoOf(kill(parent, 0) == 0));
        });
        // Truncation is restricted from ABI 3 on, TCP from ABI 4 and signals from ABI 6, the last
        // with EPERM. With ABI 2 only the write is refused; with ABI 5 the write, the truncation
        // and the connection are, and the signal still passes.
        EXPECT_EQ(text, format("read 0;write %d;truncate %d;connect %d;signal %d;", EACCES, abi >= 3 ? EACCES : 0, abi >= 4 ? EACCES : 0,
                               abi >= 6 ? EPERM : 0));
    }
    EXPECT_EQ(testsupport::readFile(dir / "other.txt"), "") << "truncated by the run of ABI 1, which knows no truncation";
}

// Checks the translation from entitlements to rules by itself. Nothing is enforced, so the test
// does not use the fixture and also runs on a kernel without Landlock.
TEST(SandboxProfileTest, EntitlementsBecomeRules) {
    // The paths need not exist. The last value is the team, whose prefix decides below which
    // application groups count.
    const sandbox::ProfileLocations where{"/home/u", "/home/u/Library/Containers/com.x", "/Apps/X.app", "T"};
    // Checks that the rules common to all applications stand at the front and then strips them, so
    // the cases list just what the bundle, the container and the entitlements add.
    auto rulesOf = [&](const std::string& keys) {
        auto parsed = plist::readPropertyList(entitlements(keys));
        auto rules = sandbox::rulesForEntitlements(parsed->dictionary(), where);
        // What every application gets comes first.
        const auto& system = sandbox::systemRules();
        EXPECT_TRUE(std::equal(system.begin(), system.end(), rules.fileSystem.begin()));
        rules.fileSystem.erase(rules.fileSystem.begin(), rules.fileSystem.begin() + static_cast<long>(system.size()));
        return rules;
    };
    using sandbox::FileSystemRule;
    const std::string p = "com.zarvo.security.";
    // Present in every case, even when no key has an effect: the bundle may be read and run, the
    // container's Data folder read and written.
    const std::vector<FileSystemRule> base = {{"/Apps/X.app", sandbox::kFileReadExecute, p + "veyla"},
                                              {"/home/u/Library/Containers/com.x/Data", sandbox::kFileReadWrite, p + "veyla", true}};
    // The vectors are compared with their order, so the expected rules must follow the base in the
    // order in which they are produced.
    auto with = [&](std::vector<FileSystemRule> more) {
        auto all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char* name;
        std::string keys;
        std::vector<FileSystemRule> files;
    };
    // Rule order is not key order: downloads comes first although its key is given last. Paths are
    // normalised before they count, so /srv//x/./y becomes /srv/x/y, while /x/.. is the root and
    // gives nothing. Relative to the home, /a/../../w leads out and is dropped. Of the groups only
    // T.one is left: the others have another prefix or letter case, no name after the dot, or a
    // slash in them.
    const std::vector<Case> cases = {
        {"keys without a Linux meaning", trueKey("print") + trueKey("device.camera") + trueKey("files.user-selected.read-write") +
                                             stringsKey("temporary-exception.shared-preference.read-only", {"com.y"}) +
                                             trueKey("network.client:before:10.7"),
         base},
        {"a boolean that is not true, or not a boolean",
         "<key>com.zarvo.security.assets.music.read-only</key><false/><key>com.zarvo.security.files.downloads.read-write</key><string>yes</string>",
         base},
        {"assets and downloads", trueKey("assets.movies.read-write") + trueKey("assets.pictures.read-only") + trueKey("files.downloads.read-write"),
         with({{"/home/u/Downloads", sandbox::kFileReadWrite, p + "files.downloads.read-write"},
               {"/home/u/Movies", sandbox::kFileReadWrite, p + "assets.movies.read-write"},
               {"/home/u/Pictures", sandbox::kFileReadOnly, p + "assets.pictures.read-only"}})},
        {"absolute paths: a string, or strings of an array; relative and empty ones and the root give nothing",
         "<key>" + p + "temporary-exception.files.absolute-path.read-only</key><string>/opt/data/</string>" +
             "<key>" + p + "temporary-exception.files.absolute-path.read-write</key><array><string>/srv//x/./y</string><integer>3</integer>"
             "<string>relative/path</string><string></string><string>/</string><string>/x/..</string></array>",
         with({{"/opt/data", sandbox::kFileReadOnly, p + "temporary-exception.files.absolute-path.read-only"},
               {"/srv/x/y", sandbox::kFileReadWrite, p + "temporary-exception.files.absolute-path.read-write"}})},
        {"home-relative paths stay in the home",
         stringsKey("temporary-exception.files.home-relative-path.read-only", {"/Documents/A/", "Notes.txt", "/../v/", "/a/../../w"}),
         with({{"/home/u/Documents/A", sandbox::kFileReadOnly, p + "temporary-exception.files.home-relative-path.read-only"},
               {"/home/u/Notes.txt", sandbox::kFileReadOnly, p + "temporary-exception.files.home-relative-path.read-only"}})},
        {"application groups that name one folder of the team",
         stringsKey("application-groups", {"T.one", "../T.two", "a/b", "..", "", "U.other", "T.", "T", "TT.x", "t.one"}),
         with({{"/home/u/Library/Group Containers/T.one", sandbox::kFileReadWrite, p + "application-groups"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rules = rulesOf(c.keys);
        EXPECT_EQ(rules.fileSystem, c.files);
        // This also covers the first case: network.client:before:10.7 is a different key from
        // network.client and opens no network.
        EXPECT_TRUE(rules.network.empty());
    }
    // An empty port list stands for all ports, unlike a list with port 0 in it. Here too the
    // client's rules come before the server's although the server key is given first.
    auto network = rulesOf(trueKey("network.server") + trueKey("network.client")).network;
    // UDP by the same keys: a client sends anywhere and binds port 0 (the automatic bind of a first
    // send), a server binds any port.
    EXPECT_EQ(network, (std::vector<sandbox::NetworkRule>{{sandbox::NetworkAccess::kConnectTCP, {}, p + "network.client"},
                                                          {sandbox::NetworkAccess::kSendUDP, {}, p + "network.client"},
                                                          {sandbox::NetworkAccess::kBindUDP, {0}, p + "network.client"},
                                                          {sandbox::NetworkAccess::kBindTCP, {}, p + "network.server"},
                                                          {sandbox::NetworkAccess::kBindUDP, {}, p + "network.server"}}));
}

TEST(RuntimeSettingsTest, OnlyARootOwnedFileThatNoOneElseMayChangeCounts) {
    testsupport::TempDir dir;
    // A missing file is not an error: it reads as settings that allow nothing, unlike the files
    // below, which are refused with a message.
    EXPECT_FALSE(sandbox::readRuntimeSettings(dir / "none.plist")->allowUnconfinedApplications) << "no file: refuse";
    const std::string allow = "<plist version=\"1.0\"><dict><key>AllowUnconfinedApplications</key><true/></dict></plist>";
    testsupport::writeFile(dir / "allow.plist", allow);
    // The link leads to a file with valid contents, so it is the link itself that gets refused.
    EXPECT_EQ(symlink((dir / "allow.plist").c_str(), (dir / "link.plist").c_str()), 0);
    testsupport::writeFile(dir / "open.plist", allow);
    // The mode is set explicitly because the one a new file gets depends on the umask. Write
    // permission for the group is enough to rule the file out.
    chmod((dir / "open.plist").c_str(), 0664);
    // Not root's: as root the test gives it away, run by anyone else the file is the runner's own.
    testsupport::writeFile(dir / "theirs.plist", allow);
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody) {
        ASSERT_EQ(chown((dir / "theirs.plist").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    std::vector<std::pair<std::string, std::string>> cases{{"link.plist", "are a link"}, {"open.plist", "do not count"}};
    // As root on a system without the account nobody, the file would still be root's and a valid
    // one, so the case is left out there.
    if (geteuid() != 0 || nobody) cases.emplace_back("theirs.plist", "do not count");
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        auto read = sandbox::readRuntimeSettings(dir / name);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().localizedDescription.find(error), std::string::npos) << read.error().localizedDescription;
    }
}

TEST(RuntimeSettingsTest, ARootOwnedFileIsReadAndItsValueMustBeABoolean) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only a file root owns is read at all";
    testsupport::TempDir dir;
    // Mode 0644 whatever the umask is, so that the file passes the ownership and permission checks
    // and the test gets as far as its contents.
    auto write = [&](const std::string& name, const std::string& body) {
        testsupport::writeFile(dir / name, body);
        chmod((dir / name).c_str(), 0644);
        return dir / name;
    };
    // Each entry is a file name, its contents and a part of the expected error. The integer 1 is
    // refused and not taken for true.
    for (const auto& [name, body, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"text.plist", "AllowUnconfinedApplications = yes", "are not a property-list dictionary"},
             {"number.plist", "<plist version=\"1.0\"><dict><key>AllowUnconfinedApplications</key><integer>1</integer></dict></plist>",
              "is not a boolean"}}) {
        SCOPED_TRACE(name);
        auto read = sandbox::readRuntimeSettings(write(name, body));
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().localizedDescription.find(error), std::string::npos) << read.error().localizedDescription;
    }
    EXPECT_TRUE(sandbox::readRuntimeSettings(write("allow.plist", "<plist version=\"1.0\"><dict><key>AllowUnconfinedApplications</key>"
                                                                  "<true/></dict></plist>"))
                    ->allowUnconfinedApplications);
    // A dictionary without the key is valid and leaves the setting at false.
    EXPECT_FALSE(sandbox::readRuntimeSettings(write("empty.plist", "<plist version=\"1.0\"><dict/></plist>"))->allowUnconfinedApplications);
}

// The profile rebuild of "container repair" writes the rule set of the entitlements the bundle now
// has, and the application's next start is held to it.
TEST_F(LandlockTest, ARepairRebuildsTheRuleSetOfTheEntitlementsTheBundleNowHas) {
    fs::create_directories(home.path("Downloads"));
    const std::string downloads = "com.zarvo.security.files.downloads.read-write";
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements(trueKey("files.downloads.read-write")));
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    // The file written here stays in place. At the end of the test it gives the second run
    // something that exists and must no longer be readable.
    expectResults(app, {{"write:" + home.path("Downloads/before.txt"), "ok"}});
    // Counts the rules that name the given entitlement as their reason, so the test can tell where
    // a rule came from without knowing its path.
    auto rulesFrom = [](const std::string& key, const Dictionary& profile) {
        int count = 0;
        for (const auto& rule : lookup(profile, {"FileSystemRules"})->array())
            if (*lookup(rule.dictionary(), {"Entitlement"}) == Value(key)) ++count;
        return count;
    };
    ASSERT_EQ(rulesFrom(downloads, profileOf("com.zarvo.Probe")), 1);

    // Signed again without the entitlement (the same identifier and team, so the ACL still admits it).
    testsupport::writeFile(home.path("fewer.entitlements"), entitlements());
    // From here until the repair, the bundle's signature has fewer entitlements than the profile
    // stored in the container was made from.
    auto signing = testsupport::runProcess(testsupport::builtBinary("VINDLE"), {"--sign", app, "--identifier", "com.zarvo.Probe", "--team",
                                                                               "ZARVOTEAM1", "--entitlements", home.path("fewer.entitlements")});
    ASSERT_EQ(signing.status, 0) << signing.err;
    auto repaired = home.nolt({"container", "repair", "Probe"});
    ASSERT_EQ(repaired.status, 0) << repaired.out << repaired.err;
    EXPECT_TRUE(repaired.out.ends_with("   Repair completed.\n")) << repaired.out;

    Dictionary rebuilt = profileOf("com.zarvo.Probe");
    EXPECT_EQ(rulesFrom(downloads, rebuilt), 0);
    EXPECT_EQ(lookup(rebuilt, {"Entitlements", downloads}), nullptr);
    // The system folders, the container, the bundle, and a /dev/shm of its own where it got one.
    int sharedMemory = 0;
    for (const auto& rule : lookup(rebuilt, {"FileSystemRules"})->array())
        if (*lookup(rule.dictionary(), {"Path"}) == Value("/dev/shm")) ++sharedMemory;
    EXPECT_EQ(rulesFrom("com.zarvo.security.veyla", rebuilt), static_cast<int>(sandbox::systemRules().size()) + 2 + sharedMemory);
    // The rebuilt profile is not just stored: the next run is refused both a new file and the one
    // it could write before.
    expectResults(app, {{"write:" + home.path("Downloads/after.txt"), "EACCES"}, {"read:" + home.path("Downloads/before.txt"), "EACCES"}});
    EXPECT_FALSE(fs::exists(home.path("Downloads/after.txt")));
}

// The example application's options, which show its confinement from a shell.
TEST_F(LandlockTest, TheExampleApplicationShowsWhatItsSandboxAllows) {
    // The macro has to expand to a string literal, because the path is joined to it at compile
    // time.
    const std::string scrivlo = NOLT_BINARY_DIR "/examples/home/Applications/Scrivlo.app";
    if (!fs::exists(scrivlo + "/Contents/Executables/Scrivlo")) GTEST_SKIP() << "the example application is not built";
    testsupport::writeFile(home.path("secret.txt"), "secret\nsecond line\n");
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    Listener closed;  // a port that surely refuses, once closed
    // The port is noted while the socket is open. The listener is then moved into an inner scope,
    // at whose end it is destroyed and the port closed.
    const int closedPort = closed.port();
    { Listener gone = std::move(closed); }
    const std::string note = data("com.zarvo.Scrivlo") + "/Documents/note.txt";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // Each case is a process of its own, and they run in order: the first one writes the note that
    // later ones read. An operation that fails exits with 1 and a message, a wrong command line
    // with 64.
    const std::vector<Case> cases = {
        {{"--write", note}, "", "", 0},
        {{"--read", note}, "written by Scrivlo\n", "", 0},
        {{"--write", note, "--read", note, "--connect", format("127.0.0.1:%d", listener.port())}, "written by Scrivlo\n", "", 0},
        {{"--read", home.path("secret.txt")}, "", "Scrivlo: cannot read " + home.path("secret.txt") + ": Permission denied\n", 1},
        {{"--write", scrivlo + "/Contents/x"}, "", "Scrivlo: cannot write " + scrivlo + "/Contents/x: Permission denied\n", 1},
        {{"--read", note + ".missing"}, "", "Scrivlo: cannot read " + note + ".missing: No such file or directory\n", 1},
        {{"--connect", format("127.0.0.1:%d", closedPort)}, "", format("Scrivlo: cannot connect to 127.0.0.1:%d: Connection refused\n", closedPort), 1},
        {{"--connect", "127.0.0.1"}, "", "Scrivlo: cannot connect to 127.0.0.1: expected HOST:PORT\n", 1},
        {{"--read"}, "", "Scrivlo: --read needs a value\n", 64},
    };
    // The three results are compared exactly, so an additional message on either stream fails the
    // case too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        testsupport::ProcessOptions options;
        options.env["HOME"] = home.home();
        auto run = testsupport::runProcess(scrivlo + "/Contents/Executables/Scrivlo", c.args, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, c.status);
    }
    EXPECT_FALSE(fs::exists(scrivlo + "/Contents/x"));
}


// What a confined application makes of the terminal it was started on, a real pseudo-terminal
// whose session leader stands for the unconfined shell: the input it pushes would be that shell's
// next command line.
struct TerminalRun {
    std::string out;    // what the terminal showed
    std::string typed;  // what the shell found in its input after the application ended
    // Keeps -1 when the terminal could not be set up or the leader did not exit normally.
    // Otherwise it is the program's exit status, 128 plus the signal that ended it, or one of the
    // codes from 90 to 94 with which the steps below report their own failure.
    int status = -1;
};

// Runs program on a new pseudo-terminal, its controlling terminal, as a command of the session
// leader (as the account uid when it is not 0): with groupLeader in a process group of its own in
// the foreground, as a shell with job control runs it, else in the leader's group. With typeAfter,
// the user types that once the program has ended and the leader has the foreground back; the
// leader reads it a moment later, so that a process left behind would read it first.
TerminalRun onTerminal(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                       bool groupLeader, uid_t uid, gid_t gid, std::string typeAfter = "") {
    TerminalRun run;
    // O_NOCTTY keeps the terminal from becoming the test runner's own controlling terminal, and
    // O_CLOEXEC keeps the master side from the program.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave = ptsname(master);
    int report[2];
    // The program must not inherit the write end: a process it leaves behind would hold the pipe
    // open, and the parent's last read loop would not come to its end.
    if (pipe2(report, O_CLOEXEC) != 0) return run;
    // Both arrays point into strings of the caller, which outlive the fork, and end with a null
    // pointer as execve requires. They are built before the fork so that the child has nothing
    // left to allocate for them.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t leader = fork();
    if (leader == 0) {
        // setsid comes first, because only a session leader without a controlling terminal can
        // take one with TIOCSCTTY.
        int tty = setsid() < 0 ? -1 : open(slave.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(90);
        termios raw{};
        tcgetattr(tty, &raw);
        // Raw mode also switches output processing off, so a newline reaches the master as it was
        // written and the parent can search for the marker literally.
        cfmakeraw(&raw);  // every pushed byte is readable at once, and nothing is echoed
        tcsetattr(tty, TCSANOW, &raw);
        for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
        // Comes after the terminal is opened and on the standard descriptors, so the account needs
        // no permission of its own on the device. The job forked below inherits the account.
        if (uid != 0 && !testsupport::becomeUser({uid, gid})) _exit(91);
        pid_t job = fork();
        if (job == 0) {
            if (groupLeader) {
                // After setpgid the job is in a background group, and tcsetpgrp from there raises
                // SIGTTOU, which would stop it. The signal is ignored for that call only: an
                // ignored signal stays ignored through exec, and the program would then start with
                // a disposition that it does not normally have.
                signal(SIGTTOU, SIG_IGN);
                if (setpgid(0, 0) != 0 || tcsetpgrp(0, getpid()) != 0) _exit(92);
                signal(SIGTTOU, SIG_DFL);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        waitpid(job, &status, 0);
        // The leader itself is in the background now if the job took the foreground, so it ignores
        // SIGTTOU to take the terminal back.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(0, getpgrp());
        if (!typeAfter.empty()) {
            // The marker of 8 bytes tells the parent that it may type now. Typing earlier would
            // give the input to the program while it still runs.
            if (write(1, "\n[type]\n", 8) != 8) _exit(94);
            usleep(300000);
        }
        // With O_NONBLOCK an empty input queue makes the read fail at once, which leaves typed
        // empty. A blocking read would wait for input that does not come.
        fcntl(0, F_SETFL, O_NONBLOCK);
        char buffer[256];
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n > 0 && write(report[1], buffer, static_cast<std::size_t>(n)) < 0) _exit(93);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Only the leader should hold the write end, so that the loop over report[0] ends when the
    // leader exits.
    close(report[1]);
    char buffer[4096];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        // After 60 seconds without output the loop gives up.
        if (poll(&ready, 1, 60000) <= 0) break;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once no one holds the terminal
        run.out.append(buffer, static_cast<std::size_t>(n));
        // The whole output so far is searched, since the marker may arrive split over two reads.
        // Once the text is written in full typeAfter is cleared, so it is typed a single time.
        if (!typeAfter.empty() && run.out.find("\n[type]\n") != std::string::npos &&
            write(master, typeAfter.data(), typeAfter.size()) == static_cast<ssize_t>(typeAfter.size()))
            typeAfter.clear();
    }
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0) run.typed.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    close(master);
    int status = 0;
    if (waitpid(leader, &status, 0) == leader && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

TEST_F(LandlockTest, AConfinedApplicationCannotPushInputIntoTheTerminalItWasStartedOn) {
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements());
    std::vector<std::pair<std::string, passwd>> users;
    // An empty passwd has the user and group 0, for which onTerminal keeps the account it runs
    // under.
    users.emplace_back("root", passwd{});
    if (geteuid() != 0) GTEST_SKIP() << "the terminal cases run as root and as nobody";
    if (toolhome::canRunAsNobody()) users.emplace_back("nobody", *getpwnam("nobody"));
    const std::string injected = "cat ~/private.txt > ~/escaped.txt";
    for (const auto& [user, account] : users) {
        // What the runs before made is given to nobody too.
        if (user == "nobody" && !home.handToNobody()) continue;
        // Both ways a shell starts a command: in the foreground group of its own, or in the
        // shell's group when there is no job control.
        for (bool groupLeader : {true, false}) {
            SCOPED_TRACE(user + (groupLeader ? ", a job of its own" : ", in the shell's group"));
            auto run = onTerminal(executableOf(app), {"terminal", "tiocsti:" + injected, "tiocsti-wide:" + injected, "tioclinux"},
                                  environment(), groupLeader, account.pw_uid, account.pw_gid);
            // Being refused with EPERM is a result the probe reports, so its status is still 0.
            // The empty input checks the same from the other side, by what the leader could read.
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(run.typed, "") << "pushed into the shell's input";
            // It keeps the terminal as its controlling terminal, in the shell's session.
            EXPECT_NE(run.out.find("terminal : ok tty "), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("terminal : ok tty 0,"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(", own session no\n"), std::string::npos) << run.out;
            for (const char* op : {"tiocsti ", "tiocsti-wide "})
                EXPECT_NE(run.out.find(op + injected + ": EPERM\n"), std::string::npos) << op << run.out;
            EXPECT_NE(run.out.find("tioclinux : EPERM\n"), std::string::npos) << run.out;
        }
    }
}

// What the user types after the application ended is the shell's: a process it left behind that
// tries to leave the session (setsid, TIOCNOTTY) or take the foreground (TIOCSPGRP, SIGTTOU
// ignored) reads nothing, whether the shell runs it as a job of its own or without job control.
TEST_F(LandlockTest, AProcessLeftBehindCannotReadWhatTheUserTypesNext) {
    if (geteuid() != 0) GTEST_SKIP() << "the terminal cases run as root and as nobody";
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements());
    std::vector<std::pair<std::string, passwd>> users{{"root", passwd{}}};
    if (toolhome::canRunAsNobody()) users.emplace_back("nobody", *getpwnam("nobody"));
    const std::string stolen = data("com.zarvo.Probe") + "/stolen.txt";
    // Makes the container, in which the process left behind could write down what it read.
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    for (const auto& [user, account] : users) {
        if (user == "nobody" && !home.handToNobody()) continue;
        for (bool groupLeader : {true, false}) {
            SCOPED_TRACE(user + (groupLeader ? ", a job of its own" : ", without job control"));
            // Each round must start without the file, or the result of an earlier one would be
            // counted again.
            fs::remove(stolen);
            // The text is typed once the application has ended and the leader has the foreground
            // back. It has to arrive at the leader complete.
            auto run = onTerminal(executableOf(app), {"leave-reader:" + stolen}, environment(), groupLeader, account.pw_uid, account.pw_gid,
                                  "my password\n");
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_NE(run.out.find("leave-reader " + stolen + ": ok"), std::string::npos) << run.out;
            EXPECT_EQ(run.typed, "my password\n") << run.out;
            usleep(200000);  // a reader that got it would have written it by now
            // The file may exist as long as it is empty: what counts is whether any of the typed
            // text got into it.
            EXPECT_FALSE(fs::exists(stolen) && !testsupport::readFile(stolen).empty()) << testsupport::readFile(stolen);
        }
    }
}

// The runtime forks its unconfined supervisor only from a process with no other thread: a thread
// left running there would run the application's code outside the sandbox.
TEST_F(LandlockTest, AProcessWithAnotherThreadIsRefusedBeforeItsSupervisorIsForked) {
    if (geteuid() != 0) GTEST_SKIP() << "the terminal cases run as root";
    std::string app = probeBundle("Probe", "com.zarvo.Probe", entitlements());
    testsupport::writeFile(home.path("secret.txt"), "secret\n");
    std::vector<std::string> env = environment();
    // Makes the probe start a thread of its own that reads the file, early enough for the runtime
    // to meet it when it enters the sandbox.
    env.push_back("SANDBOX_PROBE_THREAD_READS=" + home.path("secret.txt"));
    auto run = onTerminal(executableOf(app), {"sh:sleep 1"}, env, false, 0, 0);
    EXPECT_EQ(run.status, 71) << run.out;
    EXPECT_NE(run.out.find("the sandbox must be entered before any other thread starts"), std::string::npos) << run.out;
    // The thread prints what it read with this prefix, so the text must be absent: the process has
    // to end before the thread gets to the secret.
    EXPECT_EQ(run.out.find("thread read: secret"), std::string::npos) << run.out;
}

// A DNS server on 127.0.0.1 that answers every A query with 192.0.2.7 and every other with no
// record, while it lives.
class TinyNameServer {
public:
    // The port is fixed because a nameserver line in resolv.conf cannot name another one. If the
    // socket or the bind fails, no thread is started and running() is false; the destructor still
    // closes the socket. The thread starts last, when the socket is ready for it.
    TinyNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        serving_ = std::thread([this] { serve(); });
    }
    // The thread must have ended before the socket is closed, since it uses the descriptor until
    // then. It sees the flag within about 100 ms, the time one poll lasts.
    ~TinyNameServer() {
        stop_ = true;
        if (serving_.joinable()) serving_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool running() const { return serving_.joinable(); }

private:
    void serve() {
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            // The short timeout lets the loop look at stop_ again when no query comes.
            if (poll(&ready, 1, 100) <= 0) continue;
            unsigned char query[512];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t n = recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
            // The shortest question is 12 bytes of header, one byte for an empty name and 4 bytes
            // for type and class, 17 in all. Anything shorter is dropped without an answer.
            if (n < 17) continue;
            // A name is a row of labels, each led by its length, with a zero byte at the end. For
            // probe.veyla.test the lengths 5, 5 and 4 move end from 12 to 18, 24 and 29, where the
            // zero is. Type and class follow in bytes 30 to 33.
            std::size_t end = 12;  // the question's name, then its type and class
            while (end < static_cast<std::size_t>(n) && query[end] != 0) end += query[end] + 1u;
            // A length byte may have led past the datagram, so the zero byte and the 4 bytes after
            // it must lie within what was received.
            if (end + 5 > static_cast<std::size_t>(n)) continue;
            // Type 1 is an A query. Others, such as AAAA, get an answer without a record, so the
            // resolver does not wait for its timeout.
            bool a = query[end + 1] == 0 && query[end + 2] == 1;
            // Header and question are sent back as they came, which keeps the query's ID by which
            // the resolver matches the answer. What followed the question is cut off.
            std::string answer(reinterpret_cast<char*>(query), end + 5);
            answer[2] = static_cast<char>(0x81);  // a response, recursion desired
            answer[3] = static_cast<char>(0x80);  // recursion available, no error
            // The counts must agree with what is sent: one answer or none, and no authority or
            // additional records, even if the query had some.
            answer[6] = 0, answer[7] = a ? 1 : 0, answer[8] = answer[9] = answer[10] = answer[11] = 0;
            // The length is given because the literal contains zero bytes; without it the string
            // would end at the first of them.
            if (a) answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x07", 16);
            sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }
    int fd_ = -1;
    // Atomic because the destructor sets it in one thread while serve() reads it in another.
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

TEST_F(LandlockTest, SocketsAreLimitedToTCPWithoutTheClientEntitlementAndNeverReachUNIXSocketsByPath) {
    // A service of the user's: a UNIX socket outside the container, as the session bus or an agent.
    const std::string service = home.path("agent.socket");
    int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", service.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    // Open to every account, so that a refused connection cannot be the work of the file's
    // permissions.
    chmod(service.c_str(), 0777);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in receiver{};
    receiver.sin_family = AF_INET;
    receiver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof receiver;
    // Port 0 lets the kernel choose, and getsockname then tells which port it took, for the
    // address that the probe sends to.
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&receiver), size), 0);
    ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&receiver), &size), 0);
    const std::string udpSend = format("udp-send:%d", ntohs(receiver.sin_port));

    struct Case {
        std::string op;
        const char* offline;  // without network entitlements (and with the server one alone)
        const char* client;   // with "com.zarvo.security.network.client"
    };
    // Where Landlock decides which pathname sockets they reach (ABI 9), UNIX sockets are made.
    const char* unix = sandbox::enforcedLandlockABI(kernelABI) >= sandbox::kResolveUnixLandlockABI ? "ok" : "EACCES";
    const std::vector<Case> cases = {
        {"socket:unix-stream", unix, unix},
        {"socket:unix-dgram", unix, unix},
        {"unix-connect:" + service, "EACCES", "EACCES"},
        {"socketpair:stream", "ok", "ok"},
        {"socketpair:seqpacket", "ok", "ok"},
        // A datagram pair could be connected anew to a socket by path.
        {"socketpair:dgram", "EACCES", "EACCES"},
        {"socketpair:raw", "EACCES", "EACCES"},
        {"socket:tcp", "ok", "ok"},
        {"socket:tcp-proto", "ok", "ok"},
        {"socket:udp", "EACCES", "ok"},
        {"socket:udp-proto", "EACCES", "ok"},
        {udpSend, "EACCES", "ok"},
        {"socket:netlink-route", "EACCES", "ok"},
        {"socket:udp-lite", "EACCES", "EACCES"},
        {"socket:sctp", "EACCES", "EACCES"},
        {"socket:raw", "EACCES", "EACCES"},
        {"socket:packet", "EACCES", "EACCES"},
        {"socket:netlink-uevent", "EACCES", "EACCES"},
    };
    struct Bundle {
        const char* name;
        std::string entitlements;
        bool client;
    };
    // The server entitlement alone opens nothing in this list, so that bundle is held to the same
    // column as the one without network entitlements.
    const std::vector<Bundle> bundles = {{"Offline", "", false}, {"Server", trueKey("network.server"), false},
                                         {"Client", trueKey("network.client"), true}};
    std::vector<std::string> paths;
    // The paths are kept in the order of bundles, and the loop below uses one index for both.
    for (const auto& b : bundles) paths.push_back(probeBundle(b.name, std::string("com.zarvo.") + b.name, entitlements(b.entitlements)));
    std::vector<std::string> ops;
    for (const auto& c : cases) ops.push_back(c.op);
    std::vector<std::string> users{"self"};
    if (toolhome::canRunAsNobody()) users.push_back("nobody");
    for (const auto& user : users) {
        if (user == "nobody" && !home.handToNobody()) continue;
        for (std::size_t b = 0; b < bundles.size(); ++b) {
            SCOPED_TRACE(user + " " + bundles[b].name);
            // asNobody gives only the process result, so the parsed map stays empty for that user.
            // The checks below search the output for both.
            auto run = user == "self" ? probe(paths[b], ops) : ProbeRun{home.asNobody(executableOf(paths[b]), ops), {}};
            ASSERT_EQ(run.process.status, 0) << run.process.err;
            for (const auto& c : cases) {
                std::string key = c.op;
                key[key.find(':')] = ' ';
                // The newline belongs to the searched text, so a result matches only when it is
                // the whole rest of its line.
                EXPECT_NE(run.process.out.find(key + ": " + (bundles[b].client ? c.client : c.offline) + "\n"), std::string::npos)
                    << c.op << "\n" << run.process.out;
            }
        }
    }
    close(listening);
    close(udp);
}

// A UNIX socket listening in one's own container is reachable, one elsewhere (the home, another
// application's container) is not; UDP binds any port only with network.server, else port 0.
TEST_F(LandlockTest, TheKernelsNewerRightsOpenOnlyTheContainersSocketsAndTheEntitledUDPPorts) {
    const int abi = sandbox::enforcedLandlockABI(kernelABI);
    if (abi < sandbox::kResolveUnixLandlockABI) GTEST_SKIP() << "Landlock ABI " << kernelABI << " does not restrict pathname sockets";
    std::string client = probeBundle("Client", "com.zarvo.Client", entitlements(trueKey("network.client")));
    std::string both = probeBundle("Both", "com.zarvo.Both", entitlements(trueKey("network.client") + trueKey("network.server")));
    // Both containers have to exist before sockets can be bound in them.
    ASSERT_EQ(home.takeOnSandbox(client), 0);
    ASSERT_EQ(home.takeOnSandbox(both), 0);
    // The profile says so in its network rules, beside TCP.
    auto rule = [](const char* protocol, const char* access, const char* key, std::optional<int> port) {
        Dictionary entry{{"Protocol", Value(protocol)}, {"Access", Value(access)}, {"Entitlement", Value(std::string("com.zarvo.security.") + key)}};
        if (port) entry["Ports"] = Value(Array{Value(*port)});
        return Value(std::move(entry));
    };
    EXPECT_EQ(*lookup(profileOf("com.zarvo.Client"), {"NetworkRules"}),
              Value(Array{rule("tcp", "connect", "network.client", {}), rule("udp", "send", "network.client", {}),
                          rule("udp", "bind", "network.client", 0)}));
    std::vector<int> listening;
    // The descriptors stay open until the end of the test. A socket file on which no one listens
    // any more would give ECONNREFUSED instead of the results expected below.
    auto listenAt = [&](const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(listen(fd, 4), 0);
        chmod(path.c_str(), 0777);
        listening.push_back(fd);
    };
    const std::string own = data("com.zarvo.Client") + "/own.socket", theirs = data("com.zarvo.Both") + "/theirs.socket",
                      agent = home.path("agent.socket");
    listenAt(own);
    listenAt(theirs);
    listenAt(agent);
    // Opening a listener finds a free port number; closing it again makes the number available for
    // the UDP binds.
    Listener taken;  // a port that is free once closed
    const int port = taken.port();
    { Listener gone = std::move(taken); }
    const std::string fixed = "udp-bind:" + std::to_string(port);
    // UDP binds are held to their ports from ABI 10 on. With ABI 9 the client's bind to a fixed
    // port still goes through.
    const char* fixedForClient = abi >= 10 ? "EACCES" : "ok";
    std::vector<std::string> users{"self"};
    if (toolhome::canRunAsNobody()) users.push_back("nobody");
    for (const auto& user : users) {
        SCOPED_TRACE(user);
        if (user == "nobody" && !home.handToNobody()) continue;
        // Each bundle is paired with its own cases. The fixed port is the same for both, so the
        // server entitlement makes the difference.
        for (const auto& [bundle, cases] :
             {std::pair{client, std::vector<std::pair<std::string, std::string>>{{"unix-connect:" + own, "ok"},
                                                                                {"unix-connect:" + theirs, "EACCES"},
                                                                                {"unix-connect:" + agent, "EACCES"},
                                                                                {"udp-bind:0", "ok"},
                                                                                {fixed, fixedForClient}}},
              {both, {{fixed, "ok"}, {"udp-bind:0", "ok"}}}}) {
            std::vector<std::string> ops;
            for (const auto& [op, expected] : cases) ops.push_back(op);
            auto run = user == "self" ? probe(bundle, ops).process : home.asNobody(executableOf(bundle), ops);
            ASSERT_EQ(run.status, 0) << run.err;
            for (const auto& [op, expected] : cases) {
                std::string line = op;
                line[line.find(':')] = ' ';
                EXPECT_NE(run.out.find(line + ": " + expected + "\n"), std::string::npos) << bundle << " " << op << "\n" << run.out;
            }
        }
    }
    for (int fd : listening) close(fd);
}

// Name resolution as a client does it: UDP to the name server of /etc/resolv.conf (here one on
// 127.0.0.1, put in place in a mount namespace of the probe's own) and a netlink route socket for
// AI_ADDRCONFIG.
TEST_F(LandlockTest, AClientResolvesNamesAndAnApplicationWithoutNetworkDoesNot) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root (a name server on port 53) and unshare";
    TinyNameServer server;
    if (!server.running()) GTEST_SKIP() << "port 53 of 127.0.0.1 is taken";
    // The short timeout and the two attempts limit how long a resolver waits when no answer comes.
    testsupport::writeFile(home.path("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
    std::string client = probeBundle("Client", "com.zarvo.Client", entitlements(trueKey("network.client")));
    std::string offline = probeBundle("Offline", "com.zarvo.Offline", entitlements());
    std::vector<std::string> users{"root"};
    if (toolhome::canRunAsNobody()) users.push_back("nobody");
    for (const auto& user : users) {
        if (user == "nobody" && !home.handToNobody()) continue;
        for (const auto& [bundle, expected] : {std::pair{client, "resolve probe.veyla.test: ok 192.0.2.7\n"},
                                               {offline, "resolve probe.veyla.test: Name or service not known\n"}}) {
            SCOPED_TRACE(user + " " + bundle);
            // Root has to do the mount, so the account is changed only after it, by setpriv in
            // front of the probe.
            std::string as = user == "root" ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ";
            // Private propagation keeps the bind mount within the new namespace, so the system's
            // resolv.conf stays as it is. The paths are passed as $0, $1 and $2 instead of being
            // pasted into the script, so they need no quoting of their own. Through exec the probe
            // replaces the shell, and its exit status is the one checked.
            auto run = testsupport::runProcess(
                "/usr/bin/unshare",
                {"--mount", "--propagation", "private", "/bin/sh", "-c",
                 "mount --bind \"$0\" /etc/resolv.conf && exec " + as + "env HOME=\"$1\" \"$2\" resolve:probe.veyla.test",
                 home.path("resolv.conf"), home.home(), executableOf(bundle)});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, expected) << run.err;
        }
    }
}

// A System V shared memory segment and message queue of mode 0600, made by the account uid (or
// by the caller when uid is 0), removed when the object goes.
class SysVObjects {
public:
    // Made in a child process, since becoming another user is not undone in the test itself.
    // System V objects outlast the process that made them, so the child can end at once.
    SysVObjects(key_t key, uid_t uid, gid_t gid) : key_(key) {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            if (uid != 0 && !testsupport::becomeUser({uid, gid})) _exit(90);
            // IPC_EXCL makes the call fail when the key is already taken, so objects of someone
            // else are not used by mistake.
            _exit(shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600) >= 0 && msgget(key, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 91);
        }
        int status = -1;
        made_ = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Looks the objects up by key, as their identifiers stayed in the child. Each is removed by
    // itself, so a segment is also cleared away when the queue could not be made.
    ~SysVObjects() {
        if (int id = shmget(key_, 0, 0); id >= 0) shmctl(id, IPC_RMID, nullptr);
        if (int id = msgget(key_, 0); id >= 0) msgctl(id, IPC_RMID, nullptr);
    }
    bool made() const { return made_; }
    // The first byte of the segment: 'P' once the probe wrote it.
    char firstByte() const {
        // Gives '?' when the segment cannot be found or attached. That differs from the zero byte
        // of a segment no one has written to, so a lost segment fails the comparison too.
        int id = shmget(key_, 0, 0);
        void* memory = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
        if (memory == reinterpret_cast<void*>(-1)) return '?';
        char c = *static_cast<char*>(memory);
        shmdt(memory);
        return c;
    }

private:
    key_t key_;
    bool made_ = false;
};

// Calls that Landlock does not see, each of which reached outside the sandbox before the filter
// became an allow list: metadata of a file by path, the user's keyring, another process's System V
// objects, limits, priorities and scheduling, watches on folders it may not list, new namespaces,
// and listen without network.server. The descriptor forms and the calls on itself keep working.
TEST_F(LandlockTest, TheFilterRefusesWhatReachesOutsideAndKeepsTheCallsOnItself) {
    if (geteuid() != 0) GTEST_SKIP() << "runs as root and as nobody, against objects of each";
    std::string offline = probeBundle("Offline", "com.zarvo.Offline", entitlements());
    std::string server = probeBundle("Server", "com.zarvo.Server", entitlements(trueKey("network.server")));
    ASSERT_EQ(home.takeOnSandbox(offline), 0);
    ASSERT_EQ(home.takeOnSandbox(server), 0);
    const std::string privateFile = home.path("private.txt"), own = data("com.zarvo.Offline") + "/own.txt";
    testsupport::writeFile(privateFile, "private\n");
    testsupport::writeFile(own, "own\n");
    fs::create_directories(home.path(".ssh"));
    std::vector<std::pair<std::string, passwd>> users{{"root", passwd{}}};
    if (toolhome::canRunAsNobody()) users.emplace_back("nobody", *getpwnam("nobody"));
    for (const auto& [user, account] : users) {
        SCOPED_TRACE(user);
        if (user == "nobody" && !home.handToNobody()) continue;
        // Set anew for each user, so that the check of the mode at the end of the round starts
        // from a known value.
        ASSERT_EQ(chmod(privateFile.c_str(), 0600), 0);
        ASSERT_EQ(chmod(own.c_str(), 0644), 0);
        // Another process of the same user, and its System V objects.
        std::vector<std::string> sleeper{"/bin/sleep", "60"};
        // setpriv changes the account and then runs sleep in its own place, so the process number
        // still belongs to the sleeping process.
        if (user == "nobody") sleeper.insert(sleeper.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        toolhome::RunningProcess other(sleeper.front(), {sleeper.begin() + 1, sleeper.end()});
        const std::string pid = std::to_string(other.pid());
        // Derived from the test's process number so that runs side by side get different keys:
        // process 4711, which is 0x1267, gives 0x5e1a1267.
        const key_t key = static_cast<key_t>(0x5e1a0000 + getpid() % 0xffff);
        SysVObjects objects(key, account.pw_uid, account.pw_gid);
        ASSERT_TRUE(objects.made());
        // In an IPC namespace of its own the objects are not there; without one the calls are refused.
        const Dictionary profile = profileOf("com.zarvo.Offline");
        const Value* namespaces = lookup(profile, {"Namespaces"});
        ASSERT_TRUE(namespaces && namespaces->isArray());
        const auto& made = namespaces->array();
        // Which of the two applies is read from the profile, where the runtime lists the
        // namespaces it made.
        const std::string sysv = std::find(made.begin(), made.end(), Value("ipc")) != made.end() ? "ENOENT" : "ENOSYS";
        // The forms that take a path are refused even for the application's own file, while the
        // descriptor forms work on it. Calls on a process fail for the other one and pass for 0,
        // the caller itself. Most are therefore here in pairs, which shows that the filter looks
        // at the arguments as well as at the call.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"chmod:" + privateFile, "EPERM"},
            {"fchmodat2:" + privateFile, "EPERM"},
            {"chown:" + privateFile, "EPERM"},
            {"setxattr:" + privateFile, "EPERM"},
            {"utimens:" + privateFile, "EPERM"},
            {"chmod:" + own, "EPERM"},
            {"fchmod:" + own, "ok"},
            {"fchown:" + own, "ok"},
            {"futimens:" + own, "ok"},
            {"add-key:", "ENOSYS"},
            {"request-key:veyla-probe", "ENOSYS"},
            {"shm:" + std::to_string(key), sysv},
            {"msg:" + std::to_string(key), sysv},
            {"prlimit:" + pid, "EPERM"},
            {"setpriority:" + pid, "EPERM"},
            {"affinity:" + pid, "EPERM"},
            {"ioprio:" + pid, "EPERM"},
            {"scheduler:" + pid, "EPERM"},
            {"setpriority-user:", "EPERM"},
            {"prlimit:0", "ok"},
            {"setpriority:0", "ok"},
            {"affinity:0", "ok"},
            {"ioprio:0", "ok"},
            {"scheduler:0", "ok"},
            {"inotify:" + home.path(".ssh"), "ENOSYS"},
            {"fanotify:", "ENOSYS"},
            {"unshare-user:", "ENOSYS"},
            {"clone-user:", "EPERM"},
            {"listen:", "EACCES"},
        };
        std::vector<std::string> ops;
        for (const auto& [op, expected] : cases) ops.push_back(op);
        auto run = user == "root" ? probe(offline, ops).process : home.asNobody(executableOf(offline), ops);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const auto& [op, expected] : cases) {
            std::string line = op;
            // An operation without an argument keeps the space: "listen:" is reported as "listen :
            // EACCES".
            line[line.find(':')] = ' ';
            EXPECT_NE(run.out.find(line + ": " + expected + "\n"), std::string::npos) << op << "\n" << run.out;
        }
        // Looked at from outside the sandbox: neither the mode of the private file nor the first
        // byte of the other process's segment may have changed. The mask takes the file type off
        // the mode.
        struct stat st {};
        ASSERT_EQ(stat(privateFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(objects.firstByte(), '\0') << "the other process's shared memory was written";
        // The same call that the offline bundle was refused, now with the entitlement that allows
        // it.
        auto served = user == "root" ? probe(server, {"listen:"}).process : home.asNobody(executableOf(server), {"listen:"});
        EXPECT_EQ(served.out, "listen : ok\n") << served.err;
        // The allow list names calls of this architecture: those of another one end the process.
        for (const char* foreign : {"i386:", "x32:"}) {
            // A filter that ends the process leaves no line of output, so the signal is what tells
            // the outcome. Each call needs a run of its own, as nothing after it would be reached.
            auto killed = probe(offline, {foreign}).process;
            EXPECT_EQ(killed.out, "") << foreign;
            EXPECT_EQ(killed.signal, SIGSYS) << foreign << killed.err;
        }
    }
}

}  // namespace
