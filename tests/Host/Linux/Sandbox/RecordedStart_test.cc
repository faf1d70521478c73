// Starts after the first: the launcher and a program that calls the runtime itself record what they
// verified in the host's own folder, and every change to a bundle made since is refused all the
// same; no entitlement lets a confined program reach that folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Linux/Sandbox/Landlock.h"
#include "PropertyList/PropertyList.h"
#include "support/TestSupport.h"
#include "support/ToolHome.h"

namespace {

using namespace veyla;
namespace fs = std::filesystem;

std::string entitlements(const std::string& more = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>com.zarvo.security.veyla</key><true/>" + more +
           "</dict></plist>\n";
}
std::string strings(const std::string& key, const std::vector<std::string>& values) {
    std::string xml = "<key>com.zarvo.security." + key + "</key><array>";
    for (const auto& value : values) xml += "<string>" + value + "</string>";
    return xml + "</array>";
}

// The files of a bundle are recorded only once they are older than a second: the tests wait once.
void letFilesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

using testsupport::rewriteKeepingTimes;

class RecordedStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto abi = sandbox::kernelLandlockABI(); !abi) GTEST_SKIP() << "the kernel has no Landlock";
    }

    // NAME.app around program (or a script with that text), marked for the launcher, with a second
    // resource as long as README.txt, signed with the Veyla entitlement and more.
    std::string bundle(const std::string& name, const std::string& program, const std::string& more = "", const std::string& team = "ZARVOTEAM1") {
        toolhome::BundleOptions options;
        (program.starts_with("#!") ? options.script : options.executable) = program;
        options.launcher = true;
        options.files["Contents/Resources/NOTES.txt"] = std::string(name.size(), 'n') + "\n";
        options.entitlements = entitlements(more);
        options.team = team;
        return home.makeBundle(name, "com.zarvo." + name, options);
    }
    void sign(const std::string& bundlePath, const std::string& identifier, const std::string& entitlementsText, const std::string& team) {
        home.sign(bundlePath, identifier, entitlementsText, team);
    }
    testsupport::ProcessResult launch(const std::vector<std::string>& args) const {
        testsupport::ProcessOptions options;
        options.env["HOME"] = home.home();
        return testsupport::runProcess(VEYLA_RUN_PATH, args, options);
    }
    std::size_t records() const {
        const std::string store = home.path("Library/Veyla/Verified");
        if (!fs::is_directory(store)) return 0;
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(store)) count += entry.path().extension() == ".record";
        return count;
    }
    std::string data(const std::string& name) const { return home.containers() + "/com.zarvo." + name + "/Data"; }

    toolhome::ToolHome home;
};

TEST_F(RecordedStartTest, EveryRefusalHoldsAfterARecordedStart) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> change;
        std::string message;
    };
    const auto resource = [](const std::string& b, const char* name) { return b + "/Contents/Resources/" + name; };
    const std::vector<Case> cases = {
        {"Rewritten", [&](const std::string& b) { rewriteKeepingTimes(resource(b, "README.txt"), "REWRITTEN\n"); },
         "the signature does not hold: the seal is broken: \"Contents/Resources/README.txt\" was modified"},
        {"Added", [&](const std::string& b) { testsupport::writeFile(resource(b, "extra.txt"), "x\n"); },
         "the seal is broken: \"Contents/Resources/extra.txt\" was added"},
        {"Removed", [&](const std::string& b) { fs::remove(resource(b, "NOTES.txt")); },
         "the seal is broken: \"Contents/Resources/NOTES.txt\" was removed"},
        {"Swapped",
         [&](const std::string& b) {
             ASSERT_EQ(::renameat2(AT_FDCWD, resource(b, "README.txt").c_str(), AT_FDCWD, resource(b, "NOTES.txt").c_str(), RENAME_EXCHANGE),
                       0);
         },
         "the seal is broken: \"Contents/Resources/NOTES.txt\" was modified"},
        {"Program",
         [&](const std::string& b) {
             const std::string program = b + "/Contents/Executables/Program";
             std::string text = testsupport::readFile(program);
             text.replace(text.find("ran"), 3, "RAN");
             rewriteKeepingTimes(program, text);
         },
         "the seal is broken: \"Contents/Executables/Program\" was modified"},
        {"Resealed",
         [&](const std::string& b) {
             std::string signature = testsupport::readFile(b + "/Contents/Signature.plist");
             std::size_t at = signature.find("<string>", signature.find("Contents/Resources/README.txt")) + 8;
             signature[at] = signature[at] == '0' ? '1' : '0';
             testsupport::writeFile(b + "/Contents/Signature.plist", signature);
         },
         "the code hash does not match Contents/Signature.plist"},
        {"Team",
         [&](const std::string& b) { sign(b, "com.zarvo.Team", entitlements(), "OTHERTEAM9"); },
         "satisfies no requirement of the ACL of container"},
    };
    std::vector<std::string> made;
    for (const auto& c : cases) made.push_back(bundle(c.name, "#!/bin/sh\necho ran >> \"$TMPDIR/ran\"\n"));
    letFilesSettle();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        auto first = launch({made[i]});
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(records(), i + 1) << "the first start recorded the bundle";
        c.change(made[i]);
        auto refused = launch({made[i]});
        EXPECT_EQ(refused.status, 77);
        EXPECT_TRUE(refused.err.starts_with("veyla-run: ")) << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_EQ(testsupport::readFile(data(c.name) + "/tmp/ran"), "ran\n") << "the program ran once, at the first start";
    }
}

