// The signing tool, run as the real binary: sign, verify, display, and its usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "Foundation/FileTree.h"
#include "PropertyList/PropertyList.h"
#include "support/SigningFixtures.h"

namespace {

using signingtest::makeBundle;
using signingtest::vindle;
using testsupport::readFile;
using testsupport::TempDir;
using veyla::Array;
using veyla::Dictionary;
using veyla::Value;

// Runs the signing tool on small bundles in a temporary folder and checks its exit status, both
// output streams and the files it leaves. The usual path is to sign a bundle, change something on
// disk and run the tool again; between runs the state is in the bundle itself, chiefly in
// Contents/Signature.plist. Status 0 means success, 1 that a bundle or input file was refused, and
// 64 that the command line was wrong. The text here is compared in full after each usage error and
// as the start of --help, so it has to change together with the tool's own.
constexpr const char* kUsage =
    "usage: vindle --sign BUNDLE [--identifier ID] [--team TEAM] [--entitlements FILE] [--requirement TEXT]\n"
    "       vindle --verify [--verbose=N] BUNDLE\n"
    "       vindle --display [--verbose=N] [--entitlements=:-] [--requirements=-] BUNDLE\n"
    "       vindle --help\n";

// Sorted, because a folder listing has no fixed order. A folder that cannot be listed yields an
// empty list, which then fails the comparison in the caller.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (auto listed = veyla::listFolder(folder))
        for (auto& entry : *listed) names.push_back(std::move(entry.name));
    std::sort(names.begin(), names.end());
    return names;
}

class VindleTool : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = makeBundle(dir.path(), "Tool", "com.example.tool");
        // One value each of boolean, array, integer, real and binary data, so that a round trip
        // through the signature shows the loss of any of these types.
        entitlements = Dictionary{{"com.zarvo.security.veyla", Value(true)},
                                  {"com.zarvo.security.application-groups", Value(Array{Value("a"), Value("b")})},
                                  {"count", Value(3)},
                                  {"ratio", Value(0.25)},
                                  {"blob", Value(veyla::Data{0, 1, 2, 255})}};
        signingtest::writePlist(dir / "ents.plist", Value(entitlements));
    }

    // An ASSERT in a helper ends only the helper, so after a failed signing the calling test still
    // runs on.
    void signWithTeam() {
        auto signedResult = vindle({"--sign", bundle, "--identifier", "com.example.tool", "--team", "TEAM1",
                                    "--entitlements=" + (dir / "ents.plist")});
        ASSERT_EQ(signedResult.status, 0) << signedResult.err;
        EXPECT_EQ(signedResult.out, "");
        EXPECT_EQ(signedResult.err, "");
    }

    TempDir dir;
    std::string bundle;
    Dictionary entitlements;
};

// The order matters: verification first passes on the untouched bundle, so the later failure can
// only come from the changed executable.
TEST_F(VindleTool, SignVerifyTamperVerify) {
    signWithTeam();
    auto verified = vindle({"--verify", bundle});
    EXPECT_EQ(verified.status, 0) << verified.err;
    // Without --verbose a good bundle produces no output at all, and the exit status alone carries
    // the answer.
    EXPECT_EQ(verified.out + verified.err, "");

    auto verbose = vindle({"--verify", "--verbose=99", bundle});
    EXPECT_EQ(verbose.status, 0);
    // The two lines are two separate checks: the seal over the files, then the requirement that
    // the signature states for itself.
    EXPECT_EQ(verbose.err, bundle + ": the signature holds\n" + bundle + ": satisfies its designated requirement\n");

    // Only the content changes; the path stays the same, so the seal reports the file as modified.
    testsupport::writeFile(bundle + "/Contents/Executables/Tool", "#!/bin/sh\necho changed\n");
    auto tampered = vindle({"--verify", bundle});
    EXPECT_EQ(tampered.status, 1);
    EXPECT_EQ(tampered.out, "");
    EXPECT_EQ(tampered.err, "vindle: " + bundle + ": the seal is broken: \"Contents/Executables/Tool\" was modified\n");

    // Signing again seals the new contents; the old signature is not part of the seal.
    signWithTeam();
    EXPECT_EQ(vindle({"--verify", bundle}).status, 0);
}

