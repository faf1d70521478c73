// The application specification through the real nolt and the real host: the failures each form
// can meet, with their messages and statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ToolHome.h"

namespace {

using toolhome::ToolHome;
using toolhome::usageErrorText;

// Entitlements with a single key set to true. The tests that need a container with a recorded
// owner build their application with them.
const std::string kSandboxed =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>com.zarvo.security.veyla</key>\n\t<true/>\n</dict>\n</plist>\n";

// The status tells how far the resolver got: 64 when the word after an option is missing, 65 when
// a name or bundle identifier leads to no application, 69 when a path or process is known but no
// code identity can be loaded for it.
TEST(ResolverEndToEnd, EachFailureOfASpecificationEndsWithItsMessageAndStatus) {
    ToolHome home;
    home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
    // A folder named like a bundle without the bundle's files.
    std::filesystem::create_directories(home.path("Applications/Hollow.app"));
    const std::string hollow = home.path("Applications/Hollow.app");
    struct Case {
        std::vector<std::string> appWords;
        int status;
        std::string err;
    };
    // Process ids are read leniently and printed unsigned. "abc" has no digits and gives 0; "-5"
    // is shown as 4294967291, which is 4294967296 - 5; "99999999999" is held at the largest int,
    // 2147483647; " 2147483646junk" loses its leading space and is read up to the first letter.
    // The Hollow folder is found by its name, so it fails with 69 and not 65.
    const Case cases[] = {
        {{}, 64, usageErrorText("missing application specification")},
        {{"-b"}, 64, usageErrorText("bundle identifier not specified")},
        {{"-bundle"}, 64, usageErrorText("bundle identifier not specified")},
        {{"--bundle"}, 64, usageErrorText("bundle identifier not specified")},
        {{"-f"}, 64, usageErrorText("application path not specified")},
        {{"--file"}, 64, usageErrorText("application path not specified")},
        {{"-pid"}, 64, usageErrorText("process identifier not specified")},
        {{"-p"}, 64, usageErrorText("process identifier not specified")},
        {{"--container-path"}, 64, usageErrorText("container path not specified")},
        {{"--bundle", "com.zarvo.Nothing", "surplus"}, 65, "nolt: unable to resolve application path for bundle \"com.zarvo.Nothing\"\n"},
        {{"Nothing"}, 65, "nolt: unable to resolve path for application \"Nothing\"\n"},
        // Names are exact and case-sensitive; an unknown dashed word is a name too.
        {{"scrivlo"}, 65, "nolt: unable to resolve path for application \"scrivlo\"\n"},
        {{"--name", "Scrivlo"}, 65, "nolt: unable to resolve path for application \"--name\"\n"},
        {{"Hollow"}, 69, "nolt: unable to load code identity for " + hollow + ": " +
                             "not an application bundle: Contents/Info.plist is missing\n"},
        {{"-f", "/tmp"}, 69, "nolt: unable to load code identity for /tmp: not an application bundle: the name does not end in \".app\"\n"},
        {{"-p", "abc"}, 69, "nolt: unable to load code identity of pid 0: No such process\n"},
        {{"--pid", "-5"}, 69, "nolt: unable to load code identity of pid 4294967291: No such process\n"},
        {{"--pid", "99999999999"}, 69, "nolt: unable to load code identity of pid 2147483647: No such process\n"},
        {{"--pid", " 2147483646junk"}, 69, "nolt: unable to load code identity of pid 2147483646: No such process\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"container", "path"};
        args.insert(args.end(), c.appWords.begin(), c.appWords.end());
        SCOPED_TRACE(testing::PrintToString(c.appWords));
        auto r = home.nolt(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// The forms are compared through the acl validate command, because its output names both the
// application's path and the container. Identical output for all of them shows that they ended at
// the same application.
TEST(ResolverEndToEnd, EveryFormNamesTheSameApplication) {
    ToolHome home;
    const std::string app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo", {.entitlements = kSandboxed});
    // The application takes on its sandbox once, which records it as the container's owner.
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    // The last three spell one folder differently: plainly, then with a tilde, a doubled slash, a
    // dot and a trailing slash, and then with a step up and down again. The expected output is the
    // same short path for all of them.
    const std::vector<std::vector<std::string>> appSpecifications = {
        {"Scrivlo"},
        {"Scrivlo.app"},
        {"-b", "com.zarvo.Scrivlo"},
        {"-bundle", "com.zarvo.Scrivlo"},
        {"-f", app},
        {"-file", app},
        {"--container-path", container},
        {"--container-path", "~/Library//Containers/./com.zarvo.Scrivlo/"},
        {"--container-path", home.path("Library/Containers/../Containers/com.zarvo.Scrivlo")},
    };
    for (const auto& appWords : appSpecifications) {
        SCOPED_TRACE(testing::PrintToString(appWords));
        std::vector<std::string> args{"container", "acl", "validate"};
        args.insert(args.end(), appWords.begin(), appWords.end());
        // A word after the specification must be left alone by the resolver, so it may change
        // neither the output nor the status.
        args.push_back("surplus");
        auto r = home.nolt(args);
        EXPECT_EQ(r.out, app + " matches 1 code requirement for container ~/Library/Containers/com.zarvo.Scrivlo:\n"
                               "[EXACT]\tidentifier \"com.zarvo.Scrivlo\" and team \"ZARVOTEAM1\"\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // A relative path is taken from the current folder; the application is named by its full path.
    for (const char* relative : {"Applications/Scrivlo.app", "./Applications/../Applications/Scrivlo.app/"}) {
        SCOPED_TRACE(relative);
        auto r = home.nolt({"container", "acl", "validate", "--file", relative}, home.home());
        // The text " matches " has 9 characters, so the comparison covers the application's full
        // path and that word, and leaves out the rest of the line.
        EXPECT_EQ(r.out.substr(0, app.size() + 9), app + " matches ");
        EXPECT_EQ(r.status, 0);
    }
}

TEST(ResolverEndToEnd, AContainerWhoseOwnerCannotBeFoundEndsWithStatusOne) {
    ToolHome home;
    const std::string app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo", {.entitlements = kSandboxed});
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    home.makeBundle("Bare", "com.zarvo.Bare");
    // Creating a container this way does not run the application, so the folder exists but has no
    // owner recorded in it.
    ASSERT_EQ(home.nolt({"container", "create", "Bare"}).status, 0);
    // The marker exists but is not a folder, so opening it as a container fails with code 20,
    // which is ENOTDIR on Linux, and not with a missing file.
    testsupport::writeFile(home.containers() + "/.marker", "");
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    const std::string bare = home.containers() + "/com.zarvo.Bare";
    const std::string marker = home.containers() + "/.marker";

    // A plain file: the open step's lines, with the permission details of the way to it.
    auto r = home.nolt({"container", "path", "--container-path", marker});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Only the beginning and the end of the output are compared. The part between them describes
    // the way to the file, which runs through a temporary folder.
    const std::string head = "   Failed to open container for determination of the application:\n"
                             "   Error Information: domain: QuPOSIXErrorDomain; code: 20\n"
                             "      QuFilePathErrorKey: " + marker + "\n"
                             "      kVeylaContainerErrorsHasPermissionsDataKey: YES\n"
                             "      kVeylaContainerErrorsPermissionsDataKey: (\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail = "        Path = " + marker + ";\n        Type = file;\n    }\n)\n"
                             "   Could not open container for path: " + marker + "\n";
    // The sizes are unsigned, so with output shorter than the tail the subtraction below would
    // wrap round and substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

    // A container that no application has run in records no owner.
    r = home.nolt({"container", "path", "--container-path", bare});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nolt: **** failed to get application bundle path from container at: " + bare + "\n");
    EXPECT_EQ(r.status, 1);

    // The recorded application has gone.
    std::filesystem::remove_all(app);
    r = home.nolt({"container", "path", "--container-path", container});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nolt: **** failed to get CodeIdenity for container path: " + container + ", bundle path: " + app + "\n");
    EXPECT_EQ(r.status, 1);
}

// The container is opened as a repair step: a container its owner cannot read is repaired and opened
// again; when the repair service cannot help, the step's lines tell why. Permissions apply only to an
// unprivileged user, so these runs drop to "nobody".
TEST(ResolverEndToEnd, AContainerWithDamagedPermissionsIsRepairedOnTheWay) {
    // Root passes permission checks on folders, so as root the damage made below would not stop
    // the container from being opened.
    if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run as nobody";
    ToolHome home;
    const std::string app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo", {.entitlements = kSandboxed});
    if (!home.handToNobody()) GTEST_SKIP() << "the temporary folder is closed to nobody";
    // The application runs once as nobody so that the container exists and records its owner.
    // Otherwise the runs below would end with the message about a missing bundle path.
    ASSERT_EQ(home.asNobody(app + "/Contents/Executables/Scrivlo", {}, {{"VEYLA_EXIT_AFTER_INIT", ""}}).status, 0);
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    const std::string nolt = testsupport::builtBinary("NOLT");

    // Takes read, write and search permission from the owner too, so opening the folder gives a
    // permissions error, the kind of failure that starts a repair.
    std::filesystem::permissions(container, std::filesystem::perms::none);
    auto r = home.asNobody(nolt, {"container", "path", "--container-path", container});
    EXPECT_EQ(r.out, "~/Library/Containers/com.zarvo.Scrivlo\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The mask leaves the owner's three bits, all of which the repair must have given back; the
    // bits of group and others are not compared.
    EXPECT_EQ(std::filesystem::status(container).permissions() & std::filesystem::perms::owner_all,
              std::filesystem::perms::owner_all);

    // The folder above the container cannot be repaired by the container's repair.
    std::filesystem::permissions(home.containers(), std::filesystem::perms::none);
    r = home.asNobody(nolt, {"container", "path", "--container-path", container});
    // Opened again before the checks, because a failing ASSERT below would leave the test with the
    // folder still closed.
    std::filesystem::permissions(home.containers(), std::filesystem::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Here the container's own mode is in order, but without search permission on its parent the
    // path cannot be walked, so both the open and the repair fail. Code 13 is EACCES.
    const std::string head =
        "   Failed to open container for determination of the application after permission repair (not permitted)\n"
        "   Error Information: domain: QuPOSIXErrorDomain; code: 13\n"
        "      QuFilePathErrorKey: " + container + "\n"
        "      kVeylaContainerErrorsHasPermissionsDataKey: YES\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail = "        Error = Permission denied;\n        Path = " + container + ";\n    }\n)\n"
                             "   Could not open container for path: " + container + "\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// The second argument makes the home the current folder. The path is looked up from there, yet the
// message repeats the typed word. The status is 69 and not 65 because -f skips the lookup by name,
// so the missing bundle shows only when its identity is loaded.
TEST(ResolverEndToEnd, ARelativeFilePathIsReportedAsTyped) {
    ToolHome home;
    auto r = home.nolt({"container", "path", "-f", "Applications/Gone.app"}, home.home());
    EXPECT_EQ(r.status, 69);
    EXPECT_EQ(r.err, "nolt: unable to load code identity for Applications/Gone.app: No such file or directory\n");
}

}  // namespace
