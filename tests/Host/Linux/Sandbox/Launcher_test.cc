// The launcher, veyla-run, through the real binaries: programs that were not written for the
// sandbox (copies of system programs, scripts) in bundles signed by the real signing tool, run
// confined by their entitlements, as root and as the unprivileged account nobody.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Format.h"
#include "Linux/Sandbox/Landlock.h"
#include "Linux/Sandbox/SandboxRuntime.h"
#include "PropertyList/PropertyList.h"
#include "support/ToolHome.h"
#include "Listener.h"
#include "support/PipedProcess.h"
#include "support/TestSupport.h"

namespace {

using namespace veyla;
namespace fs = std::filesystem;

// The fragment in more is spliced into the dict unescaped, so it must be whole key and value
// elements, as kClient is. The sandbox entitlement itself is put in every time; a signature
// without it needs its own plist text passed to sign().
std::string entitlements(const std::string& more = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>com.zarvo.security.veyla</key><true/>" + more +
           "</dict></plist>\n";
}
const std::string kClient = "<key>com.zarvo.security.network.client</key><true/>";

class LauncherTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no test here has to ask for Landlock
    // itself.
    void SetUp() override {
        if (auto abi = sandbox::kernelLandlockABI(); !abi) GTEST_SKIP() << "the kernel has no Landlock";
    }

    // NAME.app around a copy of program (or a script with that text), its Info.plist marked for the
    // launcher unless marked is false, signed with the Veyla entitlement and more.
    std::string bundle(const std::string& name, const std::string& program, const std::string& more = "", bool marked = true,
                       const std::string& team = "ZARVOTEAM1") {
        // Text that starts with "#!" becomes the bundle's script, and anything else is taken as
        // the path of a program to copy. The conditional picks which of the two fields gets the
        // assignment; the other keeps its default.
        toolhome::BundleOptions options;
        (program.starts_with("#!") ? options.script : options.executable) = program;
        options.launcher = marked;
        options.entitlements = entitlements(more);
        options.team = team;
        return home.makeBundle(name, "com.zarvo." + name, options);
    }
    // Signs a bundle that already exists again, in place. Tests call it after bundle() to change
    // one thing, the entitlements or the team, while the files stay as they were.
    void sign(const std::string& bundlePath, const std::string& identifier, const std::string& entitlementsText,
              const std::string& team = "ZARVOTEAM1") {
        home.sign(bundlePath, identifier, entitlementsText, team);
    }
    // HOME decides where the launcher looks for ~/Applications and where it puts containers, so it
    // must point into the test's home and not at the account running the tests. The other branch
    // leaves the switch of user to the ToolHome.
    testsupport::ProcessResult run(const std::vector<std::string>& args, bool asNobody = false) const {
        if (asNobody) return home.asNobody(VEYLA_RUN_PATH, args);
        testsupport::ProcessOptions options;
        options.env["HOME"] = home.home();
        return testsupport::runProcess(VEYLA_RUN_PATH, args, options);
    }
    // This only builds the path. The directory is there once the launcher has run the bundle for
    // the first time, so a test that puts a file in it has to run the program before.
    std::string data(const std::string& name) const { return home.containers() + "/com.zarvo." + name + "/Data"; }
    // Whether this machine lets the user (nobody, or the one running the tests) make the mount and
    // IPC namespaces that give an application a /dev/shm of its own.
    static bool namespacesCanBeMade(bool nobody) {
        if (access("/usr/bin/unshare", X_OK) != 0) return false;
        // Both kinds of user try this same command. The mount lands in a new mount namespace with
        // private propagation, so the machine's /dev/shm stays as it is and the trial leaves
        // nothing to undo.
        const std::vector<std::string> mountShm{"--mount", "--propagation", "private", "--ipc", "/bin/sh", "-c", "mount -t tmpfs none /dev/shm"};
        if (!nobody) return testsupport::runProcess("/usr/bin/unshare", mountShm).status == 0;
        // An unprivileged user may mount only as root of a user namespace of its own, hence --user
        // and --map-root-user, which the other branch does without. setpriv drops the user, group
        // and supplementary groups before unshare starts, so that the answer is the one nobody
        // would get.
        std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/unshare", "--user", "--map-root-user"};
        args.insert(args.end(), mountShm.begin(), mountShm.end());
        return testsupport::runProcess("/usr/bin/setpriv", args).status == 0;
    }
    // The users to run as: root (or whoever runs the tests), then nobody when the tests run as root;
    // each is handed the home before its runs.
    std::vector<bool> users() const { return toolhome::canRunAsNobody() ? std::vector<bool>{false, true} : std::vector<bool>{false}; }

