// veyla-access through the real binary: the rules of the example application and of a program
// launched confined by veyla-run, questions about paths with their exact answers and statuses, and
// the usage errors.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Linux/Sandbox/Landlock.h"
#include "support/PipedProcess.h"
#include "support/SigningFixtures.h"
#include "support/TestSupport.h"
#include "support/ToolHome.h"

namespace {

using namespace veyla;
namespace fs = std::filesystem;

// The Landlock ABI whose rights the kernel here is given (0: none).
int enforcedABI() {
    // An empty optional means the kernel offers no Landlock. It becomes 0, so the comparisons with
    // 9 and 10 in the tests below come out false there and pick the wording for older kernels
    // without a case of its own.
    auto abi = sandbox::kernelLandlockABI();
    return abi ? sandbox::enforcedLandlockABI(*abi) : 0;
}

// The closing half of an answer that names an entitlement. BUNDLE and FILE are printed as they
// stand, so the text is compared word for word and must change together with the tool's message.
const std::string kResign = "entitlements are signed: re-sign the application with it added (vindle --sign BUNDLE --entitlements FILE)";

// Gives each test a home of its own with a copy of the example application in its Applications
// folder, and runs the tool with HOME pointing there. A test may therefore make containers, change
// the bundle or hand the home to another user without disturbing the next one.
class AccessToolTest : public ::testing::Test {
protected:
    // The bundle is copied, not linked or used in place, because a test below adds a file to it.
    // The recursive option is needed for the copy to descend into the bundle's subfolders. Nothing
    // has been run yet at this point, so the application's container does not exist.
    void SetUp() override {
        scrivlo = home.applications() + "/Scrivlo.app";
        fs::copy(signingtest::scrivloBundlePath(), scrivlo, fs::copy_options::recursive);
    }
    // Starts the tool and returns its output, errors and status unchecked, since many callers
    // expect a failure. HOME is set in the options for that one process, so the test's own
    // environment stays as it was.
    testsupport::ProcessResult run(const std::vector<std::string>& args) const {
        testsupport::ProcessOptions options;
        options.env["HOME"] = home.home();
        return testsupport::runProcess(VEYLA_ACCESS_PATH, args, options);
    }
    // Ends each line with a newline, the last one included. A search for the joined text therefore
    // also proves that its last line stops there: a rule followed by a further tab and remark
    // would not match. An empty list gives an empty string.
    std::string lines(const std::vector<std::string>& text) const {
        std::string joined;
        for (const auto& line : text) joined += line + "\n";
        return joined;
    }
    toolhome::ToolHome home;
    std::string scrivlo;
};

// Asks about the application before and after its first run. The same rules are expected both
// times, but those for folders the run creates lose their remark about being absent.
TEST_F(AccessToolTest, EveryRuleOfTheExampleApplicationComesWithItsKey) {
    const std::string h = home.home();
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    const std::string group = h + "/Library/Group Containers/ZARVOTEAM1.com.zarvo.Scrivlo";
    // Begins with a tab because it is one more column after the key. The checks after the first
    // run look for the same lines with a newline in this place.
    const std::string absent = "\t(absent: no rule while it does not exist)";
    auto before = run({"Scrivlo"});
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.err, "");
    EXPECT_TRUE(before.out.starts_with("com.zarvo.Scrivlo (" + scrivlo + "), container " + container + "\nfiles:\n\t/usr\tread, execute\t"
                                       "com.zarvo.security.veyla\n"))
        << before.out;
    // Searched for as one block, so the order of the lines counts and no other line may stand
    // between them. Only the sockets line depends on the kernel: "unix" is listed from ABI 9 on.
    const std::string own = lines({
        "\t" + scrivlo + "\tread, execute\tcom.zarvo.security.veyla",
        "\t" + container + "/Data\tread, write, make, remove, connect\tcom.zarvo.security.veyla" + absent,
        "\t" + h + "/Documents/Scrivlo\tread\tcom.zarvo.security.temporary-exception.files.home-relative-path.read-only" + absent,
        "\t" + group + "\tread, write, make, remove\tcom.zarvo.security.application-groups" + absent,
        "network:",
        "\ttcp connect\tevery port\tcom.zarvo.security.network.client",
        "\tudp send\tevery port\tcom.zarvo.security.network.client",
        "\tudp bind\tport 0\tcom.zarvo.security.network.client",
        // UNIX sockets come from socket(2) where Landlock decides which ones they reach.
        std::string("sockets: tcp, udp, netlink-route") + (enforcedABI() >= 9 ? ", unix" : ""),
        "scopes: abstract-unix-socket, signal (no entitlement opens them)",
    });
    EXPECT_NE(before.out.find(own), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("\nlandlock: the kernel's ABI "), std::string::npos) << before.out;
    // What the kernel here holds of the newer rights, with their keys (each ABI's wording is the
    // library's test).
    if (enforcedABI() >= 10) {
        // The first piece is the end of a longer line whose ABI number is left out, so the check
        // holds for ABI 10 and for later ones. As the text must end the output, a line added after
        // the udp one fails here.
        EXPECT_TRUE(before.out.ends_with(lines({
            " enforced",
            "\tunix sockets: connecting by path only where a rule shows \"connect\" (com.zarvo.security.veyla); no entitlement opens others; "
            "below ABI 9 socket(2) makes none",
            "\tudp: as the udp rules say: sending to any port (com.zarvo.security.network.client), binding port 0 only "
            "(com.zarvo.security.network.server binds any); below ABI 10 any port for both",
        })))
            << before.out;
    }
    // Looked for by itself because this rule is not part of the block above.
    EXPECT_NE(before.out.find("\t/dev/null\tread, write\tcom.zarvo.security.veyla\n"), std::string::npos);

