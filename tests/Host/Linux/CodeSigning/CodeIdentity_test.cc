// Code identities of bundles on disk and of running processes, and validation of code against
// requirements, on bundles signed by the real vindle.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/LinuxHost.h"
#include "PropertyList/PropertyList.h"
#include "support/SigningFixtures.h"

// Bundles are built in temporary folders, signed with the real signing tool, and then looked up
// through the code identity service, whose answers are compared by code and usually by exact text.
// The fixture tests start from one signed bundle, change or re-sign it, and ask again, so what is
// on disk at the time of the call decides the outcome. Other tests hand the service paths that
// hold no usable signed bundle, or the pids of processes. The spawned application has to stay
// alive until its identity has been compared with the one made from its bundle.
extern char** environ;

namespace veyla::codesigning {
namespace {

using signingtest::makeBundle;
using signingtest::vindle;
using testsupport::TempDir;

// An identity signed with this set reports isVeylaSandboxed() as true, while one signed without
// entitlements reports false. The array entry makes the comparison in the tests cover a nested
// value as well as booleans.
const Dictionary kEntitlements{{"com.zarvo.security.veyla", Value(true)},
                               {"com.zarvo.security.network.client", Value(true)},
                               {"com.zarvo.security.application-groups", Value(Array{Value("TEAM1.group")})}};

// gtest builds a new fixture object for each test, so a test may re-sign or damage the bundle
// without disturbing the next one.
class SignedBundle : public ::testing::Test {
protected:
    // Order matters here: the bundle must be complete, link included, before sign() runs, because
    // signing seals what is there at that moment. A fatal failure in this method makes gtest skip
    // the test body.
    void SetUp() override {
        bundle = makeBundle(dir.path(), "Tool", "com.example.tool");
        ASSERT_EQ(::symlink("data.txt", (bundle + "/Contents/Resources/link").c_str()), 0);
        // The entitlements file lies beside the bundle, not in it, so it does not become a sealed
        // item. ABrokenSealNamesTheFirstOffendingItem reads it again for its own copies.
        signingtest::writePlist(dir / "ents.plist", Value(kEntitlements));
        sign({"--team", "TEAM1", "--entitlements", dir / "ents.plist"});
    }