    // Each test has a fixture object and so a ToolHome of its own, but the passes over users()
    // within a test share it: containers and files left by the first pass are still there for the
    // second.
    toolhome::ToolHome home;
};

// The offline and client bundles hold the same bash and differ in the network.client entitlement,
// apart from their names. The same commands failing in one and working in the other therefore
// shows the entitlement at work and not the program or the machine.
TEST_F(LauncherTest, AnUnmodifiedProgramRunsConfinedByItsEntitlements) {
    std::string cat = bundle("Cat", "/bin/cat");
    std::string offline = bundle("Shell", "/bin/bash");
    std::string client = bundle("Client", "/bin/bash", kClient);
    testsupport::writeFile(home.path("secret.txt"), "secret\n");
    // A real listener on the loopback address lets the client's connection succeed, and it keeps
    // the offline failure from being an ordinary "Connection refused": what remains to be seen is
    // "Permission denied".
    sandboxtests::Listener listener;
    ASSERT_GT(listener.port(), 0);
    // bash itself handles /dev/tcp/HOST/PORT in a redirection by opening a socket and connecting
    // it. The echo follows only when that worked, so the output alone tells whether the connection
    // was made.
    const std::string tcp = format("exec 3<>/dev/tcp/127.0.0.1/%d && echo connected", listener.port());
    // Connecting a UDP socket sends no packet and waits for no answer, so nothing has to listen on
    // the port. The word "sent" means just that the socket could be made and connected.
    const std::string udp = "exec 3<>/dev/udp/127.0.0.1/9 && echo sent";
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "nobody" : "self");
        if (nobody && !home.handToNobody()) continue;
        // The first run makes the container; what the program finds there is its own.
        auto first = run({"Cat", "/dev/null"}, nobody);
        ASSERT_EQ(first.status, 0) << first.err;
        // The note is written by the test process, outside the sandbox, and only if an earlier
        // pass has not left it. The home is handed over again afterwards, since a file this
        // process has just made would not be nobody's.
        if (!fs::exists(data("Cat") + "/note.txt")) testsupport::writeFile(data("Cat") + "/note.txt", "in the container\n");
        if (nobody) home.handToNobody();
        auto inside = run({"Cat", data("Cat") + "/note.txt"}, nobody);
        EXPECT_EQ(inside.out, "in the container\n");
        EXPECT_EQ(inside.status, 0) << inside.err;
        auto outside = run({"Cat", home.path("secret.txt")}, nobody);
        EXPECT_EQ(outside.out, "");
        // cat begins its messages with the name it was started under, so this also pins what the
        // launcher passes as argv[0]: the full path of the executable in the bundle.
        EXPECT_EQ(outside.err, cat + "/Contents/Executables/Cat: " + home.path("secret.txt") + ": Permission denied\n");
        EXPECT_EQ(outside.status, 1) << "the program's own status";

        // The application is given here by its path and after "--", while the runs of Cat use a
        // bare name and the client's use a path alone, so the three ways of naming it are all
        // exercised.
        auto offlineTCP = run({"--", offline, "-c", tcp}, nobody);
        EXPECT_NE(offlineTCP.err.find("Permission denied"), std::string::npos) << offlineTCP.err;
        EXPECT_NE(offlineTCP.status, 0);
        auto offlineUDP = run({"--", offline, "-c", udp}, nobody);
        EXPECT_NE(offlineUDP.err.find("Permission denied"), std::string::npos) << offlineUDP.err;
        auto clientTCP = run({client, "-c", tcp}, nobody);
        EXPECT_EQ(clientTCP.out, "connected\n") << clientTCP.err;
        auto clientUDP = run({client, "-c", udp}, nobody);
        EXPECT_EQ(clientUDP.out, "sent\n") << clientUDP.err;
    }
}