TEST_F(VindleTool, VerifyFailsForUnsignedCodeAndUnmetDesignatedRequirement) {
    auto unsignedResult = vindle({"--verify", bundle});
    EXPECT_EQ(unsignedResult.status, 1);
    EXPECT_EQ(unsignedResult.err, "vindle: " + bundle + ": code is not signed\n");

    // Signing accepts a requirement that the bundle itself does not meet, and only verification
    // notices. The refusal prints the tool's own form of the text, with quotes around the
    // identifier that the input did not have.
    ASSERT_EQ(vindle({"--sign", bundle, "--requirement", "identifier someone.else"}).status, 0);
    auto unmet = vindle({"--verify", bundle});
    EXPECT_EQ(unmet.status, 1);
    EXPECT_EQ(unmet.err,
              "vindle: " + bundle + ": does not satisfy its designated requirement: identifier \"someone.else\"\n");

    // A plain file in place of the bundle folder is an ordinary refusal with status 1, not a usage
    // error.
    auto notABundle = vindle({"--verify", dir / "ents.plist"});
    EXPECT_EQ(notABundle.status, 1);
    EXPECT_EQ(notABundle.err, "vindle: " + (dir / "ents.plist") + ": not an application bundle: not a folder\n");
}

TEST_F(VindleTool, DisplayShowsTheSignatureAndEntitlementsAsAPropertyList) {
    signWithTeam();
    // The code hash depends on the bundle's contents, so the expected value is read from the
    // signature file and not written out here.
    auto signature = *veyla::plist::readDictionaryFile(bundle + "/Contents/Signature.plist");
    std::string codeHash = signature.at("CodeHash").string().str();

    auto shown = vindle({"--display", "--verbose=2", "--entitlements=:-", bundle});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // The entitlements go to standard output and the description to standard error. If the two
    // were mixed, standard output would no longer parse as a property list.
    auto readBack = veyla::plist::readPropertyList(shown.out);
    ASSERT_TRUE(readBack) << readBack.error().description() << "\n" << shown.out;
    EXPECT_EQ(*readBack, Value(entitlements));
    // Three files are sealed: the executable, Info.plist and the resource.
    // Contents/Signature.plist is not among them, since it cannot contain a hash of itself.
    EXPECT_EQ(shown.err, "Path=" + bundle + "\n" +
                             "Executable=" + bundle + "/Contents/Executables/Tool\n" +
                             "Identifier=com.example.tool\n"
                             "BundleIdentifier=com.example.tool\n"
                             "BundleVersion=1.0\n"
                             "TeamIdentifier=TEAM1\n"
                             "Signature=team\n"
                             "CodeHash=" + codeHash + "\n" +
                             "SealedFiles=3\n"
                             "Sealed=Contents/Executables/Tool\n"
                             "Sealed=Contents/Info.plist\n"
                             "Sealed=Contents/Resources/data.txt\n");

    auto requirement = vindle({"--display", "--requirements=-", bundle});
    ASSERT_EQ(requirement.status, 0);
    // No --requirement was given when signing, so this one was derived from the identifier and the
    // team.
    EXPECT_EQ(requirement.out, "designated => identifier \"com.example.tool\" and team \"TEAM1\"\n");

    // Both at once, as a diagnostic collection asks: the entitlements, then the requirement.
    auto both = vindle({"--display", "--verbose=99", "--entitlements=:-", "--requirements=-", bundle});
    ASSERT_EQ(both.status, 0);
    // Compared byte for byte: the requirement line follows directly after the property list, with
    // nothing between them.
    EXPECT_EQ(both.out, veyla::plist::writeXMLPropertyList(Value(entitlements)).value() +
                            "designated => identifier \"com.example.tool\" and team \"TEAM1\"\n");

    // To files instead of standard output.
    ASSERT_EQ(vindle({"--display", "--entitlements", ":" + (dir / "shown.plist"), "--requirements", dir / "dr.txt", bundle})
                  .status,
              0);
    // The colon in front of the option's value is not part of the file name, for the result is
    // found at shown.plist.
    EXPECT_EQ(*veyla::plist::readPropertyListFile(dir / "shown.plist"), Value(entitlements));
    EXPECT_EQ(readFile(dir / "dr.txt"), "designated => identifier \"com.example.tool\" and team \"TEAM1\"\n");
}

