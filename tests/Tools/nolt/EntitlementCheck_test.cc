// "entitlement check" through the real binary, with entitlement sets in property-list files: the
// text and property-list reports, the exit statuses, the reading of the words, and files that
// cannot be read. The property-list report is read back by a standard reader (python3's plistlib).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PropertyList/PropertyList.h"
#include "support/TestRecords.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::runProcess;
using testsupport::TempDir;
using testsupport::writeFile;
using entitlementtest::plistDocument;

// Callers pass the result straight on as the program to start, so an empty path has to be caught
// beforehand, which the fixture's SetUp does.
std::string nolt() { return testsupport::builtBinary("NOLT"); }

// An entitlement set with one finding of every rule, keys outside the prefix and a clean key.
const char* const kMixedSet = R"(<dict>
  <key>com.example.not-checked</key><integer>5</integer>
  <key>com.zarvo.security.veyla</key><true/>
  <key>com.zarvo.security.network.client</key><integer>2</integer>
  <key>com.zarvo.security.network.server</key><true/>
  <key>com.zarvo.security.network.server:before:10.7</key><true/>
  <key>com.zarvo.security.device.camera</key><array><true/></array>
  <key>com.zarvo.security.device.usb</key><real>0.5</real>
  <key>com.zarvo.security.files.user-selected.read-only</key><true/>
  <key>com.zarvo.security.files.user-selected.read-write</key><true/>
  <key>com.zarvo.security.application-groups</key><array><string>group.a</string><integer>7</integer></array>
  <key>com.zarvo.security.scripting-targets</key><dict><key>com.zarvo.Scrivlo</key><string>open</string></dict>
  <key>com.zarvo.security.temporary-exception.files.absolute-path.read-only</key><string>/tmp/a</string>
  <key>com.zarvo.security.temporary-exception.files.absolute-path.read-write</key><array><string>/tmp/a</string><string>/tmp/b</string></array>
  <key>com.zarvo.security.temporary-exception.mach-lookup.global-name</key><data>3q2+7w==</data>
  <key>com.zarvo.security.bogus&lt;&amp;&gt;</key><date>2020-01-02T03:04:05Z</date>
</dict>)";

// The text report of kMixedSet: ascending key order, one line per record.
const char* const kMixedReport =
    "Error: com.zarvo.security.application-groups needs to be set to a string, or an array of strings (element 7 isn't a string)\n"
    "Error: Unsupported entitlement: com.zarvo.security.bogus<&>\n"
    "Error: com.zarvo.security.device.camera needs to be a boolean (YES or NO), not: (\n"
    "    YES\n"
    ")\n"
    "Error: com.zarvo.security.device.usb needs to be a boolean (YES or NO), not: 0.5\n"
    "Warning: No need to set com.zarvo.security.files.user-selected.read-only to YES when "
    "com.zarvo.security.files.user-selected.read-write is set to YES\n"
    "Error: com.zarvo.security.network.client needs to be a boolean (YES or NO), not: 2\n"
    "Warning: 'com.zarvo.security.network.server:before:10.7' and 'com.zarvo.security.network.server' are both set to the "
    "same value, you only need to set com.zarvo.security.network.server\n"
    "Error: com.zarvo.security.scripting-targets needs to be set to a dictionary of arrays of strings (element open isn't an array)\n"
    "Warning: com.zarvo.security.temporary-exception.files.absolute-path.read-only contains paths that are also specified in "
    "com.zarvo.security.temporary-exception.files.absolute-path.read-write, they should be removed from "
    "com.zarvo.security.temporary-exception.files.absolute-path.read-only.   The paths that should be removed are: /tmp/a\n"
    "Error: com.zarvo.security.temporary-exception.mach-lookup.global-name needs to be set to a string, or an array of strings\n";