TEST_F(LauncherTest, WhatDoesNotVerifyOrMayNotUseTheSandboxIsRefusedBeforeAnythingRuns) {
    struct Case {
        const char* name;
        // A function and not a finished path, so that each bundle is made, and then spoiled,
        // inside the loop under the trace that carries the case's name.
        std::function<std::string()> make;  // the bundle
        std::string message;
    };
    const std::string marker = "#!/bin/sh\necho ran > \"$TMPDIR/ran\"\n";
    const std::vector<Case> cases = {
        {"a file changed after signing",
         [&] {
             std::string b = bundle("Tampered", marker);
             // bundle() has already signed, so this write comes after the seal. Writing the file
             // earlier would make it part of what is signed, and there would be nothing to refuse.
             testsupport::writeFile(b + "/Contents/Resources/README.txt", "changed\n");
             return b;
         },
         "the signature does not hold: the seal is broken: \"Contents/Resources/README.txt\" was modified"},
        {"the main executable swapped for another program",
         [&] {
             std::string b = bundle("Swapped", "/bin/cat");
             fs::copy_file("/bin/ls", b + "/Contents/Executables/Swapped", fs::copy_options::overwrite_existing);
             return b;
         },
         "the signature does not hold: the seal is broken: \"Contents/Executables/Swapped\" was modified"},
        {"unsigned",
         [&] {
             toolhome::BundleOptions options;
             options.sign = false;
             options.executable = "/bin/cat";
             return home.makeBundle("Unsigned", "com.zarvo.Unsigned", options);
         },
         "the signature does not hold: code is not signed"},
        {"not marked for the launcher", [&] { return bundle("Unmarked", marker, "", false); },
         "is not made for the launcher: its Info.plist must hold \"VeylaLauncher\" = true"},
        {"without the Veyla entitlement",
         [&] {
             std::string b = bundle("Plain", marker);
             // The bundle is signed again with an empty dict, so its signature holds and the check
             // of the seal passes. The refusal then comes from the later step that looks for the
             // entitlement, as its different message shows.
             sign(b, "com.zarvo.Plain", "<plist version=\"1.0\"><dict/></plist>");
             return b;
         },
         "cannot enter the sandbox: code identity \"com.zarvo.Plain\" at " + home.applications() +
             "/Plain.app is not signed with the \"com.zarvo.security.veyla\" entitlement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string made = c.make();
        auto refused = run({made});
        // The launcher's statuses tell its failures apart: 77 when it refuses the code, 64 for a
        // wrong command line, and 71 when the application cannot be found, opened or executed.
        // Otherwise the status is the program's own.
        EXPECT_EQ(refused.status, 77);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with("veyla-run: ")) << refused.err;
        EXPECT_NE(refused.err.find(made), std::string::npos) << "names the bundle: " << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        // The identifier is rebuilt from the path: .../Tampered.app has the stem "Tampered" and
        // gives com.zarvo.Tampered. This works because each case uses the bundle's name as the end
        // of its identifier; a case that broke the pattern would look for the wrong container and
        // pass without checking anything.
        std::string identifier = "com.zarvo." + fs::path(made).stem().string();
        EXPECT_FALSE(fs::exists(home.containers() + "/" + identifier)) << "nothing was made for refused code";
    }
}

