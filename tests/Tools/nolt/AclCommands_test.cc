// The container ACL commands in-process, with a fake host: output, status, and the ACL the store
// keeps afterwards, for the main paths and every failure (including those the real host cannot be
// made to produce: failed saves, validation errors other than a mismatch).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "Commands.h"
#include "FakeHost.h"

namespace {

using fakehost::capture;
using fakehost::FakeWorld;

const std::string kApp = fakehost::kScrivloPath;
const std::string kContainer = fakehost::kScrivloContainer;
const std::string kShown = "~/Library/Containers/com.zarvo.Scrivlo";
// Validation and parse results in the fake world are looked up by requirement text, so this string
// has to match the stored entry character for character.
const std::string kDesignated = "identifier \"com.zarvo.Scrivlo\" and team \"T1\"";
using Texts = std::vector<std::string>;

// One run of a command: how the world differs from the default, the words given, and what must
// come out.
struct Case {
    const char* name;
    // Runs after the defaults are in place and before the world is installed, so it can override
    // any of them.
    std::function<void(FakeWorld&)> setUp;
    nolt::WordList words;
    std::string out;
    std::string err;
    // Empty when the command returns normally without setting an exit status, which is also so
    // when an entry was already present.
    std::optional<int> status;
    // Not compared when setUp has removed the container; such cases leave it empty.
    Texts storedACL;  // the ACL the store keeps afterwards
};

// The record is shared with the world, so changes made through the result are what the command
// sees. It throws if the container has been removed.
std::shared_ptr<fakehost::ContainerRecord> scrivlo(FakeWorld& w) { return w.containers.at("com.zarvo.Scrivlo"); }

// Runs command on each case in a fresh world: Scrivlo, whose container's ACL is its designated
// requirement, which it satisfies.
void runCases(void (*command)(nolt::WordList&), const std::vector<Case>& cases) {
    fakehost::runCommandCases<Case>(
        command, cases,
        [](FakeWorld& world, const Case& c) {
            fakehost::addScrivlo(world, {kDesignated});
            world.validation[kDesignated] = {};
            world.parseErrors["identifier ("] = "unexpected end of text after \"(\" at offset 12";
            c.setUp(world);
        },
        [](FakeWorld& world, const Case& c) {
            if (world.containers.contains("com.zarvo.Scrivlo")) {
                EXPECT_EQ(scrivlo(world)->storedACL, c.storedACL);
            }
        });
}

auto nothing = [](FakeWorld&) {};
// Only the container goes; the application still resolves, so the command gets as far as finding
// none and ends with 72.
auto noContainer = [](FakeWorld& w) { w.containers.clear(); };
// The container exists but cannot be opened. The expected message names the application and the
// reason, not the container path given here.
auto unreadable = [](FakeWorld& w) { w.openError = fakehost::posixError(EIO, "Input/output error", kContainer); };
// Opening still works, so the command gets as far as saving. The stored ACL must then be the one
// from before, even though the change had been made ready.
auto failingSave = [](FakeWorld& w) { scrivlo(w)->saveError = fakehost::posixError(ENOSPC, "No space left on device"); };
// The container must not even be opened: opening it would fail with status 71.
auto parseBeforeOpen = [](FakeWorld& w) { w.openError = veyla::Error::osStatus(-9, "opened too early"); };

TEST(AclCommands, List) {
    // Entries are listed in stored order, not sorted. The noun is singular for exactly one entry,
    // so an empty ACL reads "0 code requirements" and is no error.
    runCases(nolt::aclListCommand,
             {
                 {"one requirement", nothing, {"Scrivlo", "surplus"},
                  "1 code requirement acceptable for container " + kShown + ":\n\t" + kDesignated + "\n", "", {}, {kDesignated}},
                 {"none", [](FakeWorld& w) { scrivlo(w)->storedACL.clear(); }, {"Scrivlo"},
                  "0 code requirements acceptable for container " + kShown + ":\n", "", {}, {}},
                 {"several, in order", [](FakeWorld& w) { scrivlo(w)->storedACL = {"never", kDesignated, "always"}; },
                  {"Scrivlo"},
                  "3 code requirements acceptable for container " + kShown + ":\n\tnever\n\t" + kDesignated + "\n\talways\n",
                  "", {}, {"never", kDesignated, "always"}},
                 {"no container", noContainer, {"Scrivlo"}, "", "nolt: " + kApp + " has no container\n", 72, {}},
                 {"unreadable", unreadable, {"Scrivlo"}, "",
                  "nolt: unable to read container for " + kApp + ": Input/output error\n", 71, {kDesignated}},
             });
}

TEST(AclCommands, Validate) {
    // One entry for each outcome: exact, satisfied, plain mismatch, and a check that fails for
    // another reason. The count is 2, from the first two.
    const Texts mixed = {kDesignated, "always", "never", "sealed"};
    auto mixedACL = [mixed](FakeWorld& w) {
        scrivlo(w)->storedACL = mixed;
        w.validation["always"] = {};
        // Unlike a plain mismatch, this error carries a reason worth showing, so its text is
        // expected on the line after the [FAIL] entry.
        w.validation["sealed"] = veyla::failure(veyla::Error::osStatus(-67061, "the code's seal is broken: Contents/Resources/x"));
    };
    // A result of no matches, even from an empty ACL, is still a completed check and sets no exit
    // status.
    runCases(nolt::aclValidateCommand,
             {
                 {"each label", mixedACL, {"Scrivlo"},
                  kApp + " matches 2 code requirements for container " + kShown + ":\n[EXACT]\t" + kDesignated +
                      "\n[VALID]\talways\n[FAIL]\tnever\n[FAIL]\tsealed\nthe code's seal is broken: Contents/Resources/x\n",
                  "", {}, mixed},
                 {"one match", nothing, {"Scrivlo"},
                  kApp + " matches 1 code requirement for container " + kShown + ":\n[EXACT]\t" + kDesignated + "\n", "", {},
                  {kDesignated}},
                 // The designated requirement that the code does not satisfy is a plain failure.
                 {"no match", [](FakeWorld& w) { w.validation.clear(); }, {"Scrivlo"},
                  kApp + " matches 0 code requirements for container " + kShown + ":\n[FAIL]\t" + kDesignated + "\n", "", {},
                  {kDesignated}},
                 {"an empty ACL", [](FakeWorld& w) { scrivlo(w)->storedACL.clear(); }, {"Scrivlo"},
                  kApp + " matches 0 code requirements for container " + kShown + ":\n", "", {}, {}},
                 {"no container", noContainer, {"Scrivlo"}, "", "nolt: " + kApp + " has no container\n", 72, {}},
             });
}

// Checking the signature hashes every sealed file: it is done once per command, however long the
// ACL, and a signature that does not hold fails every entry with its reason.
TEST(AclCommands, ValidateChecksTheSignatureOnceForTheWholeACL) {
    // This test does not go through runCases, so it sets HOME itself; the expected output has the
    // container path in its ~ form.
    setenv("HOME", "/home/tester", 1);
    Texts acl;
    for (int i = 0; i < 50; ++i) acl.push_back(std::string("r").append(std::to_string(i)));
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "a broken signature" : "a sound signature");
        FakeWorld world;
        auto identity = world.addBundle(kApp, "com.zarvo.Scrivlo");
        world.applicationsByName["Scrivlo"] = kApp;
        world.addContainer("com.zarvo.Scrivlo", kContainer, acl);
        // The even entries r0, r2 up to r48 are satisfied, which gives the 25 matches expected
        // below. None of them is the designated requirement, so none is labelled [EXACT].
        for (int i = 0; i < 50; i += 2) world.validation[std::string("r").append(std::to_string(i))] = {};
        // The validation results stay in place, so the signature error has to outweigh them: r0 is
        // [VALID] in the first round and [FAIL] in the second.
        if (broken) identity->signatureError = veyla::Error::osStatus(-67205, "the seal is broken: \"Contents/x\" was modified");
        world.install();
        nolt::WordList words{"Scrivlo"};
        auto outcome = capture([&] { nolt::aclValidateCommand(words); });
        std::string expected = kApp + " matches " + (broken ? "0" : "25") + " code requirements for container " + kShown + ":\n";
        // The expected text is built by the same rule for both rounds. With a broken signature the
        // reason follows each of the 50 entries, although it was found only once.
        for (int i = 0; i < 50; ++i) {
            bool valid = !broken && i % 2 == 0;
            expected += std::string(valid ? "[VALID]" : "[FAIL]") + "\tr" + std::to_string(i) + "\n";
            if (broken) expected += "the seal is broken: \"Contents/x\" was modified\n";
        }
        EXPECT_EQ(outcome.out, expected);
        EXPECT_EQ(outcome.status, std::nullopt);
        // A check made per entry would give 50 here.
        EXPECT_EQ(identity->signatureChecks, 1);
    }
}