// Reads a property-list report on standard input with plistlib and prints it back in the text
// report's form, then one line per record: its keys, secondaryEntitlement and elements (repr).
const char* const kReadBackScript = R"(
import plistlib, sys
root = plistlib.loads(sys.stdin.buffer.read())
assert isinstance(root, dict) and list(root) == ["Diagnostics"], root
records = root["Diagnostics"]
assert isinstance(records, list)
for r in records:
    assert isinstance(r["summary"], str) and isinstance(r["primaryEntitlement"], str)
    assert r.get("warning", True) is True
    sys.stdout.write(("Warning" if "warning" in r else "Error") + ": " + r["summary"] + "\n")
sys.stdout.write("--\n")
for r in records:
    sys.stdout.write(" ".join(sorted(r)) + " | " + r["primaryEntitlement"] + " | " + r.get("secondaryEntitlement", "-") + " | " + repr(r.get("elements", "-")) + "\n")
)";

// The document goes in on standard input because the script itself is given with -c. A document
// that plistlib refuses, or a record that breaks one of the script's assertions, ends python3 with
// a nonzero status and its traceback in err, so a caller that compares only out sees a mismatch.
ProcessResult readBack(const std::string& document) {
    return runProcess("python3", {"-c", kReadBackScript}, {.argv0 = "python3", .stdinText = document});
}

// gtest builds a new fixture object for each test, so each has a folder of its own and names such
// as "mixed.plist" or "one.plist" can be used again in another test.
class EntitlementCheck : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test tries to start a
    // program with an empty path.
    void SetUp() override { ASSERT_FALSE(nolt().empty()) << "nolt is not built"; }

    // The result is the name joined to the test's folder, which is what the command line needs as
    // long as the child's working directory is not set. A file called "--plist" therefore only
    // looks like an option to a run that has the folder as its working directory and gives the
    // bare name.
    std::string setFile(const std::string& name, const std::string& contents) {
        std::string path = dir / name;
        writeFile(path, contents);
        return path;
    }

    // The words go after "entitlement check" in the order given, which matters because "--plist"
    // counts only before "--plist-in". Tests that need a shell, another working directory or
    // another account call runProcess themselves.
    ProcessResult check(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"entitlement", "check"};
        args.insert(args.end(), words.begin(), words.end());
        return runProcess(nolt(), args);
    }

    // The tests put the sets they lint here, and some also use the folder itself as input: as a
    // path that is a directory, or as the child's working directory.
    TempDir dir;
};

// The set mixes errors and warnings, and one error is enough for status 65. Findings go to
// standard output, so standard error has to stay empty even though the run fails.
TEST_F(EntitlementCheck, TextReportListsEveryFindingAndFailsOnErrors) {
    auto file = setFile("mixed.plist", plistDocument(kMixedSet));
    auto r = check({"--plist-in", file});
    EXPECT_EQ(r.out, kMixedReport);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 65);
}