TEST_F(LauncherTest, UsageErrorsAndFailuresHaveTheirStatusAndSayWhy) {
    std::string cat = bundle("Cat", "/bin/cat");
    fs::create_directories(home.path("NotABundle.app"));
    const std::string usage = "usage: veyla-run [--] APP [ARGUMENTS...]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // The expected text is compared as a prefix. That lets the last case stop at "not an
    // application bundle: " and leave the reason after it open.
    const std::vector<Case> cases = {
        {{}, "veyla-run: no application given\n" + usage, 64},
        {{"--"}, "veyla-run: no application given\n" + usage, 64},
        {{"-v", "Cat"}, "veyla-run: unknown option -v\n" + usage, 64},
        {{"Missing"}, "veyla-run: no application named Missing in ~/Applications or /Applications\n", 71},
        {{home.path("NotABundle.app")}, "veyla-run: " + home.path("NotABundle.app") + ": not an application bundle: ", 71},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        auto r = run(c.args);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.status, c.status);
    }
    // Asked for, the usage text is the output and the status is 0; after an error the same text
    // goes to the error stream behind the message.
    auto help = run({"--help"});
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.status, 0);
    // The program's arguments are its own, options included.
    auto dashed = run({"Cat", "--version"});
    EXPECT_NE(dashed.out.find("cat"), std::string::npos) << dashed.err;
    EXPECT_EQ(dashed.status, 0);
}

TEST_F(LauncherTest, TheACLRefusesABundleReSignedByAnotherTeam) {
    std::string cat = bundle("Cat", "/bin/cat");
    // This run makes the container, and with it the ACL that the second signature is held against.
    // Without it the re-signed bundle would be the first to arrive and would meet no earlier
    // requirement.
    ASSERT_EQ(run({"Cat", "/dev/null"}).status, 0);
    // The identifier and entitlements stay the same and the new signature is valid, so the changed
    // team is the one thing the ACL can object to.
    sign(cat, "com.zarvo.Cat", entitlements(), "OTHERTEAM9");
    auto refused = run({"Cat", "/dev/null"});
    EXPECT_EQ(refused.status, 77);
    EXPECT_NE(refused.err.find("veyla-run: cannot enter the sandbox: code identity \"com.zarvo.Cat\" at " + cat +
                               " satisfies no requirement of the ACL of container " + home.containers() + "/com.zarvo.Cat\n"),
              std::string::npos)
        << refused.err;
}

TEST_F(LauncherTest, AProgramThatCallsTheRuntimeFindsItsConfinementInPlace) {
    std::string probe = bundle("Probe", SANDBOX_PROBE_PATH);
    testsupport::writeFile(home.path("secret.txt"), "secret\n");
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "nobody" : "self");
        if (nobody && !home.handToNobody()) continue;
        // The probe reports each access on a line of its own and ends with 0 even when one is
        // denied, so the denial is read from the output. The write needs no earlier run, since the
        // launcher makes the container before the program starts.
        auto r = run({"Probe", "write:" + data("Probe") + "/by-probe.txt", "read:" + home.path("secret.txt")}, nobody);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "write " + data("Probe") + "/by-probe.txt: ok\nread " + home.path("secret.txt") + ": EACCES\n") << r.err;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LauncherTest, AScriptRunsConfinedWithItsInterpreterFromTheSystem) {
    // The && makes the script's status that of the cat that failed, or of the last one. With
    // /dev/null twice it ends with 0, which serves to make the container; with the secret as
    // second argument it prints the note and ends with 1.
    std::string script = bundle("Script", "#!/bin/sh\necho \"TMPDIR=$TMPDIR\"\ncat \"$1\" && cat \"$2\"\n");
    testsupport::writeFile(home.path("secret.txt"), "secret\n");
    // An interpreter in the home is outside what the sandbox lets it execute.
    fs::create_directories(home.path("bin"));
    // copy_file follows a symbolic link at /bin/sh and carries the permissions over, so the copy
    // is an executable regular file. What stops it is the sandbox and not a missing execute bit.
    fs::copy_file("/bin/sh", home.path("bin/sh"));
    bundle("HomeInterpreter", "#!" + home.path("bin/sh") + "\necho ran\n");
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "nobody" : "self");
        if (nobody && !home.handToNobody()) continue;
        ASSERT_EQ(run({"Script", "/dev/null", "/dev/null"}, nobody).status, 0);
        if (!fs::exists(data("Script") + "/note.txt")) testsupport::writeFile(data("Script") + "/note.txt", "note\n");
        if (nobody) home.handToNobody();
        auto r = run({"Script", data("Script") + "/note.txt", home.path("secret.txt")}, nobody);
        EXPECT_EQ(r.out, "TMPDIR=" + data("Script") + "/tmp\nnote\n");
        EXPECT_NE(r.err.find(home.path("secret.txt") + ": Permission denied"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 1);
        auto denied = run({"HomeInterpreter"}, nobody);
        EXPECT_EQ(denied.out, "");
        // Executing a script fails with the error met on its interpreter, so the launcher names
        // the script although the file denied is bin/sh in the home. It is the launcher's own
        // message, hence the status 71 and not the program's.
        EXPECT_EQ(denied.err, "veyla-run: cannot execute " + home.applications() +
                                  "/HomeInterpreter.app/Contents/Executables/HomeInterpreter: Permission denied\n");
        EXPECT_EQ(denied.status, 71);
    }
}

