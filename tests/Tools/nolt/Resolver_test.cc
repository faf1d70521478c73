// The application specification resolver and the container-to-application lookup in-process, with a
// fake host: every form, the words each consumes, each failure's message and status, and the
// reading of process ids.
#include "Resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "FakeHost.h"

namespace {

using fakehost::capture;
using fakehost::FakeWorld;
using fakehost::posixError;

// The key that ties the fake's tables together: the bundle, its name, its identifier and the
// container records all refer to the application by this path.
const char* kApp = "/home/tester/Applications/Scrivlo.app";

class ResolverTest : public ::testing::Test {
protected:
    // Makes one application reachable by name, by bundle identifier, by path and as process 4242.
    // All of these lead to the same identity object, so a test can compare the result with app.
    void SetUp() override {
        setenv("HOME", "/home/tester", 1);
        app = world.addBundle(kApp, "com.zarvo.Scrivlo");
        world.applicationsByName["Scrivlo"] = kApp;
        world.applicationsByBundleIdentifier["com.zarvo.Scrivlo"] = kApp;
        world.processes[4242] = app;
        world.install();
    }
    FakeWorld world;
    std::shared_ptr<fakehost::FakeIdentity> app;
};

// The resolver removes the words it uses from the list it is given, so the list left over shows
// how many each form took: one for a plain name, two for an option with its value.
TEST_F(ResolverTest, EveryFormResolvesAndConsumesOnlyItsOwnWords) {
    auto record = world.addContainer("com.zarvo.Scrivlo", "/home/tester/Library/Containers/com.zarvo.Scrivlo", {});
    // The path back from a container to its application: the validation information holds a
    // dictionary of parameters, whose application_bundle entry is the bundle path.
    record->validationInfo = veyla::Dictionary{
        {"SandboxProfileDataValidationParametersKey", veyla::Dictionary{{"application_bundle", kApp}}}};
    struct Case {
        nolt::WordList words;
        pid_t pid;
    };
    const Case cases[] = {
        {{"Scrivlo", "extra", "more"}, 0},
        {{"-b", "com.zarvo.Scrivlo", "extra", "more"}, 0},
        {{"-bundle", "com.zarvo.Scrivlo", "extra", "more"}, 0},
        {{"--bundle", "com.zarvo.Scrivlo", "extra", "more"}, 0},
        {{"-f", kApp, "extra", "more"}, 0},
        {{"-file", kApp, "extra", "more"}, 0},
        {{"--file", kApp, "extra", "more"}, 0},
        {{"-p", "4242", "extra", "more"}, 4242},
        {{"-pid", "4242", "extra", "more"}, 4242},
        {{"--pid", "4242", "extra", "more"}, 4242},
        {{"--container-path", "/home/tester/Library/Containers/com.zarvo.Scrivlo", "extra", "more"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front());
        // The cases are constant and the resolver changes its list, so it works on a copy.
        nolt::WordList words = c.words;
        // Starts at -1, which no case expects, so the 0 of the forms that name no process must
        // have been written by the resolver.
        pid_t pid = -1;
        veyla::CodeIdentityRef identity;
        auto outcome = capture([&] { identity = nolt::codeIdentityForApplicationSpecification(words, &pid); });
        EXPECT_FALSE(outcome.status);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(identity, app);
        EXPECT_EQ(pid, c.pid);
        EXPECT_EQ(words, (nolt::WordList{"extra", "more"}));
    }
}

TEST_F(ResolverTest, EachFailureEndsWithItsMessageAndStatus) {
    world.bundles.erase(kApp);  // the workspace still knows the path, but no identity can be made
    // The name still resolves to a path whose bundle was erased above, so this case passes the
    // name lookup and fails with 69 instead of 65.
    world.applicationsByName["Broken"] = kApp;
    struct Case {
        nolt::WordList words;
        int status;
        std::string message;
    };
    // The order of the cases follows the resolver's stages: a missing word, then a name or
    // identifier that leads nowhere, then an identity that cannot be loaded. "-B" shows that
    // option words are matched with their case; it is looked up as a name, and its second word
    // plays no part.
    const Case cases[] = {
        {{}, 64, "missing application specification"},
        {{"-b"}, 64, "bundle identifier not specified"},
        {{"--bundle"}, 64, "bundle identifier not specified"},
        {{"-file"}, 64, "application path not specified"},
        {{"--pid"}, 64, "process identifier not specified"},
        {{"--container-path"}, 64, "container path not specified"},
        {{"--bundle", "com.nobody.Nothing"}, 65, "unable to resolve application path for bundle \"com.nobody.Nothing\""},
        {{"Nothing"}, 65, "unable to resolve path for application \"Nothing\""},
        // A word with a dash that is no option word is an application name.
        {{"--name", "Scrivlo"}, 65, "unable to resolve path for application \"--name\""},
        {{"-B", "com.zarvo.Scrivlo"}, 65, "unable to resolve path for application \"-B\""},
        {{"Broken"}, 69, std::string("unable to load code identity for ") + kApp + ": no application bundle at " + kApp},
        {{"-f", "/tmp/not-a-bundle"}, 69, "unable to load code identity for /tmp/not-a-bundle: no application bundle at /tmp/not-a-bundle"},
        {{"-p", "77"}, 69, "unable to load code identity of pid 77: No such process"},
        {{"-p", "nonsense"}, 69, "unable to load code identity of pid 0: No such process"},
        {{"-p", "-5"}, 69, "unable to load code identity of pid 4294967291: No such process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        nolt::WordList words = c.words;
        auto outcome = capture([&] { nolt::codeIdentityForApplicationSpecification(words); });
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, "");
        std::string expected = "nolt: " + c.message + "\n";
        // A usage error is followed by the usage text, of which the first line is enough here, so
        // the comparison below covers just the expected length.
        if (c.status == 64) expected += "usage: nolt [-p] [-l] <command> [args]\n";
        EXPECT_EQ(outcome.err.substr(0, expected.size()), expected);
    }
}

TEST_F(ResolverTest, ProcessIdsAreReadLikeTheCLibraryReadsIntegers) {
    // Leading white space is skipped, one sign is accepted and digits are read in base ten up to
    // the first other character. So "0x10" stops at the x and gives 0, "- 5" stops at the space
    // after the sign, and "3 4" gives 3. Numbers out of range stop at the nearest limit of int.
    // The lower limit is written as -2147483647 - 1 because 2147483648 does not fit an int before
    // the minus is applied.
    const std::pair<std::string, pid_t> cases[] = {
        {"4242", 4242},         {"12abc", 12},         {"-5", -5},          {"+7", 7},
        {"  \t\n 3", 3},        {"abc", 0},            {"", 0},             {"0x10", 0},
        {"- 5", 0},             {"3 4", 3},            {"007", 7},          {"2147483647", 2147483647},
        {"2147483648", 2147483647}, {"99999999999", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"-99999999999", -2147483647 - 1}, {"123456789012345678901234567890", 2147483647},
    };
    for (const auto& [word, expected] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(nolt::processIdentifierFromWord(word), expected);
        // The resolver asks the host for exactly that process and reports it in the pid location.
        world.pidsAsked.clear();
        nolt::WordList words{"--pid", word};
        // None of the cases expects 1, so a location left unwritten would be noticed.
        pid_t pid = 1;
        // Apart from 4242 the fake has no such process, so these calls end in failure, which
        // capture takes in. The pid must therefore be stored even when no identity can be loaded.
        capture([&] { nolt::codeIdentityForApplicationSpecification(words, &pid); });
        EXPECT_EQ(world.pidsAsked, std::vector<pid_t>{expected});
        EXPECT_EQ(pid, expected);
    }
}

TEST_F(ResolverTest, ARelativeFilePathIsTakenFromTheCurrentFolderAndShownAsTyped) {
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    nolt::WordList words{"--file", "./Some/../Rel.app"};
    auto outcome = capture([&] { nolt::codeIdentityForApplicationSpecification(words); });
    // The host is given a full path with the dot and the step up already worked out:
    // "./Some/../Rel.app" becomes the current folder followed by "/Rel.app". The message below
    // contains both forms, the typed one from nolt and the full one from the host's error.
    EXPECT_EQ(world.bundlePathsAsked, std::vector<std::string>{std::string(cwd) + "/Rel.app"});
    EXPECT_EQ(outcome.status, 69);
    EXPECT_EQ(outcome.err, "nolt: unable to load code identity for ./Some/../Rel.app: no application bundle at " +
                               std::string(cwd) + "/Rel.app\n");
}

class ContainerLookupTest : public ResolverTest {
protected:
    void SetUp() override {
        // The base part adds the bundle that the record below names. Without it the lookup would
        // end at the recorded application being gone.
        ResolverTest::SetUp();
        // The containers folder is a link: the lookup works on the resolved path.
        world.realPaths["/home/tester/Library/Containers/com.zarvo.Scrivlo"] = kReal;
        record = world.addContainer("com.zarvo.Scrivlo", kReal, {});
        record->validationInfo = veyla::Dictionary{
            {"SandboxProfileDataValidationParametersKey", veyla::Dictionary{{"application_bundle", kApp}}}};
    }
    static constexpr const char* kReal = "/data/Containers/com.zarvo.Scrivlo";
    std::shared_ptr<fakehost::ContainerRecord> record;
};

// The path is tidied as text first and its links are resolved afterwards. The typed path loses its
// tilde, doubled slash, dot, "x/.." and trailing slash, the host is asked once for the real path
// of the result, and the container is opened at kReal.
TEST_F(ContainerLookupTest, TheOwnerIsFoundFromTheStandardisedRealPath) {
    veyla::CodeIdentityRef identity;
    auto outcome = capture([&] {
        identity = nolt::codeIdentityForContainerAtPathWithFatalFailure("~/Library//Containers/./x/../com.zarvo.Scrivlo/", true);
    });
    EXPECT_EQ(identity, app);
    EXPECT_EQ(outcome.out + outcome.err, "");
    EXPECT_EQ(world.realPathCalls, std::vector<std::string>{"/home/tester/Library/Containers/com.zarvo.Scrivlo"});
    EXPECT_EQ(world.initWithPathCalls, std::vector<std::string>{kReal});
}

TEST_F(ContainerLookupTest, APermissionsErrorOnOpeningIsRepairedForTheContainerNamedByTheFolder) {
    // The script holds one error, which the first open uses up. The second open finds the script
    // empty and gets the container record, so the retry succeeds.
    world.initWithPathScript.push_back(posixError(EACCES, "Permission denied", kReal));
    veyla::CodeIdentityRef identity;
    auto outcome = capture([&] {
        identity = nolt::codeIdentityForContainerAtPathWithFatalFailure("/home/tester/Library/Containers/com.zarvo.Scrivlo", true);
    });
    EXPECT_EQ(identity, app);
    EXPECT_EQ(outcome.out + outcome.err, "");
    // The service is addressed by the last part of the folder's path, as no container has been
    // opened yet that could supply a name.
    EXPECT_EQ(world.repairClientNames, std::vector<std::string>{"com.zarvo.Scrivlo"});
    // One repair comes before the second open and one after it, as in any step that is cured by a
    // repair.
    EXPECT_EQ(world.doRepairCalls, 2);
    EXPECT_EQ(world.initWithPathCalls.size(), 2u);
}

// The five failures are run twice, once fatal and once not. The printed text must be the same both
// times; what differs is whether the program ends with 1 or the lookup returns null.
TEST_F(ContainerLookupTest, EachFailureReportsAndEndsWithStatusOneOnlyWhenFatal) {
    const std::string path = "/home/tester/Library/Containers/com.zarvo.Scrivlo";
    struct Case {
        const char* name;
        // Damages one thing in a freshly built world, so that the lookup fails at the stage the
        // case is about.
        std::function<void()> setUp;
        std::string out;
        std::string err;
    };
    // Failures to open the container are told on standard output in the lines of the repair step,
    // later ones on standard error as a single nolt message. The EPERM error is made without a
    // path, so its information has no detail lines, while the missing container's error names
    // kReal and gets them.
    const Case cases[] = {
        {"the folder is no container",
         [&] { world.containersByPath.clear(); },
         std::string("   Failed to open container for determination of the application:\n"
                     "   Error Information: domain: QuPOSIXErrorDomain; code: 2\n"
                     "      PermissionDetails: ") + kReal + ": owner 0 mode 0700\n" +
             "      QuFilePathErrorKey: " + kReal + "\n" +
             "      kVeylaContainerErrorsHasPermissionsDataKey: YES\n" +
             "   Could not open container for path: " + kReal + "\n",
         ""},
        {"the permission repair fails",
         [&] {
             world.initWithPathScript.push_back(posixError(EPERM, "Operation not permitted"));
             world.repairResults = {3};
         },
         "   Failed to open container for determination of the application after permission repair (result 3)\n"
         "   Error Information: domain: QuPOSIXErrorDomain; code: 1\n"
         "   Could not open container for path: " + std::string(kReal) + "\n",
         ""},
        {"no validation information", [&] { record->validationInfo.reset(); }, "",
         std::string("nolt: **** failed to get application bundle path from container at: ") + kReal + "\n"},
        {"a bundle path that is no string",
         [&] {
             record->validationInfo = veyla::Dictionary{
                 {"SandboxProfileDataValidationParametersKey", veyla::Dictionary{{"application_bundle", 5}}}};
         },
         "", std::string("nolt: **** failed to get application bundle path from container at: ") + kReal + "\n"},
        {"the recorded application is gone", [&] { world.bundles.clear(); }, "",
         std::string("nolt: **** failed to get CodeIdenity for container path: ") + kReal + ", bundle path: " + kApp + "\n"},
    };
    for (bool fatal : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fatal ? " (fatal)" : ""));
            world.initWithPathScript.clear();
            world.repairResults.clear();
            // Called again by hand because the fixture is built once for the whole test, while the
            // cases remove containers, bundles or validation information. It also points record at
            // the new container record, which the case's setUp then changes.
            SetUp();
            c.setUp();
            // Starts as a valid identity, so a null afterwards must come from the lookup. In the
            // fatal runs the call does not return, the variable keeps this value, and so null is
            // expected only when the failure is not fatal.
            veyla::CodeIdentityRef identity = app;
            auto outcome = capture([&] { identity = nolt::codeIdentityForContainerAtPathWithFatalFailure(path, fatal); });
            EXPECT_EQ(outcome.status, fatal ? std::optional<int>(1) : std::nullopt);
            if (!fatal) {
                EXPECT_EQ(identity, nullptr);
            }
            EXPECT_EQ(outcome.out, c.out);
            EXPECT_EQ(outcome.err, c.err);
        }
    }
}

}  // namespace