    // Its first run makes the container and the group container: their rules are made from then on.
    ASSERT_EQ(home.takeOnSandbox(scrivlo), 0);
    auto after = run({"--bundle", "com.zarvo.Scrivlo"});
    EXPECT_EQ(after.status, 0) << after.err;
    // The newline straight after the key is what shows the change: before the first run a tab and
    // the remark followed it, and this search would have failed.
    EXPECT_NE(after.out.find("\t" + container + "/Data\tread, write, make, remove, connect\tcom.zarvo.security.veyla\n"), std::string::npos)
        << after.out;
    EXPECT_NE(after.out.find("\t" + group + "\tread, write, make, remove\tcom.zarvo.security.application-groups\n"), std::string::npos);
    // Whole outputs are compared, so an application found by its path must give the very text that
    // its bundle identifier gives, header line included.
    EXPECT_EQ(run({"--file", scrivlo}).out, after.out) << "a bundle path names the same application";
}

// Runs a table of questions, each with its complete output and status: 0 for yes, 1 for no. Since
// the whole output is compared, an additional line in an answer is a failure too.
TEST_F(AccessToolTest, APathQuestionIsAnsweredWithTheRuleOrTheKeyThatWouldAllowIt) {
    // Has to come before the files are written: the questions count on the container's Data folder
    // being there with its rule in force, without the remark about absence.
    ASSERT_EQ(home.takeOnSandbox(scrivlo), 0);
    const std::string h = home.home();
    const std::string data = home.containers() + "/com.zarvo.Scrivlo/Data";
    testsupport::writeFile(h + "/notes.txt", "mine\n");
    testsupport::writeFile(data + "/Documents/draft.txt", "draft\n");
    fs::create_directories(h + "/Downloads");
    // The rule that decides a question inside Data. It is expected under the yes answers and also
    // under the refused connect on older kernels, where the folder's rule exists but lacks that
    // right.
    const std::string dataRule = "\t" + data + "\tread, write, make, remove, connect\tcom.zarvo.security.veyla";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // With no right named, the question is about reading, as the bare notes.txt case shows. The
    // files asked about need not exist: a.zip is not created, and new.txt is answered for its
    // folder, since making a file is a right on the folder that will hold it. The connect case
    // inside Data is chosen by ABI, because below 9 the program can get no UNIX socket at all.
    const std::vector<Case> cases = {
        {{"Scrivlo", data + "/Documents/draft.txt", "--read", "--write"},
         lines({"yes: read, write " + data + "/Documents/draft.txt (granted: read, write, make, remove, connect)", dataRule}), 0},
        {{"Scrivlo", data + "/Documents/new.txt", "--make"},
         lines({"yes: make in the folder " + data + "/Documents (granted: read, write, make, remove, connect)", dataRule}), 0},
        {{"Scrivlo", h + "/notes.txt"},
         lines({"no: read " + h + "/notes.txt (granted: nothing)",
                "\tcom.zarvo.security.temporary-exception.files.home-relative-path.read-only with \"/notes.txt\" would allow it; " + kResign}),
         1},
        {{"Scrivlo", h + "/Downloads/a.zip", "--write"},
         lines({"no: write " + h + "/Downloads/a.zip (granted: nothing)", "\tcom.zarvo.security.files.downloads.read-write would allow it; " + kResign}),
         1},
        {{"Scrivlo", h + "/notes.txt", "--execute"},
         lines({"no: execute " + h + "/notes.txt (granted: nothing)",
                "\tno entitlement can: no entitlement lets an application execute anything outside its bundle and the system folders"}),
         1},
        {{"Scrivlo", "/dev/sda", "--read"},
         lines({"no: read /dev/sda (granted: nothing)",
                "\tno entitlement can: it is a device: an application gets no device but /dev/null, /dev/zero, /dev/full, /dev/random and "
                "/dev/urandom"}),
         1},
        enforcedABI() >= 9
            ? Case{{"Scrivlo", data + "/agent.sock", "--connect"},
                   lines({"yes: connect " + data + "/agent.sock (granted: read, write, make, remove, connect)", dataRule}), 0}
            : Case{{"Scrivlo", data + "/agent.sock", "--connect"},
                   lines({"no: connect " + data + "/agent.sock (granted: read, write, make, remove)", dataRule,
                          "\tno entitlement can: this kernel's Landlock ABI " + std::to_string(enforcedABI()) +
                              " is below 9: socket(2) makes the application no UNIX socket, so it reaches none by its path"}),
                   1},
        {{"Scrivlo", h + "/agent.sock", "--connect"},
         lines({"no: connect " + h + "/agent.sock (granted: nothing)",
                "\tno entitlement can: no entitlement lets an application connect to a UNIX socket outside its container's Data"}),
         1},
        // A relative path is taken from the current folder; "~" is the shell's to expand.
        {{"Scrivlo", data + "/../Data/./Documents/draft.txt"},
         lines({"yes: read " + data + "/Documents/draft.txt (granted: read, write, make, remove, connect)", dataRule}), 0},
    };
    // The output is checked before the status, with EXPECT rather than ASSERT, so one wrong answer
    // does not hide the rest of the table. The path labels the failure; args[1] is there in each
    // case above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        auto r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, c.status);
    }
    // A link leads the question where the kernel would look: to what it points at.
    fs::create_symlink(h + "/notes.txt", data + "/notes-link");
    auto linked = run({"Scrivlo", data + "/notes-link"});
    // The link lies in Data, where reading is granted, so "granted: nothing" can only come from
    // judging its target. The answer still names the path as it was asked, while the suggested key
    // names /notes.txt.
    EXPECT_TRUE(linked.out.starts_with("no: read " + data + "/notes-link (granted: nothing)\n")) << linked.out;
    EXPECT_NE(linked.out.find("with \"/notes.txt\" would allow it"), std::string::npos) << linked.out;
    EXPECT_EQ(linked.status, 1);
}