TEST_F(LauncherTest, SandboxCheckSeesTheLaunchedProcessAndItsChild) {
    bundle("Shell", "/bin/bash");
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "nobody" : "self");
        if (nobody && !home.handToNobody()) continue;
        // The shell prints its own pid and that of sleep, then waits in read, which keeps both
        // processes alive while they are examined. When its input ends it kills the child, and the
        // status of that kill is what finish() sees.
        std::vector<std::string> args{"Shell", "-c", "sleep 60 & echo \"$$ $!\"; read line; kill $!"};
        std::string program = VEYLA_RUN_PATH;
        if (nobody) {
            // setpriv executes the launcher in its own process, which the program then is too.
            args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program});
            program = "/usr/bin/setpriv";
        }
        testsupport::PipedProcess shell(program, args, {"HOME=" + home.home(), "PATH=/usr/bin:/bin"});
        ASSERT_GT(shell.pid(), 0);
        std::string line = shell.firstLine();
        // The expected line is the real pid with everything after the first space put back, so it
        // is equal only if the first number is that pid. A line without a space fails too: find
        // gives npos, adding one wraps to 0, and the whole line is appended to the pid.
        ASSERT_EQ(line, format("%d ", shell.pid()) + line.substr(line.find(' ') + 1)) << "the launcher's pid is the program's";
        // The 2 takes off the space and the newline. For "4711 4712\n" the size is 10 and the
        // space is at 4, so 10 - 4 - 2 = 4 characters are kept: "4712".
        const std::string child = line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2);
        auto launched = home.nolt({"sandbox", "check", "--pid", std::to_string(shell.pid())});
        EXPECT_EQ(launched.out, home.applications() + "/Shell.app:\n\tsigned with Veyla entitlements\n\trunning with Veyla enabled\n"
                                "\tcontainer path is ~/Library/Containers/com.zarvo.Shell\n");
        EXPECT_EQ(launched.status, 0) << launched.err;
        auto forked = home.nolt({"sandbox", "check", "--pid", child});
        // sleep is a system program without the entitlement, so the first two answers are
        // negative, yet it is in a sandbox: a Landlock domain passes to children and stays across
        // exec.
        EXPECT_EQ(forked.out, "/usr/bin/sleep:\n\tnot signed with Veyla entitlements\n\trunning without Veyla enabled\n\trunning in a sandbox\n");
        EXPECT_EQ(forked.status, 0) << forked.err;
        EXPECT_EQ(shell.finish(), 0);
    }
}