TEST(AclCommands, Add) {
    // A new entry goes to the end: {"never"} becomes {"never", designated}. Only the first word
    // after the application is taken as a requirement. The unparsable text ends with 65 although
    // opening would fail with 71, which shows that parsing comes first. In the last case the
    // bundle is registered again without a designated requirement, and the command reports it as
    // not signed.
    runCases(nolt::aclAddCommand,
             {
                 {"the designated requirement, already there", nothing, {"Scrivlo"}, "",
                  "nolt: " + kApp + "'s designated requirement already in ACL for " + kShown + "\n", {}, {kDesignated}},
                 {"the designated requirement", [](FakeWorld& w) { scrivlo(w)->storedACL = {"never"}; }, {"Scrivlo"},
                  "added " + kApp + "'s designated requirement to ACL for container " + kShown + ":\n\t" + kDesignated + "\n",
                  "", {}, {"never", kDesignated}},
                 {"a requirement text; further words ignored", nothing, {"Scrivlo", "always", "never"},
                  "added code requirement \"always\" to ACL for container " + kShown + ":\n\talways\n", "", {},
                  {kDesignated, "always"}},
                 {"a requirement text already there", nothing, {"Scrivlo", kDesignated}, "",
                  "nolt: code requirement \"" + kDesignated + "\" already in ACL for " + kShown + "\n", {}, {kDesignated}},
                 {"unparsable text", parseBeforeOpen, {"Scrivlo", "identifier ("}, "",
                  "nolt: unable to parse code requirement: unexpected end of text after \"(\" at offset 12\n", 65,
                  {kDesignated}},
                 {"the save fails", failingSave, {"Scrivlo", "always"}, "",
                  "nolt: failed to update container: No space left on device\n", 71, {kDesignated}},
                 {"no container", noContainer, {"Scrivlo", "always"}, "", "nolt: " + kApp + " has no container\n", 72, {}},
                 {"code without a designated requirement",
                  [](FakeWorld& w) { w.addBundle(kApp, "com.zarvo.Scrivlo")->designated = nullptr; },
                  {"Scrivlo"}, "", "nolt: " + kApp + " is not code signed\n", 71, {kDesignated}},
             });
}