// Shows that ordinary file permissions are weighed besides the sandbox rules: where they refuse,
// no entitlement is suggested, since adding one would not open the file.
TEST_F(AccessToolTest, AnotherUsersPrivateFileIsOpenedByNoKey) {
    if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "needs root and the account nobody";
    testsupport::TempDir other;
    testsupport::writeFile(other / "private", "root's\n");
    chmod((other / "private").c_str(), 0600);
    // The folder is opened to others so that the file's own mode, 0600, is what stops nobody. With
    // the folder closed, the refusal would have another cause than the one the expected text
    // gives.
    chmod(other.path().c_str(), 0755);
    ASSERT_TRUE(home.handToNobody());
    auto r = run({"Scrivlo", other / "private"});
    // The question was put through run() and not asNobody(), yet the answer speaks for nobody, to
    // whom the home was handed. The text holds the number 65534, so it fits systems where that
    // account has this number.
    EXPECT_EQ(r.out, lines({"no: read " + other / "private" + " (granted: nothing)",
                            "\tno entitlement can: the file permissions of " + other / "private" +
                                " keep it from the user nobody (65534), and the sandbox only narrows them"}));
    EXPECT_EQ(r.status, 1);
}

// A program root starts sees root's files in the system folders as no one's: the answer for root
// is what the program really gets, the bits for others.
TEST_F(AccessToolTest, RootIsAnsweredAsItsConfinedProgramsSeeTheSystemFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "asks as root";
    struct stat shadow {};
    // The refusal expected below depends on these facts. With mode 0640 the bit for others is
    // clear and the test goes on; with 0644 others could read the file and the answer would
    // rightly be yes, so the test is skipped.
    if (stat("/etc/shadow", &shadow) != 0 || shadow.st_uid != 0 || (shadow.st_mode & S_IROTH))
        GTEST_SKIP() << "no /etc/shadow of root's that others may not read";
    auto denied = run({"Scrivlo", "/etc/shadow"});
    // "granted: read" beside "no" is intended: the sandbox rule for the folder allows reading, and
    // the file's mode refuses it. The two are reported separately.
    EXPECT_TRUE(denied.out.starts_with("no: read /etc/shadow (granted: read)\n")) << denied.out;
    EXPECT_NE(denied.out.find("\tno entitlement can: the file permissions of /etc/shadow keep it from the user root (0)"), std::string::npos)
        << denied.out;
    EXPECT_EQ(denied.status, 1);
    // The counterpart to the file above: also in /etc, but readable by others, so a yes here shows
    // that the mode made the difference and not the folder.
    auto allowed = run({"Scrivlo", "/etc/passwd"});
    EXPECT_TRUE(allowed.out.starts_with("yes: read /etc/passwd")) << allowed.out;
    EXPECT_EQ(allowed.status, 0);
}