// Container repair rebuilds the profile through the launcher, which ends after the entry: the
// program itself never runs (it would run unconfined, and would not rebuild anything).
TEST_F(LauncherTest, RepairRebuildsTheProfileOfALaunchedBundleWithoutRunningTheProgram) {
    if (access(sandbox::kLauncherPath, X_OK) != 0) GTEST_SKIP() << "veyla-run is not installed (cmake --install build --component host)";
    const std::string ran = data("Marker") + "/ran";
    // The script appends, so each run leaves one more line: a run during the repair would turn
    // "ran\n" into "ran\nran\n". The file lies in the container's Data, where the confined script
    // may write.
    bundle("Marker", "#!/bin/sh\necho ran >> '" + ran + "'\n");
    // A metadata file that cannot be read, a missing key and a value of another type all count as
    // having no profile.
    auto hasProfile = [&] {
        auto metadata = plist::readDictionaryFile(home.containers() + "/com.zarvo.Marker/Container.plist");
        return metadata && lookup(*metadata, {"SandboxProfileData"}) && lookup(*metadata, {"SandboxProfileData"})->isData();
    };
    ASSERT_EQ(run({"Marker"}).status, 0);
    ASSERT_EQ(testsupport::readFile(ran), "ran\n");
    // Here the flag only says who owns the home. The repair command is started the same way in
    // both passes.
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "root repairing nobody's home" : "repairing one's own");
        if (nobody && !home.handToNobody()) continue;
        auto repaired = home.nolt({"container", "repair", "Marker"});
        EXPECT_EQ(repaired.status, 0) << repaired.err;
        EXPECT_TRUE(repaired.out.ends_with("   Rebuilding sandbox profile...\n   Repair completed.\n")) << repaired.out;
        EXPECT_TRUE(hasProfile());
        EXPECT_EQ(testsupport::readFile(ran), "ran\n") << "the program ran during the repair";
    }
}

}  // namespace

// Ordinary programs that know nothing of the sandbox, run under the allow list of system calls:
// a call the list forgot would show as "Function not implemented" or a wrong answer here.
TEST_F(LauncherTest, OrdinaryProgramsWorkUnderTheFilter) {
    bundle("Shell", "/bin/bash");
    bundle("ClientShell", "/bin/bash", kClient);
    struct Case {
        const char* name;
        const char* app;
        std::string script;
        std::string out;  // exactly, or the start of it when prefix
        bool prefix = false;
    };
    // $$ is the shell's pid, which gives each run a directory of its own below TMPDIR. The chain
    // of && stops a script at its first failure, before it can work in the wrong directory.
    const std::string work = "w=\"$TMPDIR/work.$$\" && mkdir -p \"$w\" && cd \"$w\" && ";
    // The outputs can be worked out by hand. In coreutils, "b\na\nc\n" is 6 bytes dated 0, its
    // first two sorted lines become A and B, it has 3 lines, and ls shows f, h and l because g was
    // renamed to h. Of 1 to 20000, 2 * (10000 - 9^4) = 6878 numbers contain a 7. The archive lists
    // 3 entries: d/, d/e/ and d/e/x. The absolute values of -10 to -1 add up to 55.
    const std::vector<Case> cases = {
        {"coreutils", "Shell",
         work + "printf 'b\\na\\nc\\n' > f && cp -p f g && mv g h && ln -s h l && touch -d @0 h && "
                "stat -c '%s %Y' h && cat l | sort | head -n 2 | tr a-z A-Z && wc -l < f && ls && du -s . >/dev/null && "
                "rm -r \"$w\" && id -u >/dev/null && date +%Y >/dev/null && nproc >/dev/null && echo done",
         "6 0\nA\nB\n3\nf\nh\nl\ndone\n"},
        {"a pipeline with a subshell and background job", "Shell",
         "seq 1 20000 | grep 7 | awk '{ n++ } END { print n }' & wait; (echo in; echo sub) | sed -n '$p'; echo $(( $(getconf "
         "_NPROCESSORS_ONLN) > 0 ))",
         "6878\nsub\n1\n"},
        {"python3 with threads, a subprocess and a temporary file", "Shell",
         "/usr/bin/python3 -c '\nimport hashlib, json, subprocess, tempfile, threading\nout = []\nt = threading.Thread(target=lambda: "
         "out.append(hashlib.sha256(b\"veyla\").hexdigest()[:8]))\nt.start(); t.join()\nwith tempfile.NamedTemporaryFile(\"w+\") as f:\n"
         "    json.dump({\"a\": 1}, f); f.seek(0); out.append(json.load(f)[\"a\"])\nout.append(subprocess.run([\"echo\", \"child\"], "
         "capture_output=True, text=True).stdout.strip())\nprint(out)'",
         "['b8cef4b6', 1, 'child']\n"},
        {"tar makes, lists and unpacks an archive", "Shell",
         work + "mkdir -p d/e && echo one > d/e/x && tar -cf a.tar d && tar -tf a.tar && mkdir out && tar -C out -xmf a.tar --no-same-owner --no-same-permissions && "
                "cat out/d/e/x && tar -czf b.tgz d && tar -tzf b.tgz | wc -l && rm -r \"$w\"",
         "d/\nd/e/\nd/e/x\none\n3\n"},
        {"sort of a large file through temporary files", "Shell",
         work + "seq 1 300000 | sort -r > big && sort -n -S 64K --parallel=2 big | sed -n '1p;$p' && "
                "rm -r \"$w\"",
         "1\n300000\n"},
        {"python3's multiprocessing pool, whose semaphores live in /dev/shm", "Shell",
         "/usr/bin/python3 -c 'from multiprocessing import Pool\nif __name__ == \"__main__\":\n    with Pool(2) as pool:\n"
         "        print(sum(pool.map(abs, range(-10, 0))))'",
         "55\n"},
        {"git", "Shell", "git --version", "git version ", true},
        {"getent with network.client", "ClientShell", "getent hosts localhost | head -n 1 | awk '{ print $2 }'", "localhost\n"},
    };
    for (bool nobody : users()) {
        if (nobody && !home.handToNobody()) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (nobody ? " (nobody)" : " (self)"));
            // The skip goes by the case's name, and the next one by a word in the script, so
            // renaming the case or rewording the script changes what is skipped.
            if (std::string(c.name) == "git" && access("/usr/bin/git", X_OK) != 0) continue;
            if (c.script.find("multiprocessing") != std::string::npos && !namespacesCanBeMade(nobody)) continue;
            auto r = run({c.app, "-c", c.script}, nobody);
            if (c.prefix) EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
            else EXPECT_EQ(r.out, c.out);
            // An error the program got over by itself also fails the test, even when its output
            // and status are right.
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
    }
}

