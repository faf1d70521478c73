// "entitlement check" of applications through the real binary: bundles signed by the real vindle in
// a temporary home, named by name, bundle identifier, path and process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestRecords.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ProcessResult;
using testsupport::runProcess;
using testsupport::TempDir;
using testsupport::writeFile;
using entitlementtest::plistDocument;

// SetUp takes an empty path from builtBinary to mean that the tool was not built.
std::string nolt() { return testsupport::builtBinary("NOLT"); }

// The veyla key is true so that the bundle gets past the sandbox check and the rules are run at
// all. Integer 2 then gives the error, and the two music keys together give the warning.
const char* const kFindings = R"(<dict>
  <key>com.zarvo.security.veyla</key><true/>
  <key>com.zarvo.security.network.client</key><integer>2</integer>
  <key>com.zarvo.security.assets.music.read-only</key><true/>
  <key>com.zarvo.security.assets.music.read-write</key><true/>
</dict>)";
// Findings come in ascending key order, not by severity, so the "assets" warning stands before the
// "network" error. One error among them is enough for exit status 65.
const char* const kFindingsReport =
    "Warning: No need to set com.zarvo.security.assets.music.read-only to YES when com.zarvo.security.assets.music.read-write is set to YES\n"
    "Error: com.zarvo.security.network.client needs to be a boolean (YES or NO), not: 2\n";

class EntitlementCheckOfApplication : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so a tool that was not built is
    // reported by its message and not by a row of failed runs.
    void SetUp() override {
        ASSERT_FALSE(nolt().empty()) << "nolt is not built";
        ASSERT_FALSE(testsupport::builtBinary("VINDLE").empty()) << "vindle is not built";
        std::filesystem::create_directories(home / "Applications");
    }

    // Makes and signs ~/Applications/NAME.app; entitlements is a property-list body, or empty for
    // a signature without entitlements, or null for no signature at all. The executable is a copy
    // of sleep, so that a running process of the bundle can be made.
    std::string makeApplication(const std::string& name, const std::string& identifier, const char* entitlements) {
        // The directory name is what a lookup by name has to match, while the identifier goes
        // separately into Info.plist and the signature.
        std::string bundle = home / ("Applications/" + name + ".app");
        std::filesystem::create_directories(bundle + "/Contents/Executables");
        writeFile(bundle + "/Contents/Info.plist",
                  plistDocument("<dict><key>BundleIdentifier</key><string>" + identifier + "</string><key>BundleName</key><string>" + name +
                                "</string><key>BundleExecutable</key><string>Tool</string><key>BundleVersion</key><string>1.0</string></dict>"));
        // The copy must be called Tool, as BundleExecutable says. copy_file throws when the target
        // exists, so a name can be used only once in one home.
        std::filesystem::copy_file("/bin/sleep", bundle + "/Contents/Executables/Tool");
        // A null pointer leaves before signing. An empty string goes on and is signed without
        // "--entitlements", which makes a different case of a bundle without entitlements.
        if (!entitlements) return bundle;
        std::vector<std::string> args = {"--sign", bundle, "--identifier", identifier};
        if (*entitlements) {
            // The entitlements file lies beside the Applications directory and not in the bundle,
            // so it does not become part of what is signed.
            writeFile(home / (name + "-entitlements.plist"), plistDocument(entitlements));
            args.insert(args.end(), {"--entitlements", home / (name + "-entitlements.plist")});
        }
        auto signing = runProcess(testsupport::builtBinary("VINDLE"), args);
        // This is EXPECT and not ASSERT because a fatal assertion can only be used in a function
        // that returns void.
        EXPECT_EQ(signing.status, 0) << signing.err;
        return bundle;
    }

    // HOME and the working directory both point at the temporary home. The first keeps the lookup
    // of applications away from the account's own home, the second lets a relative path such as
    // Applications/Scrivlo.app resolve.
    ProcessResult check(const std::vector<std::string>& words) {
        std::vector<std::string> args = {"entitlement", "check"};
        args.insert(args.end(), words.begin(), words.end());
        return runProcess(nolt(), args, {.env = {{"HOME", home.path()}}, .workingDirectory = home.path()});
    }

    TempDir home;
};

TEST_F(EntitlementCheckOfApplication, ChecksTheSignedEntitlementsOfTheNamedApplication) {
    std::string bundle = makeApplication("Scrivlo", "com.zarvo.Scrivlo", kFindings);
    // A display name, a bundle identifier, an absolute path and a relative path must all lead to
    // the same bundle and so to the same report.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"Scrivlo"}, {"--bundle", "com.zarvo.Scrivlo"}, {"-f", bundle}, {"--file", "Applications/Scrivlo.app"}}) {
        SCOPED_TRACE(words.back());
        auto r = check(words);
        EXPECT_EQ(r.out, kFindingsReport);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 65);
    }
    auto plist = check({"--plist", "Scrivlo"});
    EXPECT_EQ(plist.status, 65);
    EXPECT_NE(plist.out.find("<string>com.zarvo.security.network.client needs to be a boolean (YES or NO), not: 2</string>"), std::string::npos)
        << plist.out;
    // The closing tag has 8 characters and the newline is the ninth, so this shows that the
    // document was written to its end.
    EXPECT_EQ(plist.out.substr(plist.out.size() - 9), "</plist>\n");
}