// Keeps a confined shell waiting while the tool is asked about its pid. The shell is signed with
// the server entitlement but without the client one, a pairing that gives a UDP bind rule with no
// UDP socket to use it.
TEST_F(AccessToolTest, ALaunchedProgramIsAskedAboutByItsPid) {
    if (auto abi = sandbox::kernelLandlockABI(); !abi) GTEST_SKIP() << "the kernel has no Landlock";
    toolhome::BundleOptions options;
    // Signing is put off because the bundle gets its own entitlements from e.plist in a separate
    // step below.
    options.sign = false;
    options.executable = "/bin/bash";
    options.launcher = true;
    std::string shell = home.makeBundle("Shell", "com.zarvo.Shell", options);
    testsupport::writeFile(home.path("e.plist"), "<plist version=\"1.0\"><dict><key>com.zarvo.security.veyla</key><true/>"
                                                 "<key>com.zarvo.security.network.server</key><true/></dict></plist>");
    ASSERT_EQ(signingtest::vindle({"--sign", shell, "--entitlements", home.path("e.plist")}).status, 0);

    // The shell blocks in read, which keeps the process alive for the questions. The "|| true"
    // turns a read that meets the end of input into success, so that the status 0 expected from
    // finish() does not depend on a line being sent.
    testsupport::PipedProcess program(VEYLA_RUN_PATH, {"Shell", "-c", "echo ready; read line || true"},
                                      {"HOME=" + home.home(), "PATH=/usr/bin:/bin"});
    // Waiting for this line is what makes the pid usable: it is printed by the confined program
    // itself, so its sandbox is in place by then. Asking sooner could find a process that is still
    // being set up.
    ASSERT_EQ(program.firstLine(), "ready\n");
    const std::string pid = program.pidText();
    const std::string container = home.containers() + "/com.zarvo.Shell";
    auto rules = run({"--pid", pid});
    EXPECT_EQ(rules.status, 0) << rules.err;
    // The header is the one printed for an application, with the pid added at its end.
    EXPECT_TRUE(rules.out.starts_with("com.zarvo.Shell (" + shell + "), container " + container + ", pid " + pid + "\n")) << rules.out;
    // Binding UDP is the server's too, but without network.client it has no UDP socket to bind.
    EXPECT_NE(rules.out.find("\ttcp bind\tevery port\tcom.zarvo.security.network.server\n\tudp bind\tevery port\t"
                             "com.zarvo.security.network.server\t(no UDP socket without com.zarvo.security.network.client)\n"),
              std::string::npos)
        << rules.out;
    EXPECT_NE(rules.out.find("\n\tudp: no UDP socket from socket(2) on any ABI (com.zarvo.security.network.client grants them)\n"),
              std::string::npos)
        << rules.out;
    auto question = run({"--pid", pid, container + "/Data/x", "--write"});
    EXPECT_TRUE(question.out.starts_with("yes: write " + container + "/Data/x")) << question.out;
    EXPECT_EQ(question.status, 0);
    EXPECT_EQ(program.finish(), 0);

    // A process the runtime did not set up has no sandbox to ask about.
    auto self = run({"--pid", std::to_string(getpid())});
    // The test's own process serves as one that exists but was not started by veyla-run. Standard
    // output must stay empty, so a caller cannot take the refusal for a set of rules.
    EXPECT_EQ(self.out, "");
    EXPECT_EQ(self.err, "veyla-access: process " + std::to_string(getpid()) + " is not running with Veyla\n");
    EXPECT_EQ(self.status, 71);
}