// The application's /dev/shm is a tmpfs of its own: it sees none of the user's shared memory
// objects, and leaves none there. The user's /dev/shm is a tmpfs the test mounts in a mount
// namespace of its own, so that nothing of the machine's is touched.
TEST_F(LauncherTest, TheProgramHasADevShmOfItsOwn) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root (a tmpfs for the user's /dev/shm) and unshare";
    bundle("Shell", "/bin/bash");
    // On an empty /dev/shm, ls prints nothing and the cat of the user's file fails, so "mine" is
    // the only output of the program. Anything listed before it would be an object seen from
    // outside.
    const std::string script = "ls -A /dev/shm; cat /dev/shm/users; echo mine > /dev/shm/apps && cat /dev/shm/apps";
    for (bool nobody : users()) {
        SCOPED_TRACE(nobody ? "nobody" : "self");
        if (nobody && !home.handToNobody()) continue;
        if (!namespacesCanBeMade(nobody)) continue;
        // Only the launcher is started as nobody; the mount and the planted file before it are
        // still root's work. The file is made readable and writable for everyone, so a failure to
        // open it cannot come from its mode.
        std::string as = nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        auto r = testsupport::runProcess(
            "/usr/bin/unshare",
            {"--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs none /dev/shm && echo \"the user's\" > /dev/shm/users && chmod 666 /dev/shm/users && " + as +
                 "env HOME=\"$0\" \"$1\" Shell -c \"$2\"; echo \"after: $(ls /dev/shm) $(cat /dev/shm/users)\"",
             home.home(), VEYLA_RUN_PATH, script});
        // The part after "after:" is printed outside the sandbox once the program has ended: the
        // listing shows "users" alone, so "apps" did not reach the user's /dev/shm. That echo also
        // gives the status.
        EXPECT_EQ(r.out, "mine\nafter: users the user's\n");
        EXPECT_EQ(r.err, "cat: /dev/shm/users: No such file or directory\n");
        EXPECT_EQ(r.status, 0);
    }
}