TEST(AclCommands, Update) {
    // Unlike add, update does not keep what was there: {"never", "always"} becomes the designated
    // requirement alone. In the three failing cases the old ACL has to survive in full.
    runCases(nolt::aclUpdateCommand,
             {
                 {"the designated requirement", [](FakeWorld& w) { scrivlo(w)->storedACL = {"never", "always"}; }, {"Scrivlo"},
                  "replaced ACL for container " + kShown + " with " + kApp + "'s designated requirement:\n\t" + kDesignated + "\n",
                  "", {}, {kDesignated}},
                 {"a requirement text; further words ignored", nothing, {"Scrivlo", "always", "never"},
                  "replaced ACL for container " + kShown + " with code requirement \"always\":\n\talways\n", "", {}, {"always"}},
                 {"unparsable text", parseBeforeOpen, {"Scrivlo", "identifier ("}, "",
                  "nolt: unable to parse code requirement: unexpected end of text after \"(\" at offset 12\n", 65,
                  {kDesignated}},
                 {"the save fails", failingSave, {"Scrivlo", "always"}, "",
                  "nolt: failed to update container: No space left on device\n", 71, {kDesignated}},
                 {"unreadable", unreadable, {"Scrivlo"}, "",
                  "nolt: unable to read container for " + kApp + ": Input/output error\n", 71, {kDesignated}},
             });
}