TEST_F(EntitlementCheckOfApplication, ARunningProcessIsCheckedThroughItsBundle) {
    std::string bundle = makeApplication("Scrivlo", "com.zarvo.Scrivlo", kFindings);
    pid_t child = fork();
    if (child == 0) {
        std::string tool = bundle + "/Contents/Executables/Tool";
        // The argument makes the copied sleep stay for 60 seconds, far longer than the check
        // needs. If exec fails, _exit ends the child at once, so that it does not carry on as a
        // second test runner.
        execl(tool.c_str(), tool.c_str(), "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // The process shows its executable once exec has happened.
    std::string exe = "/proc/" + std::to_string(child) + "/exe";
    // Until exec the link still names the test program, and a check made then would look at the
    // wrong executable. The wait is at most 200 rounds of 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && std::filesystem::read_symlink(exe).string().find("Scrivlo.app") == std::string::npos; ++i) usleep(10000);
    auto r = check({"--pid", std::to_string(child)});
    // The child is killed and reaped before the results are compared, so neither a sleeping
    // process nor a zombie stays behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(r.out, kFindingsReport);
    EXPECT_EQ(r.status, 65);
}

TEST_F(EntitlementCheckOfApplication, AnApplicationWithoutTheVeylaEntitlementIsAConfigurationError) {
    struct Case {
        const char* name;
        const char* entitlements;
    };
    // The cases are no signature, a signature without entitlements, the key set to false, and the
    // key absent. VeylaOff also holds an integer where print needs a boolean: since no error about
    // it is expected, the rules are not reached.
    const Case cases[] = {
        {"Unsigned", nullptr},
        {"NoEntitlements", ""},
        {"VeylaOff", "<dict><key>com.zarvo.security.veyla</key><false/><key>com.zarvo.security.print</key><integer>2</integer></dict>"},
        {"OtherKeysOnly", "<dict><key>com.zarvo.security.print</key><true/></dict>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bundle = makeApplication(c.name, std::string("com.example.") + c.name, c.entitlements);
        // "--plist" makes no difference here: the message is the same plain line on standard
        // output, with no document around it.
        for (const auto& words : std::vector<std::vector<std::string>>{{c.name}, {"--plist", c.name}}) {
            auto r = check(words);
            EXPECT_EQ(r.out, bundle + " not signed with Veyla entitlements\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 78);
        }
    }
}

TEST_F(EntitlementCheckOfApplication, WordsThatNameNoFileGoToTheResolver) {
    // Only the start of the message is compared, so the usage text that follows may change without
    // breaking this test.
    const std::string usageStart = "nolt: missing application specification\nusage: nolt [-p] [-l] <command> [args]\n";
    auto none = check({});
    EXPECT_EQ(none.err.substr(0, usageStart.size()), usageStart);
    EXPECT_EQ(none.status, 64);
    // "--plist" is taken as an option and leaves no word behind, which ends in the same usage
    // error as no words at all.
    auto plistOnly = check({"--plist"});
    EXPECT_EQ(plistOnly.err.substr(0, usageStart.size()), usageStart);
    EXPECT_EQ(plistOnly.status, 64);

    // "--plist-in" without a file word is an application name; so is a misspelt option.
    for (const auto& words : std::vector<std::vector<std::string>>{{"--plist-in"}, {"--plist", "--plist-in"}, {"--PLIST", "--plist-in", "x"}}) {
        auto r = check(words);
        EXPECT_EQ(r.out, "");
        // The expected name is the last word, except in the three-word case. There "--PLIST" is
        // not recognised as an option, because case counts, so it becomes the application name
        // itself and the words after it play no part.
        EXPECT_EQ(r.err, "nolt: unable to resolve path for application \"" + words[words.size() == 3 ? 0 : words.size() - 1] + "\"\n");
        EXPECT_EQ(r.status, 65);
    }
    // "--plist" after the application specification is a surplus word.
    makeApplication("Scrivlo", "com.zarvo.Scrivlo", kFindings);
    auto late = check({"Scrivlo", "--plist"});
    // The text report shows that the late "--plist" did not switch the format.
    EXPECT_EQ(late.out, kFindingsReport);
    EXPECT_EQ(late.status, 65);
}

}  // namespace