TEST_F(VindleTool, DisplayOfAnAdHocSignatureWithoutEntitlements) {
    // With neither --team nor --identifier the signature is ad hoc, and the identifier comes from
    // the bundle's Info.plist.
    ASSERT_EQ(vindle({"--sign", bundle}).status, 0);
    auto shown = vindle({"--display", "--entitlements=:-", bundle});
    ASSERT_EQ(shown.status, 0);
    EXPECT_NE(shown.err.find("Identifier=com.example.tool\nTeamIdentifier=not set\nSignature=ad hoc\n"), std::string::npos)
        << shown.err;
    // A signature without entitlements still displays as an empty dictionary, so a reader of
    // standard output gets a valid property list.
    EXPECT_EQ(*veyla::plist::readPropertyList(shown.out), Value(Dictionary{}));

    auto unsignedBundle = makeBundle(dir.path(), "Plain", "p");
    auto refused = vindle({"--display", unsignedBundle});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vindle: " + unsignedBundle + ": code is not signed\n");
}

TEST_F(VindleTool, AFailedSignLeavesThePreviousSignatureUntouched) {
    signWithTeam();
    // The whole file is kept as text, so that even a rewrite with different bytes would be noticed
    // below.
    std::string before = readFile(bundle + "/Contents/Signature.plist");
    // A key without a value: well-formed XML, but not a valid property list.
    testsupport::writeFile(dir / "bad.plist", "<plist version=\"1.0\"><dict><key>x</key></dict></plist>");
    // The opposite case: a valid property list whose top value is an array where a dictionary is
    // needed.
    testsupport::writeFile(dir / "array.plist", veyla::plist::writeXMLPropertyList(Value(Array{})).value());

    struct Case {
        std::vector<std::string> args;
        // Only the start is compared, because for bad.plist the rest of the message is the
        // reader's own wording. In the first case, offset 16 is the end of "identifier a and",
        // where another requirement should follow.
        std::string messageStart;
    } cases[] = {
        {{"--sign", bundle, "--requirement", "identifier a and"},
         "vindle: " + bundle + ": expected a requirement at offset 16\n"},
        {{"--sign", bundle, "--entitlements", dir / "missing.plist"},
         "vindle: --entitlements: open " + (dir / "missing.plist") + ": No such file or directory\n"},
        {{"--sign", bundle, "--entitlements", dir / "bad.plist"}, "vindle: --entitlements: " + (dir / "bad.plist") + ": "},
        {{"--sign", bundle, "--entitlements", dir / "array.plist"},
         "vindle: " + (dir / "array.plist") + ": the entitlements are not a property-list dictionary\n"},
    };
    for (const auto& c : cases) {
        auto result = vindle(c.args);
        EXPECT_EQ(result.status, 1) << c.args.back();
        EXPECT_TRUE(result.err.starts_with(c.messageStart)) << result.err;
        EXPECT_EQ(readFile(bundle + "/Contents/Signature.plist"), before);
    }
    // Nothing is left beside it either.
    EXPECT_EQ(entries(bundle + "/Contents"), (std::vector<std::string>{"Executables", "Info.plist", "Resources",
                                                                       "Signature.plist"}));
    // The signature that survived must still hold, not merely exist.
    EXPECT_EQ(vindle({"--verify", bundle}).status, 0);
}

TEST_F(VindleTool, ABundleThatCannotBeWrittenGetsNoSignature) {
    std::string other = makeBundle(dir.path(), "ReadOnly", "r");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((other + "/Contents").c_str(), 0555);
    // Root is not stopped by mode 0555, so the tool has to run as an ordinary user. The callback
    // hands back one string, so status and message are joined, and a refusal reads "1 vindle:
    // ...".
    std::string outcome = signingtest::runUnprivileged([other] {
        auto result = vindle({"--sign", other});
        return std::to_string(result.status) + " " + result.err;
    });
    ::chmod((other + "/Contents").c_str(), 0755);
    EXPECT_TRUE(outcome.starts_with("1 vindle: " + other + ": ")) << outcome;
    EXPECT_NE(outcome.find("Permission denied"), std::string::npos) << outcome;
    // The three names from makeBundle are all there is: neither a signature nor a temporary file
    // was created.
    EXPECT_EQ(entries(other + "/Contents"), (std::vector<std::string>{"Executables", "Info.plist", "Resources"}));
}