// The two reports are compared by turning the property list back into text, so a record missing
// from one form, or worded differently there, shows up as a difference.
TEST_F(EntitlementCheck, PropertyListReportHoldsTheSameRecordsAsTheTextReport) {
    auto file = setFile("mixed.plist", plistDocument(kMixedSet));
    auto r = check({"--plist", "--plist-in", file});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 65) << "the document is complete, and errors still fail the run";

    // The status is asserted first because out means nothing when the script has stopped half way;
    // the document is added to the message to show what was refused.
    auto standard = readBack(r.out);
    ASSERT_EQ(standard.status, 0) << standard.err << "\n" << r.out;
    // Each line holds a record's sorted keys, its primary key, its secondary key or a bare -, and
    // the repr of its elements. A record without elements shows '-' in quotes, since the default
    // passes through repr too. The repr also tells kinds apart: the integer 7 prints as [7], where
    // a string would print as ['7']. The path rule stores its list as one element, hence the
    // double brackets in [['/tmp/a']].
    const std::string fields =
        "elements primaryEntitlement summary | com.zarvo.security.application-groups | - | [7]\n"  // the element keeps its kind
        "primaryEntitlement summary | com.zarvo.security.bogus<&> | - | '-'\n"
        "primaryEntitlement summary | com.zarvo.security.device.camera | - | '-'\n"
        "primaryEntitlement summary | com.zarvo.security.device.usb | - | '-'\n"
        "primaryEntitlement secondaryEntitlement summary warning | com.zarvo.security.files.user-selected.read-write | "
        "com.zarvo.security.files.user-selected.read-only | '-'\n"
        "primaryEntitlement summary | com.zarvo.security.network.client | - | '-'\n"
        "primaryEntitlement secondaryEntitlement summary warning | com.zarvo.security.network.server:before:10.7 | "
        "com.zarvo.security.network.server | '-'\n"
        "elements primaryEntitlement summary | com.zarvo.security.scripting-targets | - | ['open']\n"
        "elements primaryEntitlement secondaryEntitlement summary warning | "
        "com.zarvo.security.temporary-exception.files.absolute-path.read-write | "
        "com.zarvo.security.temporary-exception.files.absolute-path.read-only | [['/tmp/a']]\n"
        "primaryEntitlement summary | com.zarvo.security.temporary-exception.mach-lookup.global-name | - | '-'\n";
    // The part before "--" has to equal the text report byte for byte. The script picks "Warning"
    // or "Error" by whether the record has a warning key at all, so this also checks that errors
    // carry none.
    EXPECT_EQ(standard.out, std::string(kMixedReport) + "--\n" + fields);

    // Our own reader gets the records exactly as the checker makes them.
    auto parsed = veyla::plist::readPropertyList(r.out);
    // These steps are assertions because each later one dereferences or indexes what the earlier
    // one established.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().localizedDescription;
    const auto* records = veyla::lookup(parsed->dictionary(), {"Diagnostics"});
    ASSERT_NE(records, nullptr);
    // Ten records against twelve lines of text: the value in the camera error is an array, which
    // is printed over three lines.
    ASSERT_EQ(records->array().size(), 10u);
    // Records come in ascending key order, so application-groups is first. Comparing whole values
    // also checks that the offending element is stored as the integer 7 and not as its text.
    EXPECT_EQ(records->array()[0],
              veyla::Value(entitlementtest::elementError("com.zarvo.security.application-groups",
                                                         "com.zarvo.security.application-groups needs to be set to a string, or an array of "
                                                         "strings (element 7 isn't a string)",
                                                         veyla::Value(7))));
}

// The program gets a standard output that already has contents and a position past the start.
// Truncating the file, or writing from offset zero, would lose "first" or the earlier report.
TEST_F(EntitlementCheck, PropertyListReportKeepsWhatTheOutputFileAlreadyHolds) {
    // Output already written to a redirected file (by the shell, or appended to) stays in front.
    auto file = setFile("one.plist", plistDocument("<dict><key>com.zarvo.security.print</key><integer>3</integer></dict>"));
    std::string out = dir / "report.txt";
    // In the script $0 is the program, $1 the set and $2 the output file. The braces make echo and
    // nolt share one open file and its offset, while the second run opens the file for appending.
    // The shell's status is that of its last command, so 65 comes from the second run.
    auto r = runProcess("/bin/sh", {"-c", "{ echo first; \"$0\" entitlement check --plist --plist-in \"$1\"; } > \"$2\"; "
                                          "echo second >> \"$2\"; \"$0\" entitlement check --plist --plist-in \"$1\" >> \"$2\"",
                                    nolt(), file, out});
    EXPECT_EQ(r.status, 65) << r.err;
    // The expected report comes from a run whose output is captured directly. It must not be
    // empty, or the comparison below would also hold for a program that wrote nothing to the file.
    std::string report = check({"--plist", "--plist-in", file}).out;
    ASSERT_NE(report, "");
    EXPECT_EQ(testsupport::readFile(out), "first\n" + report + "second\n" + report);
}