    // Signs the bundle in place, replacing the signature it has. With nothing in extra the result
    // is an ad-hoc signature without entitlements, since options from an earlier call are not
    // carried over. The ASSERT leaves only this helper, so a test body that calls it goes on after
    // a failure.
    void sign(std::vector<std::string> extra) {
        std::vector<std::string> args{"--sign", bundle, "--identifier", "com.example.tool"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto result = vindle(args);
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // Makes a new identity from the bundle as it is now, so call it again after each change on
    // disk. A failed lookup is recorded and gives null; the error is read only when the
    // expectation fails, which is when there is one.
    CodeIdentityRef identity() {
        auto found = service->codeIdentityOfApplicationAtURL(bundle);
        EXPECT_TRUE(found) << found.error().description();
        return found ? *found : nullptr;
    }

    // Callers use the result at once without a null check, so pass only texts that parse. A text
    // that is meant to fail goes to initWithText() directly, as in RequirementsCompareAsTrees.
    CodeRequirementRef requirement(const std::string& text) {
        auto parsed = service->initWithText(text);
        EXPECT_TRUE(parsed) << parsed.error().description();
        return parsed ? *parsed : nullptr;
    }

    // The read result is dereferenced unchecked, so Signature.plist must exist and hold a
    // dictionary when this is called.
    Dictionary signaturePlist() { return *plist::readDictionaryFile(bundle + "/Contents/Signature.plist"); }

    TempDir dir;
    std::string bundle;
    std::shared_ptr<CodeIdentityService> service = makeLinuxCodeIdentityService();
};

TEST_F(SignedBundle, StaticIdentityCarriesTheSignature) {
    auto code = identity();
    ASSERT_TRUE(code);
    EXPECT_EQ(code->pathURL(), bundle);
    EXPECT_EQ(code->signingIdentifier(), "com.example.tool");
    ASSERT_TRUE(code->designatedRequirement());
    // No requirement was given at signing, so the designated one is made from the identifier and
    // the team. It names no code hash, so a changed bundle signed again with the same identifier
    // and team still meets it.
    EXPECT_EQ(code->designatedRequirement()->text(), "identifier \"com.example.tool\" and team \"TEAM1\"");
    EXPECT_TRUE(code->isVeylaSandboxed());
    auto entitlements = code->getEntitlementsAndReturnError();
    ASSERT_TRUE(entitlements);
    EXPECT_EQ(Value(*entitlements), Value(kEntitlements));
    EXPECT_EQ(code->description(), "code identity \"com.example.tool\" at " + bundle);
}

TEST_F(SignedBundle, RelativePathsBecomeAbsolute) {
    char previous[PATH_MAX];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Both the leading "./" and the trailing slash must disappear, because the path is compared
    // with the fixture's absolute one as plain text.
    auto found = service->codeIdentityOfApplicationAtURL("./Tool.app/");
    // The working directory belongs to the whole process. It is put back before the lookup result
    // is asserted, so that a failure there cannot leave later tests running from this test's
    // folder.
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_TRUE(found) << found.error().description();
    EXPECT_EQ((*found)->pathURL(), bundle);
}

TEST_F(SignedBundle, DesignatedRequirementOfAdHocAndExplicitSignatures) {
    sign({});
    // The hash depends on the bundle's signature, so the expected text is put together from the
    // file just written instead of from a constant.
    std::string codeHash = signaturePlist().at("CodeHash").string().str();
    auto adHoc = identity();
    // Without a team the code hash takes its place in the designated requirement. Such a
    // requirement is tied to this one signature and no longer fits once the bundle is changed and
    // signed again.
    EXPECT_EQ(adHoc->designatedRequirement()->text(), "identifier \"com.example.tool\" and cdhash H\"" + codeHash + "\"");
    EXPECT_FALSE(adHoc->isVeylaSandboxed());
    // Signed code without entitlements gives an empty dictionary, not an error. The error is kept
    // for unsigned code, so a caller can tell the two apart.
    EXPECT_EQ(Value(*adHoc->getEntitlementsAndReturnError()), Value(Dictionary{}));
    EXPECT_TRUE(adHoc->designatedRequirement()->validateCode(*adHoc));

    // An explicit requirement replaces the derived one, and the team is not added to it. The text
    // read back is canonical: the needless parentheses are gone, and the bare words and 1.0 have
    // gained quotes.
    sign({"--team", "TEAM1", "--requirement", "(identifier com.example.tool) and info[BundleVersion] = 1.0"});
    auto explicitly = identity();
    EXPECT_EQ(explicitly->designatedRequirement()->text(),
              "identifier \"com.example.tool\" and info[\"BundleVersion\"] = \"1.0\"");
    EXPECT_TRUE(explicitly->designatedRequirement()->validateCode(*explicitly));
}

TEST_F(SignedBundle, ValidationOutcomes) {
    auto code = identity();
    EXPECT_TRUE(requirement("identifier com.example.tool and team TEAM1")->validateCode(*code));
    // The language compares strings, so the boolean entitlement is matched by the word true. The
    // info term looks up a key of the bundle's Info.plist.
    EXPECT_TRUE(requirement("entitlement[com.zarvo.security.veyla] = true and info[BundleName] = Tool")->validateCode(*code));

    auto mismatch = requirement("identifier com.example.other")->validateCode(*code);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().domain, QuOSStatusErrorDomain);
    EXPECT_EQ(mismatch.error().code, kCodeRequirementNotSatisfiedStatus);
    // The message quotes the canonical text, not the text as typed, hence the quotes around an
    // identifier that was written bare.
    EXPECT_EQ(mismatch.error().description(), "code does not satisfy the requirement: identifier \"com.example.other\"");

    ::unlink((bundle + "/Contents/Signature.plist").c_str());
    // The identity is made after the file has gone. Making it still succeeds, and only validation
    // reports that the code is unsigned.
    auto unsignedCode = identity();
    // The requirement "always" refuses nothing, so a failure here can only come from the signature
    // part of validateCode().
    auto unsignedResult = requirement("always")->validateCode(*unsignedCode);
    ASSERT_FALSE(unsignedResult);
    EXPECT_EQ(unsignedResult.error().code, kCodeUnsignedStatus);
    EXPECT_EQ(unsignedResult.error().description(), "code is not signed: " + bundle);
}

TEST_F(SignedBundle, RequirementsCompareAsTrees) {
    EXPECT_TRUE(requirement("identifier a and team b")->isEqual(*requirement("(identifier \"a\") and team b")));
    // Trees are compared, not meanings: both texts accept the same code, but the operands of "and"
    // stand in another order, so they are unequal.
    EXPECT_FALSE(requirement("identifier a and team b")->isEqual(*requirement("team b and identifier a")));
    EXPECT_TRUE(identity()->designatedRequirement()->isEqual(
        *requirement("identifier \"com.example.tool\" and team \"TEAM1\"")));
    auto parseError = service->initWithText("identifier (");
    ASSERT_FALSE(parseError);
    // The word "identifier" takes offsets 0 to 9 and the space offset 10, so the parenthesis found
    // where a string belongs is at 11.
    EXPECT_EQ(parseError.error().description(), "expected a string after \"identifier\" at offset 11");
}

// One change to a signed bundle and the failure it must cause. The fields code and description are
// what an identity made after the change reports. A null description means that only the code is
// compared for that identity, and such a row must set earlierDescription, because the text for the
// earlier identity is compared in each row.
struct Tamper {
    const char* what;
    std::function<void(const std::string& bundle)> change;
    long code;
    const char* description;
    // What an identity made before the change reports, when that differs.
    long earlierCode = 0;
    // This pointer switches both earlier fields on. Setting earlierCode alone has no effect, since
    // the loop looks only here to choose between the two pairs.
    const char* earlierDescription = nullptr;
};

TEST_F(SignedBundle, ABrokenSealNamesTheFirstOffendingItem) {
    const Tamper cases[] = {
        {"modified", [](const std::string& b) { testsupport::writeFile(b + "/Contents/Resources/data.txt", "other\n"); },
         kSealBrokenStatus, "the seal is broken: \"Contents/Resources/data.txt\" was modified"},
        {"added", [](const std::string& b) { testsupport::writeFile(b + "/Contents/Resources/extra.txt", "x"); },
         kSealBrokenStatus, "the seal is broken: \"Contents/Resources/extra.txt\" was added"},
        {"removed", [](const std::string& b) { ::unlink((b + "/Contents/Executables/Tool").c_str()); },
         kSealBrokenStatus, "the seal is broken: \"Contents/Executables/Tool\" was removed"},
        {"retargeted",
         [](const std::string& b) {
             ::unlink((b + "/Contents/Resources/link").c_str());
             // Only the target differs, as a link of the same name is still there, so the seal has
             // to record where a link points and not just that it exists. The ASSERT is allowed
             // because the lambda returns void.
             ASSERT_EQ(::symlink("../Info.plist", (b + "/Contents/Resources/link").c_str()), 0);
         },
         kSealBrokenStatus, "the seal is broken: link \"Contents/Resources/link\" was retargeted"},
        {"file replaced by a folder",
         [](const std::string& b) {
             ::unlink((b + "/Contents/Resources/data.txt").c_str());
             ::mkdir((b + "/Contents/Resources/data.txt").c_str(), 0755);
         },
         kSealBrokenStatus, "the seal is broken: \"Contents/Resources/data.txt\" was removed"},
        {"two changes, first in path order",
         [](const std::string& b) {
             // The file changed first is not the one reported. "Contents/Info.plist" sorts before
             // "Contents/Resources/data.txt", so the report follows path order and stays the same
             // whatever the order of the changes.
             testsupport::writeFile(b + "/Contents/Resources/data.txt", "other\n");
             testsupport::writeFile(b + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>");
         },
         kSealBrokenStatus, "the seal is broken: \"Contents/Info.plist\" was modified"},
        {"signature edited after signing",
         [](const std::string& b) {
             auto signature = *plist::readDictionaryFile(b + "/Contents/Signature.plist");
             // The new entitlement is written without renewing the stored CodeHash. An identity
             // made afterwards finds that the file disagrees with its own hash, whereas the
             // earlier identity finds that the file is no longer the one it was made from, hence
             // two codes for one change.
             signature["Entitlements"].dictionary()["com.zarvo.security.device.camera"] = Value(true);
             signingtest::writePlist(b + "/Contents/Signature.plist", Value(signature));
         },
         kCodeHashMismatchStatus, "the code hash does not match Contents/Signature.plist (it was changed after signing)",
         kSealBrokenStatus, "Contents/Signature.plist changed after the code identity was made"},
        {"signature removed", [](const std::string& b) { ::unlink((b + "/Contents/Signature.plist").c_str()); },
         kCodeUnsignedStatus, nullptr, kCodeUnsignedStatus,
         "code is no longer signed: Contents/Signature.plist was removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each row keeps the changes from adding up; with a shared bundle, a later
        // row would report the first offending item left by an earlier one.
        TempDir fresh;
        std::string copy = makeBundle(fresh.path(), "Tool", "com.example.tool");
        ASSERT_EQ(::symlink("data.txt", (copy + "/Contents/Resources/link").c_str()), 0);
        ASSERT_EQ(vindle({"--sign", copy, "--team", "TEAM1", "--entitlements", dir / "ents.plist"}).status, 0);
        // This identity takes its designated requirement from the intact signature. The checks
        // below go on using that requirement even in the row that deletes Signature.plist.
        auto before = service->codeIdentityOfApplicationAtURL(copy);
        ASSERT_TRUE(before);
        c.change(copy);
        // The identity made before the change and one made after both see the change.
        auto result = (*before)->designatedRequirement()->validateCode(**before);
        ASSERT_FALSE(result);
        // The pair is chosen by earlierDescription. The "modified" row leaves it null, so both
        // identities must report the same; the "signature edited after signing" row sets it, so
        // kSealBrokenStatus is expected here and kCodeHashMismatchStatus further down.
        EXPECT_EQ(result.error().code, c.earlierDescription ? c.earlierCode : c.code);
        EXPECT_EQ(result.error().description(), c.earlierDescription ? c.earlierDescription : c.description);
        // The signature part alone fails the same way; a caller that checked it evaluates only the
        // requirement.
        auto checked = (*before)->checkSignature();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().description(), result.error().description());
        // With this flag validateCode() does not look at the signature again, so it succeeds on a
        // bundle that has just failed checkSignature(). The result says nothing about the state on
        // disk; a caller that passes the flag must have had a successful check before.
        EXPECT_TRUE((*before)->designatedRequirement()->validateCode(**before, kCodeRequirementSignatureChecked));
        auto after = service->codeIdentityOfApplicationAtURL(copy);
        ASSERT_TRUE(after) << after.error().description();
        // The row that removes the signature leaves an identity without a designated requirement,
        // so a fixed one is used here for all rows.
        auto again = requirement("always")->validateCode(**after);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, c.code);
        // The text for unsigned code ends with the bundle's path, which differs for each temporary
        // folder, so that row compares only the code.
        if (c.description) {
            EXPECT_EQ(again.error().description(), c.description);
        }
    }
}

TEST_F(SignedBundle, LinksLeadingOutOfTheBundleAreSealedAsLinksAndNeverFollowed) {
    testsupport::writeFile(dir / "outside.txt", "outside\n");
    ::mkdir((dir / "outsideFolder").c_str(), 0755);
    testsupport::writeFile(dir / "outsideFolder/inner.txt", "inner\n");
    ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (bundle + "/Contents/Resources/out").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outsideFolder").c_str(), (bundle + "/Contents/Resources/outFolder").c_str()), 0);
    // SetUp() signed the bundle before these links existed, so it is signed again to get them into
    // the seal.
    sign({"--team", "TEAM1"});
    Dictionary signature = signaturePlist();
    const Dictionary& seal = signature.at("Seal").dictionary();
    EXPECT_TRUE(seal.contains("Contents/Resources/out"));
    EXPECT_TRUE(seal.contains("Contents/Resources/outFolder"));
    // The folder link is an item of its own, but nothing below it is listed, which shows that the
    // walk does not enter linked folders.
    EXPECT_FALSE(seal.contains("Contents/Resources/outFolder/inner.txt"));
    // Both targets change after signing. If the seal covered what the links lead to, the
    // validation at the end would fail.
    testsupport::writeFile(dir / "outside.txt", "changed outside\n");
    testsupport::writeFile(dir / "outsideFolder/inner.txt", "changed\n");
    auto code = identity();
    EXPECT_TRUE(code->designatedRequirement()->validateCode(*code));
}

TEST_F(SignedBundle, UnreadableItemsAreNamed) {
    ::chmod(dir.path().c_str(), 0755);
    // The lambdas capture this copy by value, so they do not depend on the fixture object.
    std::string path = bundle;
    // Permission bits do not normally stop root, so the checks run as an unprivileged user;
    // otherwise the chmod calls below could go unnoticed. The outcome is folded into one string,
    // and the prefix "no identity: " tells a failed lookup from a failed validation.
    auto checkAsUnprivileged = [path] {
        return signingtest::runUnprivileged([path] {
            auto code = makeLinuxCodeIdentityService()->codeIdentityOfApplicationAtURL(path);
            if (!code) return "no identity: " + code.error().domain + " " + code.error().description();
            auto result = (*code)->designatedRequirement()->validateCode(**code);
            return result ? std::string("valid") : result.error().domain + " " + result.error().description();
        });
    };
    // This first run shows that the unprivileged user can reach and validate the bundle. Each
    // later failure is then due to the one mode changed before it, and that mode is put back
    // before the next step.
    EXPECT_EQ(checkAsUnprivileged(), "valid");

    ::chmod((bundle + "/Contents/Resources/data.txt").c_str(), 0);
    // Resources are read during validation and not when the identity is made, so the lookup
    // succeeds and the message has no "no identity: " prefix.
    EXPECT_EQ(checkAsUnprivileged(), "QuPOSIXErrorDomain cannot read Contents/Resources/data.txt: Permission denied");
    ::chmod((bundle + "/Contents/Resources/data.txt").c_str(), 0644);

    ::chmod((bundle + "/Contents/Resources").c_str(), 0);
    EXPECT_EQ(checkAsUnprivileged(),
              "QuPOSIXErrorDomain cannot open folder Contents/Resources: Permission denied");
    ::chmod((bundle + "/Contents/Resources").c_str(), 0755);

    ::chmod((bundle + "/Contents/Info.plist").c_str(), 0);
    // Info.plist is needed to make the identity at all, so the failure moves forward to the
    // lookup. The same holds for Signature.plist below.
    EXPECT_EQ(checkAsUnprivileged(), "no identity: QuPOSIXErrorDomain cannot read Contents/Info.plist: Permission denied");
    ::chmod((bundle + "/Contents/Info.plist").c_str(), 0644);

    ::chmod((bundle + "/Contents/Signature.plist").c_str(), 0);
    EXPECT_EQ(checkAsUnprivileged(),
              "no identity: QuPOSIXErrorDomain cannot read Contents/Signature.plist: Permission denied");
}

// Three kinds of failure are kept apart: a path that does not exist keeps its errno value, a fault
// in the folder or in Info.plist gives kNotABundleStatus, and a signature that is present but
// unusable gives kSignatureMalformedStatus.
TEST(StaticCodeIdentity, PathsThatAreNoSignedBundleFailWithTheReason) {
    TempDir dir;
    auto service = makeLinuxCodeIdentityService();
    // This has the right suffix but is a file, while "Folder" is a folder without the suffix. Each
    // is wrong in one respect, so the message shows which test refused it.
    testsupport::writeFile(dir / "file.app", "");
    ::mkdir((dir / "Folder").c_str(), 0755);
    ::mkdir((dir / "Empty.app").c_str(), 0755);
    std::string malformed = makeBundle(dir.path(), "Malformed", "x");
    testsupport::writeFile(malformed + "/Contents/Info.plist", "<plist><dict><key>a</key></dict>");
    std::string arrayInfo = makeBundle(dir.path(), "ArrayInfo", "x");
    signingtest::writePlist(arrayInfo + "/Contents/Info.plist", Value(Array{}));
    std::string linkedInfo = makeBundle(dir.path(), "LinkedInfo", "x");
    ::rename((linkedInfo + "/Contents/Info.plist").c_str(), (dir / "Info.plist").c_str());
    // The link leads to the bundle's own good Info.plist, moved outside, so the link itself is the
    // only reason to refuse it.
    EXPECT_EQ(::symlink((dir / "Info.plist").c_str(), (linkedInfo + "/Contents/Info.plist").c_str()), 0);
    std::string badSignature = makeBundle(dir.path(), "BadSignature", "x");
    testsupport::writeFile(badSignature + "/Contents/Signature.plist", "not a property list");
    std::string noSeal = makeBundle(dir.path(), "NoSeal", "x");
    signingtest::writePlist(noSeal + "/Contents/Signature.plist",
                            Value(Dictionary{{"Identifier", Value("x")}, {"CodeHash", Value("00")}}));
    std::string badRequirement = makeBundle(dir.path(), "BadRequirement", "x");
    ASSERT_EQ(vindle({"--sign", badRequirement}).status, 0);
    auto signature = *plist::readDictionaryFile(badRequirement + "/Contents/Signature.plist");
    // The edit also leaves the stored CodeHash out of date, yet the lookup reports the
    // requirement. The hash is compared during validation, while the requirement has to parse
    // before an identity can exist.
    signature["Requirement"] = Value("identifier (");
    signingtest::writePlist(badRequirement + "/Contents/Signature.plist", Value(signature));

    // Both files are read through one descriptor of Contents: what is wrong with that folder, or
    // with the signature beside Info.plist, is still told as before.
    std::string linkedContents = makeBundle(dir.path(), "LinkedContents", "x");
    ::rename((linkedContents + "/Contents").c_str(), (dir / "Contents").c_str());
    EXPECT_EQ(::symlink((dir / "Contents").c_str(), (linkedContents + "/Contents").c_str()), 0);
    ::mkdir((dir / "FileContents.app").c_str(), 0755);
    // With a file in place of the Contents folder, there can be no Info.plist below it, and the
    // report is the same as for an empty bundle.
    testsupport::writeFile(dir / "FileContents.app/Contents", "");
    std::string linkedSignature = makeBundle(dir.path(), "LinkedSignature", "x");
    ASSERT_EQ(vindle({"--sign", linkedSignature}).status, 0);
    ::rename((linkedSignature + "/Contents/Signature.plist").c_str(), (dir / "Signature.plist").c_str());
    EXPECT_EQ(::symlink((dir / "Signature.plist").c_str(), (linkedSignature + "/Contents/Signature.plist").c_str()), 0);
    // This bundle was never signed, but a folder under the signature's name does not count as
    // having no signature; the lookup fails instead of giving unsigned code.
    std::string folderSignature = makeBundle(dir.path(), "FolderSignature", "x");
    ::mkdir((folderSignature + "/Contents/Signature.plist").c_str(), 0755);

    // The code field holds errno values and status codes alike, and the loop does not compare the
    // error domain.
    struct Case {
        std::string path;
        long code;
        std::string description;
    } cases[] = {
        {dir / "missing.app", ENOENT, "No such file or directory"},
        {linkedContents, kNotABundleStatus, "not an application bundle: Contents/Info.plist is reached through a symbolic link"},
        {dir / "FileContents.app", kNotABundleStatus, "not an application bundle: Contents/Info.plist is missing"},
        {linkedSignature, kSignatureMalformedStatus, "Contents/Signature.plist is reached through a symbolic link"},
        {folderSignature, kSignatureMalformedStatus, "Contents/Signature.plist is not a regular file"},
        {dir / "file.app", kNotABundleStatus, "not an application bundle: not a folder"},
        {dir / "Folder", kNotABundleStatus, "not an application bundle: the name does not end in \".app\""},
        {dir / "Empty.app", kNotABundleStatus, "not an application bundle: Contents/Info.plist is missing"},
        {arrayInfo, kNotABundleStatus, "not an application bundle: Contents/Info.plist does not hold a dictionary"},
        {linkedInfo, kNotABundleStatus,
         "not an application bundle: Contents/Info.plist is reached through a symbolic link"},
        {noSeal, kSignatureMalformedStatus, "Contents/Signature.plist has no dictionary \"Seal\""},
        {badRequirement, kSignatureMalformedStatus,
         "Contents/Signature.plist has an invalid \"Requirement\": expected a string after \"identifier\" at offset 11"},
    };
    for (const auto& c : cases) {
        auto found = service->codeIdentityOfApplicationAtURL(c.path);
        ASSERT_FALSE(found) << c.path;
        EXPECT_EQ(found.error().code, c.code) << c.path;
        EXPECT_EQ(found.error().description(), c.description) << c.path;
    }
    // Malformed property lists: the reason comes from the reader, after our own prefix.
    auto info = service->codeIdentityOfApplicationAtURL(malformed);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().description().starts_with("not an application bundle: Contents/Info.plist is malformed: "))
        << info.error().description();
    auto sig = service->codeIdentityOfApplicationAtURL(badSignature);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().code, kSignatureMalformedStatus);
    EXPECT_TRUE(sig.error().description().starts_with("Contents/Signature.plist is malformed: ")) << sig.error().description();
}

// A missing signature is no lookup error: the identity exists and knows its path, and the signing
// facts are empty. Only the entitlements come back as an error.
TEST(StaticCodeIdentity, AnUnsignedBundleHasNoSigningFacts) {
    TempDir dir;
    std::string bundle = makeBundle(dir.path(), "Plain", "com.example.plain");
    auto found = makeLinuxCodeIdentityService()->codeIdentityOfApplicationAtURL(bundle);
    ASSERT_TRUE(found) << found.error().description();
    const auto& code = **found;
    EXPECT_EQ(code.pathURL(), bundle);
    EXPECT_FALSE(code.signingIdentifier());
    EXPECT_FALSE(code.designatedRequirement());
    EXPECT_FALSE(code.isVeylaSandboxed());
    auto entitlements = code.getEntitlementsAndReturnError();
    ASSERT_FALSE(entitlements);
    EXPECT_EQ(entitlements.error().code, kCodeUnsignedStatus);
    EXPECT_EQ(code.description(), "unsigned code at " + bundle);
}

// ---- Dynamic identities ----

// A running copy of the packaged Scrivlo, kept alive until its standard input is closed.
class RunningScrivlo {
public:
    // Blocks until the child has printed a line or closed its output, so that the pid can be
    // looked up as the application as soon as the object exists. Nothing is thrown on failure;
    // pid() is then -1, and the test must check it.
    explicit RunningScrivlo(const std::string& executable) {
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        // The child must not keep the parent's ends. If it held the write end of its own input,
        // closing stdin_ would never give it end of file, and finish() would wait forever.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        // The argument array needs writable character pointers, so both strings are locals that
        // live until the spawn call has returned.
        std::string arg0 = executable, wait = "--wait";
        char* argv[] = {arg0.data(), wait.data(), nullptr};
        // Scrivlo takes on its sandbox at start, making its container under HOME: a home of its own.
        std::vector<std::string> env{"HOME=" + home_.path()};
        // The inherited HOME is skipped because the new one is already in the list; with two
        // entries it would be up to the reader which one counts.
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
        // Pointers are taken only once env has its final size, because a growing vector moves its
        // strings and would leave earlier pointers dangling. The null at the end marks where the
        // list stops.
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // The pid is not defined after a failed spawn, so it is reset. The closes that follow
        // leave no write end of the output pipe in this process, so the read loop sees end of file
        // instead of hanging if no child was started.
        if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        stdin_ = input[1];
        // Its first line shows that it runs its own image.
        char c;
        while (::read(output[0], &c, 1) == 1 && c != '\n') firstLine_.push_back(c);
        ::close(output[0]);
    }
    // Ends the child when a failed ASSERT leaves a test early. After an explicit finish() this
    // does nothing more, as both members are then -1.
    ~RunningScrivlo() { finish(); }

