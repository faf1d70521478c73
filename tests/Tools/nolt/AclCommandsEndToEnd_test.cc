// The container ACL commands through the real nolt, against a temporary home with bundles signed by
// the real signing tool: output byte for byte, standard error, exit status, and the stored ACL.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ToolHome.h"

namespace {

namespace fs = std::filesystem;
using toolhome::Case;
using toolhome::ToolHome;

// Each test gets a fresh home with two applications: Scrivlo, signed and with a container whose
// ACL starts as its designated requirement alone, and Plain, unsigned and without a container.
class AclCommandsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
        plain = home.makeBundle("Plain", "com.zarvo.Plain", {.sign = false});
        // The folder is named after the signing identifier. Here that equals the bundle
        // identifier; the test with the quoted identifier has the two differ.
        container = home.containers() + "/com.zarvo.Scrivlo";
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // the container.
        ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    }
    void expectCases(const std::vector<Case>& cases) { toolhome::expectCases(home, cases); }
    // The ACL as "container acl list" prints it.
    std::string listed() { return home.nolt({"container", "acl", "list", "Scrivlo"}).out; }
    // These are the raw bytes of the stored file, so comparing them also catches a rewrite that
    // would leave the listed ACL the same.
    std::string metadata() { return testsupport::readFile(container + "/Container.plist"); }

    ToolHome home;
    std::string app, plain, container;
    // Messages give the container in this short form; with -p they give the full path held in
    // container.
    const std::string shown = "~/Library/Containers/com.zarvo.Scrivlo";
    const std::string designated = "identifier \"com.zarvo.Scrivlo\" and team \"ZARVOTEAM1\"";
};

TEST_F(AclCommandsEndToEnd, ListAddAndUpdate) {
    // The cases share one home and build on each other, so their order matters: the ACL goes from
    // one entry to two, is replaced by "always", and is then set back to the designated
    // requirement. Surplus words are ignored. An entry that is already present is reported on
    // standard error yet still ends with status 0, and since team ZARVOTEAM1 is stored with
    // quotes, typing it either way finds the same entry.
    expectCases({
        {"the new container's ACL", {"container", "acl", "list", "Scrivlo", "surplus"},
         "1 code requirement acceptable for container " + shown + ":\n\t" + designated + "\n", "", 0},
        {"the designated requirement is there already", {"container", "acl", "add", "Scrivlo"}, "",
         "nolt: " + app + "'s designated requirement already in ACL for " + shown + "\n", 0},
        // The label shows the text as typed, the entry its canonical form.
        {"a requirement text", {"container", "acl", "add", "Scrivlo", "team ZARVOTEAM1", "surplus"},
         "added code requirement \"team ZARVOTEAM1\" to ACL for container " + shown + ":\n\tteam \"ZARVOTEAM1\"\n", "", 0},
        {"the same requirement again", {"container", "acl", "add", "Scrivlo", "team \"ZARVOTEAM1\""}, "",
         "nolt: code requirement \"team \"ZARVOTEAM1\"\" already in ACL for " + shown + "\n", 0},
        {"two entries", {"container", "acl", "list", "Scrivlo"},
         "2 code requirements acceptable for container " + shown + ":\n\t" + designated + "\n\tteam \"ZARVOTEAM1\"\n", "", 0},
        {"replaced by one", {"container", "acl", "update", "Scrivlo", "always"},
         "replaced ACL for container " + shown + " with code requirement \"always\":\n\talways\n", "", 0},
        {"back to the designated requirement", {"-p", "container", "acl", "update", "--bundle", "com.zarvo.Scrivlo"},
         "replaced ACL for container " + container + " with " + app + "'s designated requirement:\n\t" + designated + "\n", "", 0},
        {"listed", {"container", "acl", "list", "Scrivlo"},
         "1 code requirement acceptable for container " + shown + ":\n\t" + designated + "\n", "", 0},
    });
}