// Status 0 depends on there being no error, not on there being no finding. The first set shows the
// same warning next to an error, where the status is still 65.
TEST_F(EntitlementCheck, WarningsAloneSucceed) {
    auto file = setFile("warn.plist", plistDocument(R"(<dict>
  <key>com.zarvo.security.assets.music.read-only</key><string>yes</string>
  <key>com.zarvo.security.assets.music.read-write</key><integer>2</integer>
</dict>)"));
    // The read-only key's string is an error of its own; drop it to see the warning alone.
    auto both = check({"--plist-in", file});
    // The string "yes" is reported as not being a boolean, yet it still counts as YES for the pair
    // rule, so one key takes part in two findings. The integer 2 under the read-write key counts
    // as YES as well and draws no error.
    EXPECT_EQ(both.out,
              "Error: com.zarvo.security.assets.music.read-only needs to be a boolean (YES or NO), not: yes\n"
              "Warning: No need to set com.zarvo.security.assets.music.read-only to YES when com.zarvo.security.assets.music.read-write is set to YES\n");
    EXPECT_EQ(both.status, 65);

    // With a real boolean under the read-only key the error goes away and the warning stays, word
    // for word.
    auto warnOnly = setFile("warn-only.plist", plistDocument(R"(<dict>
  <key>com.zarvo.security.assets.music.read-only</key><true/>
  <key>com.zarvo.security.assets.music.read-write</key><integer>2</integer>
</dict>)"));
    auto text = check({"--plist-in", warnOnly});
    EXPECT_EQ(text.out,
              "Warning: No need to set com.zarvo.security.assets.music.read-only to YES when com.zarvo.security.assets.music.read-write is set to YES\n");
    EXPECT_EQ(text.status, 0);
    auto plist = check({"--plist", "--plist-in", warnOnly});
    EXPECT_EQ(plist.status, 0);
    // The text output is reused as the first half of what is expected, so the two forms are again
    // held to the same wording.
    EXPECT_EQ(readBack(plist.out).out, text.out + "--\n" +
                                           "primaryEntitlement secondaryEntitlement summary warning | com.zarvo.security.assets.music.read-write | "
                                           "com.zarvo.security.assets.music.read-only | '-'\n");
}

// The last two keys lie outside the checked prefix: it is matched with case, so
// "COM.zarvo.security.bogus" is not reported as unsupported. A plain string is enough for
// application-groups; it need not be an array.
TEST_F(EntitlementCheck, ASetWithoutFindingsPrintsNothingOrAnEmptyList) {
    auto file = setFile("clean.plist", plistDocument(R"(<dict>
  <key>com.zarvo.security.network.client</key><true/>
  <key>com.zarvo.security.application-groups</key><string>group.a</string>
  <key>COM.zarvo.security.bogus</key><integer>2</integer>
  <key>other</key><string>x</string>
</dict>)"));
    auto text = check({"--plist-in", file});
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.status, 0);
    auto plist = check({"--plist", "--plist-in", file});
    EXPECT_EQ(plist.status, 0);
    // An empty set of findings still gives a full document with an empty Diagnostics list. Had
    // nothing been printed, plistlib would have failed and out would lack even the separator.
    EXPECT_EQ(readBack(plist.out).out, "--\n");
}

// Reading of the words stops at the file name. A "--plist" after it is one more ignored word, so
// the report stays in text form.
TEST_F(EntitlementCheck, WordsAfterTheFileAreIgnoredAndALatePlistIsNoOption) {
    auto file = setFile("one.plist", plistDocument("<dict><key>com.zarvo.security.print</key><string>YES</string></dict>"));
    // The value is the string YES, not a boolean, so it is an error although it prints just like
    // the value the message asks for.
    const std::string line = "Error: com.zarvo.security.print needs to be a boolean (YES or NO), not: YES\n";
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--plist-in", file}, {"--plist-in", file, "--plist"}, {"--plist-in", file, "surplus", "words"}}) {
        auto r = check(words);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.status, 65);
    }
    // The file's name is taken as it is, even when it looks like an option.
    auto odd = setFile("--plist", plistDocument("<dict><key>com.zarvo.security.print</key><integer>3</integer></dict>"));
    // The folder is made the working directory so that the bare word "--plist" names the file just
    // written. Were the word read as an option, no file name would be left.
    auto r = runProcess(nolt(), {"entitlement", "check", "--plist-in", "--plist"}, {.workingDirectory = dir.path()});
    EXPECT_EQ(r.out, "Error: com.zarvo.security.print needs to be a boolean (YES or NO), not: 3\n");
    EXPECT_EQ(r.status, 65);
}