    pid_t pid() const { return pid_; }
    const std::string& firstLine() const { return firstLine_; }
    // Ends its input and returns its exit status.
    int finish() {
        // The input is closed before waiting, because the child runs until its input ends and the
        // other order would block. The result is -1 when nothing is running or when a signal ended
        // the child.
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Members are destroyed after the destructor body has waited for the child, so the home folder
    // outlasts the process that uses it.
    TempDir home_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string firstLine_;
};

TEST(DynamicCodeIdentity, ARunningApplicationHasTheIdentityOfItsBundle) {
    char real[PATH_MAX];
    // Links are resolved first, because the kernel names a running executable by its resolved path
    // and the two identities must agree on pathURL().
    ASSERT_NE(::realpath(signingtest::scrivloBundlePath().c_str(), real), nullptr) << "Scrivlo.app is not packaged";
    std::string bundle = real;
    auto service = makeLinuxCodeIdentityService();
    auto staticIdentity = service->codeIdentityOfApplicationAtURL(bundle);
    ASSERT_TRUE(staticIdentity) << staticIdentity.error().description();

    RunningScrivlo app(bundle + "/Contents/Executables/Scrivlo");
    ASSERT_GT(app.pid(), 0);
    // The line printed by the program carries its own pid, which shows that the spawned process is
    // the application itself.
    EXPECT_EQ(app.firstLine(), "Scrivlo is running (pid " + std::to_string(app.pid()) + ")");
    auto dynamicIdentity = service->dynamicCodeIdentityForProcessIdentifier(app.pid());
    ASSERT_TRUE(dynamicIdentity) << dynamicIdentity.error().description();
    const auto& running = **dynamicIdentity;
    const auto& onDisk = **staticIdentity;
    EXPECT_EQ(running.pathURL(), onDisk.pathURL());
    EXPECT_EQ(running.signingIdentifier(), "com.zarvo.Scrivlo");
    EXPECT_EQ(running.signingIdentifier(), onDisk.signingIdentifier());
    ASSERT_TRUE(running.designatedRequirement());
    EXPECT_TRUE(running.designatedRequirement()->isEqual(*onDisk.designatedRequirement()));
    EXPECT_TRUE(running.isVeylaSandboxed());
    EXPECT_EQ(Value(*running.getEntitlementsAndReturnError()), Value(*onDisk.getEntitlementsAndReturnError()));
    // The requirement comes from the bundle on disk and the code from the process, so this ties
    // the two identities together beyond equal texts.
    EXPECT_TRUE(onDisk.designatedRequirement()->validateCode(running));
    EXPECT_EQ(running.description(),
              "code identity \"com.zarvo.Scrivlo\" at " + bundle + " (pid " + std::to_string(app.pid()) + ")");
    // The input stays open until here, which keeps the pid valid through the lookups and the
    // validation above.
    EXPECT_EQ(app.finish(), 0);
}

TEST(DynamicCodeIdentity, AnExecutableOutsideABundleIsUnsignedCodeAtTheExecutable) {
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    // readlink() writes no terminator, which is why one byte of the buffer was held back.
    self[length] = '\0';
    auto found = makeLinuxCodeIdentityService()->dynamicCodeIdentityForProcessIdentifier(::getpid());
    ASSERT_TRUE(found) << found.error().description();
    EXPECT_EQ((*found)->pathURL(), std::string(self));
    EXPECT_FALSE((*found)->signingIdentifier());
    EXPECT_FALSE((*found)->designatedRequirement());
    EXPECT_FALSE((*found)->isVeylaSandboxed());
}

TEST(DynamicCodeIdentity, NoSuchProcessIsESRCH) {
    // The child exits at once and is then reaped, which leaves a pid that was real and now names
    // no process. Without the wait it would remain as a zombie, still listed under /proc.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    auto service = makeLinuxCodeIdentityService();
    // Calls such as kill() give 0 and -1 a special meaning, and INT_MAX lies above the highest pid
    // Linux hands out. All of them must give the same plain answer as a process that has ended.
    for (pid_t pid : {gone, pid_t(0), pid_t(-1), pid_t(INT_MAX)}) {
        auto found = service->dynamicCodeIdentityForProcessIdentifier(pid);
        ASSERT_FALSE(found) << pid;
        EXPECT_EQ(found.error().domain, QuPOSIXErrorDomain);
        EXPECT_EQ(found.error().code, ESRCH) << pid;
        EXPECT_EQ(found.error().description(), "No such process");
    }
}

TEST(DynamicCodeIdentity, AnotherUsersProcessIsEACCES) {
    struct stat init;
    ASSERT_EQ(::stat("/proc/1", &init), 0);
    // In some containers process 1 runs as the current ordinary user, and then it is not another
    // user's process. Root does not skip, since the lookup below is made as an unprivileged user.
    if (::geteuid() != 0 && init.st_uid == ::geteuid()) GTEST_SKIP() << "process 1 belongs to this user";
    std::string outcome = signingtest::runUnprivileged([] {
        auto found = makeLinuxCodeIdentityService()->dynamicCodeIdentityForProcessIdentifier(1);
        // An unexpected success is returned as text too, so the failed comparison shows which code
        // was found.
        if (found) return std::string("found ") + (*found)->description();
        return found.error().domain + " " + std::to_string(found.error().code) + " " + found.error().description();
    });
    EXPECT_EQ(outcome, std::string("QuPOSIXErrorDomain ") + std::to_string(EACCES) + " Permission denied");
}

}  // namespace
}  // namespace veyla::codesigning