// A program root starts reads of the system folders only what any other user could read there:
// owning root's files gives it nothing. The folder planted with root's files is bound over
// /usr/local (as a mount beneath a granted folder) in a mount namespace of the test's own.
TEST_F(LauncherTest, AProgramStartedAsRootReadsOnlyWhatOtherUsersCouldReadInTheSystemFolders) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root (a mount over /usr/local) and unshare";
    if (!fs::is_directory("/usr/local")) GTEST_SKIP() << "no /usr/local to mount over";
    bundle("Shell", "/bin/bash");
    const std::string planted = home.path("planted");
    struct Item {
        std::string name;
        mode_t mode;
        bool readable;
    };
    // The last two entries have modes that let others read them, but lie in directories others
    // cannot enter: what counts is the whole path and not just the file's own bits.
    const std::vector<Item> items{{"public", 0644, true}, {"owner-only", 0600, false}, {"group-only", 0640, false},
                                  {"private/inside", 0644, false}, {"hidden/inside", 0755, false}};
    ASSERT_EQ(mkdir(planted.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((planted + "/private").c_str(), 0700), 0);  // others may neither list nor enter it
    ASSERT_EQ(mkdir((planted + "/hidden").c_str(), 0750), 0);
    // The three grow together: each item adds one command to the script and one line to either the
    // expected output or the expected errors. The streams are compared separately, so order
    // matters only within each.
    std::string script, expected, errors;
    for (const auto& item : items) {
        testsupport::writeFile(planted + "/" + item.name, item.name + "\n");
        // chmod sets the mode exactly, whereas the mode of a newly created file depends on the
        // umask.
        ASSERT_EQ(chmod((planted + "/" + item.name).c_str(), item.mode), 0);
        script += "cat /usr/local/" + item.name + "; ";
        if (item.readable) expected += item.name + "\n";
        else errors += "cat: /usr/local/" + item.name + ": Permission denied\n";
    }
    // /etc/shadow where the machine's is root's alone, beside files everyone reads.
    struct stat shadow {};
    // Where others can read the file the sandbox has nothing to withhold, so it is left out of the
    // script.
    const bool checkShadow = stat("/etc/shadow", &shadow) == 0 && !(shadow.st_mode & S_IROTH);
    if (checkShadow) {
        script += "cat /etc/shadow; ";
        errors += "cat: /etc/shadow: Permission denied\n";
    }
    script += "head -c 5 /etc/passwd; echo; ls /usr/local/private >/dev/null 2>&1 || echo unlisted; ";
    expected += "root:\nunlisted\n";
    // /proc, which cannot be mapped: root's own files there (a secret among the sysctls, the
    // kernel's figures at the top) read as empty, the others as before.
    for (const std::string path : {"/proc/sys/net/ipv4/tcp_fastopen_key", "/proc/slabinfo", "/proc/meminfo"}) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        script += "echo " + path + " $(head -c 1 " + path + " | wc -c); ";
        // The pipeline counts the bytes that one read of a single byte gives: 1 for a file others
        // may read, 0 for one they may not. A withheld file must read as empty without an error,
        // because a complaint from head would show up in r.err.
        expected += path + ((st.st_mode & S_IROTH) ? " 1\n" : " 0\n");
    }
    auto r = testsupport::runProcess("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                                          "mount --bind \"$0\" /usr/local && env HOME=\"$1\" \"$2\" Shell -c \"$3\"",
                                                          planted, home.home(), VEYLA_RUN_PATH, script});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, errors);
    EXPECT_EQ(r.status, 0);

    // A mount there whose owners cannot be mapped (proc maps none) refuses the program before it runs.
    auto refused = testsupport::runProcess("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                                                "mount -t proc none /usr/local && env HOME=\"$0\" \"$1\" Shell -c 'echo ran'",
                                                                home.home(), VEYLA_RUN_PATH});
    // The missing "ran" shows that the program was not reached. The status is 71 and not 77,
    // although the message opens like a refusal of the code: the bundle is in order, and it is the
    // mapping of the mount that failed.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "veyla-run: cannot enter the sandbox: a program started as root would read root's files that other users cannot "
                           "read beneath /usr (cannot map the owners of its mounts: Invalid argument): start it as an ordinary user\n");
    EXPECT_EQ(refused.status, 71);
}