TEST(AclCommands, Unrestrict) {
    // This is the designated requirement without its team term, so code signed with the same
    // identifier by another team would satisfy it too.
    const std::string idRequirement = "identifier \"com.zarvo.Scrivlo\"";
    // The command puts its own requirement after the given words and then replaces the ACL as
    // update does. As only the first requirement word counts, an "always" typed by the user wins
    // over the generated text.
    runCases(nolt::aclUnrestrictCommand,
             {
                 {"a signed application", [](FakeWorld& w) { scrivlo(w)->storedACL = {"never", kDesignated}; },
                  {"Scrivlo"},
                  "replaced ACL for container " + kShown + " with code requirement \"" + idRequirement + "\":\n\t" +
                      idRequirement + "\n",
                  "", {}, {idRequirement}},
                 // A word after the application specification is taken before the appended one.
                 {"a word after the application specification", nothing, {"Scrivlo", "always"},
                  "replaced ACL for container " + kShown + " with code requirement \"always\":\n\talways\n", "", {}, {"always"}},
                 {"an unsigned application", [](FakeWorld& w) { w.addBundle(kApp, std::nullopt); }, {"Scrivlo"}, "",
                  "nolt: " + kApp + " is not code signed\n", 71, {kDesignated}},
                 {"the save fails", failingSave, {"Scrivlo"}, "", "nolt: failed to update container: No space left on device\n",
                  71, {kDesignated}},
                 {"no container", noContainer, {"Scrivlo"}, "", "nolt: " + kApp + " has no container\n", 72, {}},
             });
}

TEST(AclCommands, UnrestrictQuotesTheSigningIdentifierSoItCannotWidenTheRequirement) {
    setenv("HOME", "/home/tester", 1);
    FakeWorld world;
    const std::string sly = "com.sly\" or always or identifier \"x";
    world.addBundle(kApp, sly);
    world.applicationsByName["Sly"] = kApp;
    // The container is registered under the signing identifier, quotes and all, because that is
    // the key it is looked up by.
    world.addContainer(sly, kContainer, {"never"});
    world.install();
    nolt::WordList words{"Sly"};
    auto outcome = capture([&] { nolt::aclUnrestrictCommand(words); });
    EXPECT_FALSE(outcome.status);
    const std::string quoted = R"(identifier "com.sly\" or always or identifier \"x")";
    // The text is compared as it reaches the parser: one text, with the inner quotes escaped.
    // Checking the stored ACL alone would not show what had been parsed.
    EXPECT_EQ(world.requirementTextsParsed, Texts{quoted});
    EXPECT_EQ(world.containers.at(sly)->storedACL, Texts{quoted});
}

TEST(AclCommands, UnrestrictResolvesTheApplicationAgainForTheReplacement) {
    setenv("HOME", "/home/tester", 1);
    FakeWorld world;
    // The application is known here by process id alone, with no name registered, so --pid is the
    // only way to it.
    world.processes[808] = world.addBundle(kApp, "com.zarvo.Scrivlo");
    world.addContainer("com.zarvo.Scrivlo", kContainer, {"never"});
    world.install();
    nolt::WordList words{"--pid", "808"};
    auto outcome = capture([&] { nolt::aclUnrestrictCommand(words); });
    EXPECT_FALSE(outcome.status);
    // The first lookup is for the signing identifier, the second for the replacement, so the --pid
    // words must still be there after the first has read them.
    EXPECT_EQ(world.pidsAsked, (std::vector<pid_t>{808, 808}));
    EXPECT_EQ(world.containers.at("com.zarvo.Scrivlo")->storedACL, Texts{"identifier \"com.zarvo.Scrivlo\""});
}

}  // namespace