// The seal covers a link's text, not what it leads to: a main executable that leads outside the
// bundle would run unsealed, so it is refused at signing and at verification.
TEST_F(VindleTool, AMainExecutableThatLeadsOutsideTheBundleIsRefused) {
    const std::string executables = bundle + "/Contents/Executables";
    const std::string outsideTool = dir / "outside-tool";
    testsupport::writeFile(outsideTool, "#!/bin/sh\necho unsealed\n");
    struct Case {
        const char* name;
        // Called twice per case, and each time the place of the executable must be empty, or
        // symlink would fail with EEXIST.
        std::function<void()> plant;
        // The relative link climbs from Executables through Contents and the bundle to the
        // temporary folder, so it reaches the same file as the absolute one. The message gives the
        // resolved path in both cases.
        std::string reason;
    } cases[] = {
        {"an absolute link", [&] { EXPECT_EQ(symlink(outsideTool.c_str(), (executables + "/Tool").c_str()), 0); },
         "is a link to " + outsideTool + ", outside the bundle"},
        {"a relative link", [&] { EXPECT_EQ(symlink("../../../outside-tool", (executables + "/Tool").c_str()), 0); },
         "is a link to " + outsideTool + ", outside the bundle"},
        {"a link that leads nowhere", [&] { EXPECT_EQ(symlink("/nonexistent/tool", (executables + "/Tool").c_str()), 0); },
         "is a link that leads nowhere"},
    };
    // Saved before the first link is planted, so that the loop can put the real executable back.
    const std::string real = readFile(executables + "/Tool");
    // Each case runs in two halves: signing with the link in place, then verifying a bundle whose
    // executable became the link after signing. The signature is removed at the end, since the
    // next case begins by checking that a refused signing creates none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message =
            "vindle: " + bundle + ": the main executable \"Contents/Executables/Tool\" " + c.reason + "\n";
        ::unlink((executables + "/Tool").c_str());
        c.plant();
        auto signing = vindle({"--sign", bundle});
        EXPECT_EQ(signing.status, 1);
        EXPECT_EQ(signing.err, message);
        EXPECT_FALSE(std::filesystem::exists(bundle + "/Contents/Signature.plist"));

        // Signed while the executable was its own, then swapped for the link: verification refuses.
        ::unlink((executables + "/Tool").c_str());
        testsupport::writeFile(executables + "/Tool", real);
        ASSERT_EQ(vindle({"--sign", bundle}).status, 0);
        ::unlink((executables + "/Tool").c_str());
        c.plant();
        auto verifying = vindle({"--verify", bundle});
        EXPECT_EQ(verifying.status, 1);
        // Signing and verification must give the same message, so the reason does not depend on
        // which step found the link.
        EXPECT_EQ(verifying.err, message);
        ::unlink((bundle + "/Contents/Signature.plist").c_str());
    }

    // The whole Executables folder a link out of the bundle: the same.
    std::filesystem::rename(executables, dir / "outside-executables");
    ASSERT_EQ(symlink((dir / "outside-executables").c_str(), executables.c_str()), 0);
    ::unlink((dir / "outside-executables/Tool").c_str());
    // The renamed folder still held the last planted link. A regular file replaces it, so that the
    // link in place of the folder is the only thing leading outside.
    testsupport::writeFile(dir / "outside-executables/Tool", real);
    auto throughFolder = vindle({"--sign", bundle});
    EXPECT_EQ(throughFolder.status, 1);
    EXPECT_EQ(throughFolder.err, "vindle: " + bundle + ": the main executable \"Contents/Executables/Tool\" is a link to " +
                                     (dir / "outside-executables/Tool") + ", outside the bundle\n");

    // A link to a file inside the bundle is sealed with its target, and is kept.
    ::unlink(executables.c_str());
    std::filesystem::create_directories(executables);
    // The body lies in Resources and is sealed there as a file of its own, so changing it would
    // break the seal even though the executable is only a link.
    std::filesystem::copy_file(dir / "outside-executables/Tool", bundle + "/Contents/Resources/tool-body");
    ASSERT_EQ(symlink("../Resources/tool-body", (executables + "/Tool").c_str()), 0);
    auto inside = vindle({"--sign", bundle});
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(vindle({"--verify", bundle}).status, 0);
}