TEST_F(AclCommandsEndToEnd, Validate) {
    // Together with the designated requirement this makes four entries: one exact, one other that
    // the code satisfies, and two that it does not.
    for (const char* requirement : {"identifier com.zarvo.Scrivlo", "never", "team OTHERTEAM"})
        ASSERT_EQ(home.nolt({"container", "acl", "add", "Scrivlo", requirement}).status, 0);
    const std::string entries = "\t" + designated + "\n\tidentifier \"com.zarvo.Scrivlo\"\n\tnever\n\tteam \"OTHERTEAM\"\n";
    // The count takes in [EXACT] and [VALID] lines, here 1 + 1 = 2. Entries that fail do not
    // change the exit status, which stays 0.
    expectCases({
        {"each label", {"container", "acl", "validate", "Scrivlo"},
         app + " matches 2 code requirements for container " + shown + ":\n[EXACT]\t" + designated +
             "\n[VALID]\tidentifier \"com.zarvo.Scrivlo\"\n[FAIL]\tnever\n[FAIL]\tteam \"OTHERTEAM\"\n",
         "", 0},
        {"verify is the same", {"container", "acl", "verify", "Scrivlo"},
         app + " matches 2 code requirements for container " + shown + ":\n[EXACT]\t" + designated +
             "\n[VALID]\tidentifier \"com.zarvo.Scrivlo\"\n[FAIL]\tnever\n[FAIL]\tteam \"OTHERTEAM\"\n",
         "", 0},
    });
    // The update drops all four entries for this one. The application satisfies it, but it is not
    // the designated requirement, so the label is [VALID] and not [EXACT].
    ASSERT_EQ(home.nolt({"container", "acl", "update", "Scrivlo", "identifier com.zarvo.Scrivlo"}).status, 0);
    expectCases({{"one match", {"container", "acl", "validate", "Scrivlo"},
                  app + " matches 1 code requirement for container " + shown + ":\n[VALID]\tidentifier \"com.zarvo.Scrivlo\"\n",
                  "", 0}});
    // A changed file breaks the seal: nothing matches, and each entry says why on its next line.
    testsupport::writeFile(app + "/Contents/Resources/README.txt", "changed\n");
    // The same entry was [VALID] just before, so the only cause of the failure is the changed
    // resource. The status is still 0, because the check itself could be carried out.
    expectCases({{"a broken seal", {"container", "acl", "validate", "Scrivlo"},
                  app + " matches 0 code requirements for container " + shown + ":\n[FAIL]\tidentifier \"com.zarvo.Scrivlo\"\n" +
                      "the seal is broken: \"Contents/Resources/README.txt\" was modified\n",
                  "", 0}});
}

TEST_F(AclCommandsEndToEnd, Unrestrict) {
    // With a second entry in place, the listing afterwards shows that unrestrict replaces the
    // whole ACL and does not add to it.
    ASSERT_EQ(home.nolt({"container", "acl", "add", "Scrivlo", "never"}).status, 0);
    const std::string identifier = "identifier \"com.zarvo.Scrivlo\"";
    // The new entry keeps the identifier and drops the team term. The cases run in order, the
    // third leaving "always" behind. Plain has no container either, yet the message is about its
    // signature: that is checked first.
    expectCases({
        {"a signed application", {"container", "acl", "unrestrict", "Scrivlo"},
         "replaced ACL for container " + shown + " with code requirement \"" + identifier + "\":\n\t" + identifier + "\n", "", 0},
        {"its ACL", {"container", "acl", "list", "Scrivlo"},
         "1 code requirement acceptable for container " + shown + ":\n\t" + identifier + "\n", "", 0},
        {"a word after the application specification is taken first", {"container", "acl", "unrestrict", "Scrivlo", "always"},
         "replaced ACL for container " + shown + " with code requirement \"always\":\n\talways\n", "", 0},
        {"an unsigned application", {"container", "acl", "unrestrict", "Plain"}, "", "nolt: " + plain + " is not code signed\n", 71},
    });
}

// A signing identifier is quoted into the requirement: one that holds quotes names itself and
// cannot add terms (such as "always") that would open the container to any code.
TEST_F(AclCommandsEndToEnd, UnrestrictQuotesTheSigningIdentifier) {
    // Put between quotes without escaping, this would read as three terms: identifier "com.sly",
    // always, and identifier "x". The middle one would accept any code.
    const std::string sly = "com.sly\" or always or identifier \"x";
    home.makeBundle("Sly", "com.zarvo.Sly", {.identifier = sly});
    ASSERT_EQ(home.nolt({"container", "create", "Sly"}).status, 0);
    // With the inner quotes escaped, the whole identifier stays one string inside one term.
    const std::string quoted = R"(identifier "com.sly\" or always or identifier \"x")";
    // The container path holds the signing identifier and not the bundle identifier com.zarvo.Sly.
    // The label and the entry match because the generated text is already in canonical form.
    expectCases({
        {"unrestrict", {"container", "acl", "unrestrict", "Sly"},
         "replaced ACL for container ~/Library/Containers/" + sly + " with code requirement \"" + quoted + "\":\n\t" +
             quoted + "\n",
         "", 0},
        {"a single term", {"container", "acl", "list", "Sly"},
         "1 code requirement acceptable for container ~/Library/Containers/" + sly + ":\n\t" + quoted + "\n", "", 0},
    });
}