// A file that gives no entitlement set fails the lint with its reason on standard error and no
// report at all: 66 when it cannot be read, 65 when it holds no dictionary that can be read. Each
// file also holds an error the rules would find, were it read as a set.
TEST_F(EntitlementCheck, AFileThatGivesNoDictionaryFailsWithItsReasonAndNoReport) {
    const std::string finding = "<key>com.zarvo.security.print</key><integer>3</integer>";
    // The arrays are never closed. The case expects the message about depth and not one about a
    // broken document, so the reader has to give up at its limit of 512 levels before it gets to
    // the missing end tags.
    std::string deep = "<dict>" + finding + "<key>k</key>";
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    std::string garbage;
    // The bytes are the same on every run. As 7919 is odd, each block of 256 bytes holds every
    // byte value once, beginning 0, 239, 222. The largest product, 4095 * 7919, is about 32
    // million and fits an int.
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
    std::string huge = "<dict>" + finding;
    // No string is closed, so the text stays malformed over its whole length of about 13 million
    // bytes. This covers a refusal that comes only with a large input.
    for (int i = 0; i < 200000; ++i) huge += "<key>k" + std::to_string(i) + "</key><string>" + std::string(40, 'v');
    const std::string fifo = dir / "fifo.plist";
    // A plain blocking open of a fifo waits for a writer. If the program opened it that way, this
    // test would hang instead of failing with a message.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file;
        int status;
        std::string message;  // what follows "nolt: <file>" or "nolt: cannot read <file>"
    };
    // A message that ends in a newline fixes the line to its end. The others are only beginnings,
    // because further detail may follow.
    const std::vector<Case> cases = {
        {dir / "missing.plist", 66, ": No such file or directory"},
        {dir.path(), 66, ": Is a directory"},
        {setFile("empty.plist", ""), 65, " is not a property list: empty input"},
        {setFile("text.plist", "entitlements, but not a property list\n"), 65, " is not a property list: neither XML nor binary"},
        {setFile("truncated.plist", plistDocument("<dict>" + finding)), 65, " is not a property list: invalid XML property list: "},
        {setFile("huge-unfinished.plist", plistDocument(huge)), 65, " is not a property list: invalid XML property list: "},
        {setFile("garbage.bin", garbage), 65, " is not a property list: "},
        {setFile("bplist.bin", "bplist00\xd1\x01\x02"), 65, " is not a property list: invalid binary property list: "},
        {setFile("array-root.plist", plistDocument("<array><dict>" + finding + "</dict></array>")), 65,
         " holds a property list whose root is not a dictionary\n"},
        {setFile("string-root.plist", plistDocument("<string>com.zarvo.security.print</string>")), 65,
         " holds a property list whose root is not a dictionary\n"},
        {setFile("deep.plist", plistDocument(deep)), 65, " nests containers deeper than 512 levels, more than is read\n"},
        // Nobody writes to it: read as empty, never waited on.
        {fifo, 65, " is not a property list: empty input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string named = (c.status == 66 ? "nolt: cannot read " : "nolt: ") + c.file + c.message;
        // Both report forms are tried, because the property-list form must not leave the start of
        // a document behind when there is no set to report on.
        for (const auto& words : std::vector<std::vector<std::string>>{{"--plist-in", c.file}, {"--plist", "--plist-in", c.file}}) {
            auto r = check(words);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.out, "") << "no report is written";
            EXPECT_TRUE(r.err.starts_with(named)) << r.err;
            // The first newline has to be the last character. For empty output both sides would be
            // npos and agree, so it is the check above that rules out silence.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
}

TEST_F(EntitlementCheck, AnUnreadableFileFailsWith66) {
    auto file = setFile("locked.plist", plistDocument("<dict><key>com.zarvo.security.print</key><integer>3</integer></dict>"));
    // The other account must be able to search the folder, so that the refusal comes from the
    // file's own mode of 0.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    // Root reads any file: check as an unprivileged account then.
    std::string program = nolt();
    std::vector<std::string> args = {"entitlement", "check", "--plist-in", file};
    if (geteuid() == 0) {
        args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    auto r = runProcess(program, args);
    EXPECT_EQ(r.err, "nolt: cannot read " + file + ": Permission denied\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 66);
}

// No particular findings are expected here. The test asks that each value is handled without a
// crash or a message on standard error, and that the two forms of the report agree.
TEST_F(EntitlementCheck, DeepValuesAndEveryKindReachTheRules) {
    std::string deep = "<string>leaf</string>";
    // With the dictionary around them, 300 arrays stay under the limit of 512 levels, so this
    // value is read and reaches the rules.
    for (int i = 0; i < 300; ++i) deep = "<array>" + deep + "</array>";
    // The list has both ends of the integer range, from the smallest signed to the largest
    // unsigned 64-bit value, and reals that are awkward to compare or print. The last entry points
    // into deep, which must not change from here on.
    const char* values[] = {"<string>s</string>", "<integer>-9223372036854775808</integer>", "<integer>18446744073709551615</integer>",
                            "<real>nan</real>", "<real>-0.0</real>", "<true/>", "<false/>", "<date>1999-12-31T23:59:59Z</date>",
                            "<data></data>", "<array/>", "<dict/>", deep.c_str()};
    const auto known = {"com.zarvo.security.print", "com.zarvo.security.assets.movies.read-write",
                        "com.zarvo.security.temporary-exception.zarvo-events", "com.zarvo.security.scripting-targets",
                        "com.zarvo.security.temporary-exception.sysctl.read-write", "com.zarvo.security.inherit:before:10.7"};
    int n = 0;
    // One file per value, so that each key meets each kind.
    for (const auto* value : values) {
        std::string set = "<dict>";
        for (const auto* key : known) set += "<key>" + std::string(key) + "</key>" + value;
        // These keys are the partners of keys in the list above: read-only to read-write, and
        // inherit to inherit:before:10.7. Giving both sides the same value lets the rules that
        // compare two keys meet each kind too.
        set += "<key>com.zarvo.security.assets.movies.read-only</key>" + std::string(value);
        set += "<key>com.zarvo.security.temporary-exception.sysctl.read-only</key>" + std::string(value);
        set += "<key>com.zarvo.security.inherit</key>" + std::string(value);
        set += "</dict>";
        auto file = setFile("kind" + std::to_string(n++) + ".plist", plistDocument(set));
        SCOPED_TRACE(value);
        auto text = check({"--plist-in", file});
        // Whether a value is an error depends on its kind, so both regular results are accepted.
        // Any other status, such as that of a crash, fails.
        EXPECT_TRUE(text.status == 0 || text.status == 65) << text.status << text.err;
        EXPECT_EQ(text.err, "");
        auto plist = check({"--plist", "--plist-in", file});
        EXPECT_EQ(plist.status, text.status);
        auto standard = readBack(plist.out);
        ASSERT_EQ(standard.status, 0) << standard.err;
        // Only the part before the separator is compared, since it is the text report rebuilt from
        // the records.
        EXPECT_EQ(standard.out.substr(0, standard.out.find("--\n")), text.out);
    }
}

}  // namespace