// The program calls the runtime itself: the runtime's check records the bundle and sees a change
// made since as the launcher does (the runtime reports a signature that does not hold as code that
// meets no requirement of the container's ACL).
TEST_F(RecordedStartTest, AProgramThatCallsTheRuntimeIsRefusedAfterARecordedStartToo) {
    toolhome::BundleOptions options;
    options.entitlements = entitlements();
    options.executable = SANDBOX_PROBE_PATH;
    const std::string probe = home.makeBundle("Probe", "com.zarvo.Probe", options);
    letFilesSettle();
    testsupport::ProcessOptions run;
    run.env["HOME"] = home.home();
    auto first = testsupport::runProcess(probe + "/Contents/Executables/Probe", {"read:" + probe + "/Contents/Resources/README.txt"}, run);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(records(), 1u);
    rewriteKeepingTimes(probe + "/Contents/Resources/README.txt", "PROBE\n");
    auto refused = testsupport::runProcess(probe + "/Contents/Executables/Probe", {"read:" + probe + "/Contents/Resources/README.txt"}, run);
    EXPECT_EQ(refused.status, 77);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("cannot enter the sandbox: code identity \"com.zarvo.Probe\" at " + probe + " (pid "), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("satisfies no requirement of the ACL of container"), std::string::npos) << refused.err;
}

// Exceptions that would reach HOME/Library/Veyla give no rule, however they name it: the home, a
// folder on the way, the folder itself, or a link elsewhere that leads to the home.
TEST_F(RecordedStartTest, NoEntitlementReachesTheHostsOwnFolder) {
    const std::string alias = fs::path(home.home()).parent_path() / "alias";
    ASSERT_EQ(::symlink(home.home().c_str(), alias.c_str()), 0);
    fs::create_directories(home.path("Documents"));
    fs::create_directories(home.path("Library/Veyla/Verified"));
    // A link on the way to a rule is followed only when root made it in a folder only root can
    // write; run by another user, the test's own link is refused outright, which reaches nothing too.
    const bool linkFollowed = geteuid() == 0;
    if (!linkFollowed) {
        const std::string refusedProbe =
            bundle("ReachByLink", SANDBOX_PROBE_PATH, strings("temporary-exception.files.absolute-path.read-write", {alias}));
        auto refused = launch({refusedProbe, "write:" + alias + "/Library/Veyla/Verified/planted.record"});
        EXPECT_EQ(refused.status, 71) << refused.err;
        EXPECT_NE(refused.err.find(alias + " is a symbolic link that someone other than root could have made"), std::string::npos)
            << refused.err;
    }
    const std::string probe = bundle("Reach", SANDBOX_PROBE_PATH,
                                     strings("temporary-exception.files.home-relative-path.read-write",
                                             {"/", "/Library", "/Library/Veyla/Verified", "/Documents"}) +
                                         (linkFollowed ? strings("temporary-exception.files.absolute-path.read-write", {alias})
                                                       : std::string()));
    std::vector<std::pair<std::string, std::string>> expected = {
        {"write " + home.path("Documents/ok.txt"), "ok"},
        {"write " + home.path("Library/Veyla/Verified/planted.record"), "EACCES"},
        {"write " + home.path("Library/planted.txt"), "EACCES"},
        {"write " + home.path("planted.txt"), "EACCES"},
    };
    if (linkFollowed) expected.push_back({"write " + alias + "/Library/Veyla/Verified/planted.record", "EACCES"});
    std::vector<std::string> args{probe};
    for (const auto& [op, result] : expected) args.push_back(op.substr(0, op.find(' ')) + ":" + op.substr(op.find(' ') + 1));
    auto r = launch(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [op, result] : expected) EXPECT_NE(r.out.find(op + ": " + result + "\n"), std::string::npos) << op << "\n" << r.out;
    EXPECT_FALSE(fs::exists(home.path("Library/Veyla/Verified/planted.record")));

    // The profile shows the rules given: the home-relative folders inside the host's folder's
    // reach are gone; the link is judged when enforced.
    auto metadata = plist::readDictionaryFile(home.containers() + "/com.zarvo.Reach/Container.plist");
    ASSERT_TRUE(metadata);
    const Data& bytes = (*metadata)["SandboxProfileData"].data();
    auto profile = plist::readPropertyList(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(profile);
    std::vector<std::string> paths;
    for (const auto& rule : (*lookup(profile->dictionary(), {"FileSystemRules"})).array())
        if (rule.dictionary().find("Entitlement")->second.string().str().find("temporary-exception") != std::string::npos)
            paths.push_back(lookup(rule.dictionary(), {"Path"})->string().str());
    EXPECT_EQ(paths, linkFollowed ? (std::vector<std::string>{alias, home.path("Documents")})
                                  : (std::vector<std::string>{home.path("Documents")}));
}

}  // namespace