// Empty folders are not sealed, so a chain of them can be added to a signed bundle: up to the depth
// bound it still verifies, and one level more is refused with the reason, without walking it.
TEST_F(VindleTool, AChainOfFoldersVerifiesUpToTheDepthBoundAndIsRefusedBeyondIt) {
    signWithTeam();
    std::string chain = bundle + "/Contents/Resources";  // level 2
    // Contents is level 1 and Resources level 2, so the levels 3 to 256 add 254 folders and the
    // last one sits exactly at the bound.
    for (int level = 3; level <= 256; ++level) chain += "/d";
    std::filesystem::create_directories(chain);
    auto atTheBound = vindle({"--verify", bundle});
    EXPECT_EQ(atTheBound.status, 0) << atTheBound.err;
    EXPECT_EQ(atTheBound.out + atTheBound.err, "");

    // This folder is level 257, the first one beyond the bound.
    std::filesystem::create_directory(chain + "/d");
    // Both modes walk the bundle to work out the seal, so both must refuse with the same message.
    for (const char* mode : {"--verify", "--sign"}) {
        SCOPED_TRACE(mode);
        auto beyond = vindle({mode, bundle});
        EXPECT_EQ(beyond.status, 1);
        EXPECT_EQ(beyond.out, "");
        EXPECT_EQ(beyond.err, "vindle: " + bundle + ": cannot seal the bundle: its folders are nested deeper than 256 levels\n");
    }
}

TEST_F(VindleTool, SigningNeedsAnIdentifier) {
    // The empty identifier leaves Info.plist without a "BundleIdentifier", so there is nothing to
    // fall back on.
    std::string anonymous = makeBundle(dir.path(), "Anonymous", "");
    auto refused = vindle({"--sign", anonymous});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "vindle: " + anonymous + ": no --identifier given and Info.plist has no \"BundleIdentifier\"\n");
    // The option alone is enough; Info.plist does not need an identifier as well.
    EXPECT_EQ(vindle({"--sign", anonymous, "--identifier", "given.id"}).status, 0);
    auto shown = vindle({"--display", anonymous});
    EXPECT_NE(shown.err.find("Identifier=given.id\n"), std::string::npos);
}

TEST(VindleUsage, UsageErrorsExit64WithAMessageAndTheUsage) {
    // a.app and b.app do not exist. Status 64 and not 1 shows that the command line is judged
    // before a bundle is looked for.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "one of --sign, --verify or --display is required"},
        {{"--sign"}, "no bundle given"},
        {{"--verify", "a.app", "b.app"}, "more than one bundle given: \"b.app\""},
        {{"--sign", "a.app", "--verify"}, "only one of --sign, --verify and --display may be given (--verify)"},
        {{"--display", "--frobnicate", "a.app"}, "unknown option \"--frobnicate\""},
        {{"--sign", "a.app", "--identifier"}, "--identifier needs a value"},
        {{"--sign", "a.app", "--identifier="}, "--identifier must not be empty"},
        {{"--verify", "--team", "T", "a.app"}, "--team is only used with --sign"},
        {{"--verify", "--entitlements=:-", "a.app"}, "--entitlements is not used with --verify"},
        {{"--sign", "a.app", "--requirements=-"}, "--requirements is only used with --display"},
        {{"--verify", "--verbose=lots", "a.app"}, "--verbose needs a number that is 0 or more: \"lots\""},
    };
    for (const auto& c : cases) {
        auto result = vindle(c.args);
        EXPECT_EQ(result.status, 64) << c.message;
        EXPECT_EQ(result.out, "");
        // Exactly one message, then the whole usage text, all on standard error.
        EXPECT_EQ(result.err, "vindle: " + c.message + "\n" + kUsage);
    }
    auto help = vindle({"--help"});
    EXPECT_EQ(help.status, 0);
    // Help that was asked for is a success and goes to standard output. More text may follow the
    // usage lines.
    EXPECT_TRUE(help.out.starts_with(kUsage)) << help.out;
}

// Ties the built example to its source: the entitlements in its signature must equal the file kept
// in the examples folder, so a change to that file needs the example to be signed again.
TEST(VindleUsage, ThePackagedExampleVerifies) {
    auto verified = vindle({"--verify", signingtest::scrivloBundlePath()});
    EXPECT_EQ(verified.status, 0) << verified.err;
    auto shown = vindle({"--display", "--entitlements=:-", signingtest::scrivloBundlePath()});
    ASSERT_EQ(shown.status, 0);
    auto entitlements = veyla::plist::readPropertyList(shown.out);
    ASSERT_TRUE(entitlements);
    auto shipped = veyla::plist::readPropertyListFile(NOLT_SOURCE_DIR "/examples/Scrivlo/Scrivlo.entitlements");
    ASSERT_TRUE(shipped);
    EXPECT_EQ(*entitlements, *shipped);
    EXPECT_NE(shown.err.find("Identifier=com.zarvo.Scrivlo\nTeamIdentifier=ZARVOTEAM1\n"), std::string::npos);
}

}  // namespace