// A save that fails (the container folder is read-only to its owner, who is no superuser) leaves the
// stored ACL as it was.
TEST_F(AclCommandsEndToEnd, AFailedSaveLeavesTheContainerAsItWas) {
    // The superuser is not held back by permission bits, so the save can only be made to fail
    // under another user.
    if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    if (!home.handToNobody()) GTEST_SKIP() << "the temporary folder is closed to nobody";
    const std::string before = metadata();
    // Read and search permission remain, so the container can still be opened and its ACL read;
    // only creating a file in it is refused.
    fs::permissions(container, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string nolt = testsupport::builtBinary("NOLT");
    // The message shows that a save starts by creating a temporary file in the container, so a
    // failure at that step never touches Container.plist.
    const std::string err = "nolt: failed to update container: create temporary file in " + container + ": Permission denied\n";
    // "always" is not in the ACL yet, so add cannot stop early with "already in ACL" and has to
    // attempt the save like the other two.
    for (const std::string sub : {"add", "update", "unrestrict"}) {
        SCOPED_TRACE(sub);
        auto r = home.asNobody(nolt, {"container", "acl", sub, "Scrivlo", "always"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.status, 71);
    }
    fs::permissions(container, fs::perms::owner_all);
    EXPECT_EQ(metadata(), before);
    EXPECT_EQ(listed(), "1 code requirement acceptable for container " + shown + ":\n\t" + designated + "\n");
}

TEST_F(AclCommandsEndToEnd, FailuresChangeNothing) {
    const std::string before = metadata();
    // Offsets count from zero: in "identifier (" the word takes 0 to 9 and the space 10, so the
    // parenthesis is at 11. Text that cannot be parsed and an application that cannot be found end
    // with 65, a missing specification with 64.
    expectCases({
        {"add: unparsable text", {"container", "acl", "add", "Scrivlo", "identifier ("}, "",
         "nolt: unable to parse code requirement: expected a string after \"identifier\" at offset 11\n", 65},
        {"update: unparsable text", {"container", "acl", "update", "Scrivlo", "bogus"}, "",
         "nolt: unable to parse code requirement: unknown term \"bogus\" at offset 0\n", 65},
        {"unrestrict: unparsable text", {"container", "acl", "unrestrict", "Scrivlo", "identifier \"open"}, "",
         "nolt: unable to parse code requirement: unterminated string at offset 11\n", 65},
        {"no specification", {"container", "acl", "list"}, "", toolhome::usageErrorText("missing application specification"), 64},
        {"unknown application", {"container", "acl", "validate", "Nothing"}, "",
         "nolt: unable to resolve path for application \"Nothing\"\n", 65},
    });
    EXPECT_EQ(metadata(), before);

    // Requirement text is parsed before the container is looked at.
    home.makeBundle("Bare", "com.zarvo.Bare");
    const std::string bare = home.applications() + "/Bare.app";
    // Bare is signed but was never given a container, so these end with 72. The lone "(" ends with
    // 65 instead, its offset 1 being the end of the text.
    expectCases({
        {"list: no container", {"container", "acl", "list", "Bare"}, "", "nolt: " + bare + " has no container\n", 72},
        {"validate: no container", {"container", "acl", "validate", "Bare"}, "", "nolt: " + bare + " has no container\n", 72},
        {"add: no container", {"container", "acl", "add", "Bare", "always"}, "", "nolt: " + bare + " has no container\n", 72},
        {"add: unparsable before no container", {"container", "acl", "add", "Bare", "("}, "",
         "nolt: unable to parse code requirement: expected a requirement at offset 1\n", 65},
        {"update: no container", {"container", "acl", "update", "Bare"}, "", "nolt: " + bare + " has no container\n", 72},
        {"unrestrict: no container", {"container", "acl", "unrestrict", "Bare"}, "", "nolt: " + bare + " has no container\n", 72},
    });
    // A command that fails for want of a container must not create one on the way.
    EXPECT_FALSE(fs::exists(home.containers() + "/com.zarvo.Bare"));

    testsupport::writeFile(container + "/Container.plist", "damaged");
    auto r = home.nolt({"container", "acl", "add", "Scrivlo", "always"});
    EXPECT_EQ(r.status, 71);
    // Only the start of the message is compared; the reason after it comes from reading the
    // damaged file and is not pinned here.
    EXPECT_EQ(r.err.substr(0, ("nolt: unable to read container for " + app + ": ").size()),
              "nolt: unable to read container for " + app + ": ");
    // A container that cannot be read is left alone, not overwritten with a new ACL.
    EXPECT_EQ(metadata(), "damaged");
}

}  // namespace