// Feeds captured kernel records to the tool and adds a matching line to the entry log. It then
// takes that log away, to show that the application's name in the answers depended on it.
TEST_F(AccessToolTest, RecordsOfAnEndedProgramAreTiedToItsApplicationByTheEntryLog) {
    if (auto abi = sandbox::kernelLandlockABI(); !abi) GTEST_SKIP() << "the kernel has no Landlock";
    // The application the captured records came from, entered once here so that its container
    // names its bundle; the records' home is this one.
    toolhome::BundleOptions options;
    options.sign = false;
    options.executable = "/bin/cat";
    options.launcher = true;
    std::string reader = home.makeBundle("Reader", "com.example.Reader", options);
    testsupport::writeFile(home.path("e.plist"), "<plist version=\"1.0\"><dict><key>com.zarvo.security.veyla</key><true/></dict></plist>");
    ASSERT_EQ(signingtest::vindle({"--sign", reader, "--entitlements", home.path("e.plist")}).status, 0);
    testsupport::ProcessOptions entry;
    entry.env["HOME"] = home.home();
    entry.env["VEYLA_EXIT_AFTER_INIT"] = "";
    ASSERT_EQ(testsupport::runProcess(VEYLA_RUN_PATH, {"Reader"}, entry).status, 0);

    std::string records = testsupport::readFile(ACCESS_RECORDS_PATH);
    // The records name the home they were captured in; 13 is the length of "/tmp/acc/home". Each
    // search starts again at the beginning, so the new home must not contain that text or the loop
    // would not end. A path written in hex is not matched, which is why one answer below still
    // shows /tmp/acc/home.
    for (std::size_t at; (at = records.find("/tmp/acc/home")) != std::string::npos;) records.replace(at, 13, home.home());
    testsupport::writeFile(home.path("records.log"), records);
    const std::string container = home.containers() + "/com.example.Reader";
    // Reading the file gives the identifier with its newline. The entry below cuts off that last
    // character, as it would otherwise split the entry into two lines.
    const std::string boot = testsupport::readFile("/proc/sys/kernel/random/boot_id");
    const std::string log = home.path("Library/Veyla/Entries.log");
    // The line is added after what the log already holds. Its pid, 30633, is the one the expected
    // answers name as the owner of the sandbox, and its bundle identifier and container are those
    // they print.
    testsupport::writeFile(log, testsupport::readFile(log) + "1\t30633\t70937\t" + boot.substr(0, boot.size() - 1) + "\t1798883980\t"
                                    "com.example.Reader\t" + container + "\n");

    std::time_t when = 1798883980;
    std::tm local{};
    // The tool prints local time, so the expected stamp is worked out in the zone of the machine
    // running the test; a fixed text would match in one zone and fail in others.
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string h = home.home();
    auto shown = run({"--denials", "Reader", "--log", home.path("records.log")});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Both denials must appear next to each other and in this order. In the first, process 30634
    // was refused inside the sandbox of 30633: a child is reported with its own pid and name but
    // tied to the application through the sandbox's creator.
    EXPECT_NE(shown.out.find(lines({
                  std::string(stamp) + " com.example.Reader: denied read " + h + "/private-note.txt (fs.read_file)",
                  "\tprocess 30634 (cat) in the sandbox of pid 30633, container " + container,
                  "\tcom.zarvo.security.temporary-exception.files.home-relative-path.read-only with \"/private-note.txt\" would allow it; " +
                      kResign,
                  std::string(stamp) + " com.example.Reader: denied connect 127.0.0.1 port 9 (net.connect_tcp)",
                  "\tprocess 30633 (Reader) in the sandbox of pid 30633, container " + container,
                  "\tcom.zarvo.security.network.client would allow it; " + kResign,
              })),
              std::string::npos)
        << shown.out;
    // A path the kernel wrote in hex (it holds a blank) is shown as the path.
    EXPECT_NE(shown.out.find(" com.example.Reader: denied read /tmp/acc/home/a b/f (fs.read_file)\n"), std::string::npos) << shown.out;
    // Removing a file is a right on its folder, and here the folder is the home itself. The answer
    // must therefore say that no entitlement would help instead of suggesting one.
    EXPECT_NE(shown.out.find(" com.example.Reader: denied remove in the folder " + h + " (fs.remove_file)\n\tprocess 30637 (rm) in the "
                             "sandbox of pid 30633, container " + container + "\n\tno entitlement would allow it: it is the home itself"),
              std::string::npos);
    EXPECT_TRUE(shown.out.ends_with("note: calls that the seccomp filter refuses (the system calls it denies, sockets of other kinds, "
                                    "terminal input) leave no Landlock record and are not shown\n"));

    // One second later than the stamp 1798883980 expected above, so those denials fall just before
    // the limit and must disappear.
    auto later = run({"--denials", "Reader", "--since", "@1798883981", "--log", home.path("records.log")});
    EXPECT_EQ(later.out.find("denied"), std::string::npos) << later.out;
    auto other = run({"--denials", "Scrivlo", "--log", home.path("records.log")});
    EXPECT_EQ(other.out.find("denied"), std::string::npos) << "another application's denials are not shown: " << other.out;

    // Without its entry the domain is tied to no application, and says why.
    std::filesystem::remove(log);
    // The records are the same as before; only the entry log is gone. The denial is still listed,
    // now under its domain number and with the creating program's path in place of an application.
    auto unknown = run({"--denials", "--log", home.path("records.log")});
    EXPECT_NE(unknown.out.find(std::string(stamp) + " domain 151634a0d (no Veyla application): denied read " + h +
                               "/private-note.txt (fs.read_file)\n\tprocess 30634 (cat) in the sandbox of pid 30633\n\tcreated by pid "
                               "30633 (/work/wt-access/build/Host/Tools/veyla-run/veyla-run), which no process record or entry log names\n"),
              std::string::npos)
        << unknown.out;
    // A log named on the command line that cannot be read is a failure with its own status, not an
    // empty list of denials.
    auto missing = run({"--denials", "--log", home.path("absent.log")});
    EXPECT_NE(missing.err.find("absent.log"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.status, 71);
}

// Checks two kinds of refusal without root. Following live records fails outright with 77, while
// asking for past denials succeeds and explains in notes what could not be learned.
TEST_F(AccessToolTest, WithoutRootTheKernelsRecordsAndAuditStatusAreClosed) {
    if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "needs root and the account nobody";
    ASSERT_TRUE(home.handToNobody());
    // The second command also asks to turn audit on. It must give the same message, so the missing
    // right to read the records is what gets reported in both cases.
    for (const auto& words : {std::vector<std::string>{"--denials", "--follow"}, {"--denials", "Scrivlo", "--follow", "--enable-audit"}}) {
        auto follow = home.asNobody(VEYLA_ACCESS_PATH, words);
        EXPECT_EQ(follow.out, "");
        EXPECT_EQ(follow.err, "veyla-access: cannot read the kernel's audit records: Operation not permitted: reading the kernel's audit "
                              "records needs root (CAP_AUDIT_READ)\n");
        EXPECT_EQ(follow.status, 77);
    }
    // The expected text below says that no such log is kept, which would be wrong on a machine
    // that has one, so the test ends here in that case.
    if (std::filesystem::exists("/var/log/audit/audit.log")) return;  // a daemon's log, closed to nobody: 77 as well
    auto past = home.asNobody(VEYLA_ACCESS_PATH, {"--denials"});
    // The notes go to standard output and are compared whole, so they must be the entire answer:
    // no denial and no further note may be listed.
    EXPECT_EQ(past.out, lines({"note: no audit daemon keeps a log here (/var/log/audit/audit.log): denials before now were not kept",
                               "note: cannot ask the kernel whether audit is on: that needs root (CAP_AUDIT_CONTROL)",
                               "note: calls that the seccomp filter refuses (the system calls it denies, sockets of other kinds, terminal "
                               "input) leave no Landlock record and are not shown"}));
    EXPECT_EQ(past.status, 0) << past.err;
}

// Separates two kinds of failure by status: 64 when the command line itself is wrong, and 71 when
// it is well formed but the application cannot be found or gets no sandbox.
TEST_F(AccessToolTest, UsageErrorsAndFailuresHaveTheirStatus) {
    toolhome::BundleOptions plain;
    // An empty dictionary leaves the bundle without the entitlement that asks for the sandbox. The
    // last case of the table needs that; an earlier one uses the name merely as a second
    // application.
    plain.entitlements = "<plist version=\"1.0\"><dict/></plist>";
    home.makeBundle("Plain", "com.zarvo.Plain", plain);
    // Just the first line of the usage text, which is enough because the checks compare
    // beginnings. The same line must open the output of --help.
    const std::string usage = "usage: veyla-access APP\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // its beginning
        int status;
    };
    // The entry "12x" shows that the whole word must be a number, not just its first digits. Where
    // the expected text has no newline at its end, more may follow on that line.
    const std::vector<Case> cases = {
        {{}, "veyla-access: no application given\n" + usage, 64},
        {{"--verbose"}, "veyla-access: unknown option --verbose\n" + usage, 64},
        {{"--pid", "12x"}, "veyla-access: the process identifier must be a positive number\n" + usage, 64},
        {{"--bundle"}, "veyla-access: no bundle identifier given\n" + usage, 64},
        {{"Scrivlo", "/tmp", "--list"}, "veyla-access: unknown option --list\n" + usage, 64},
        {{"Scrivlo", "/tmp", "/usr"}, "veyla-access: more than one path given\n" + usage, 64},
        {{"--denials", "--enable-audit"}, "veyla-access: --enable-audit turns audit on while --follow runs: give both\n" + usage, 64},
        {{"--denials", "--since", "yesterday-ish"}, "veyla-access: cannot read the time yesterday-ish", 64},
        {{"--denials", "Scrivlo", "Plain"}, "veyla-access: more than one application given\n" + usage, 64},
        {{"Missing"}, "veyla-access: no application named Missing in ~/Applications or /Applications\n", 71},
        {{"--bundle", "com.zarvo.Missing"}, "veyla-access: no application with bundle identifier com.zarvo.Missing", 71},
        {{"Plain"}, "veyla-access: code identity \"com.zarvo.Plain\" at " + home.applications() +
                        "/Plain.app is not signed with the \"com.zarvo.security.veyla\" entitlement: it gets no sandbox\n", 71},
    };
    for (const auto& c : cases) {
        // The first case has no arguments at all, so front() may be called only after the check
        // for an empty list; the second word is guarded by the size in the same way.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        auto r = run(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.status, c.status);
    }
    // A bundle changed after signing is not what the runtime would run.
    testsupport::writeFile(scrivlo + "/Contents/Resources/extra.txt", "added\n");
    // The added file is not covered by the seal made at signing, so the tool must refuse the
    // bundle rather than print rules from its entitlements. Breaking it here harms no other test,
    // as the copy belongs to this one.
    auto broken = run({"Scrivlo"});
    EXPECT_NE(broken.err.find("the signature does not hold: the seal is broken"), std::string::npos) << broken.err;
    EXPECT_EQ(broken.status, 71);
    auto help = run({"--help"});
    EXPECT_TRUE(help.out.starts_with(usage));
    EXPECT_EQ(help.status, 0);
}

}  // namespace
