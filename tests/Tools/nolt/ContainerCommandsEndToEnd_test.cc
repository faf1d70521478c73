// The container lifecycle commands through the real nolt, against a temporary home with bundles
// signed by the real signing tool: output byte for byte, standard error and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "PropertyList/PropertyList.h"
#include "support/ToolHome.h"

namespace {

namespace fs = std::filesystem;
using toolhome::Case;
using toolhome::ToolHome;

// Rewrites one key of a container's metadata, as an older or damaged store would have left it.
void setMetadata(const std::string& container, const std::string& key, veyla::Value value) {
    // The metadata is read from and written back to this one path, so the next nolt run finds the
    // changed key where the store looks for it.
    const std::string file = container + "/Container.plist";
    auto metadata = veyla::plist::readDictionaryFile(file);
    // An ASSERT returns only from this helper: the calling test goes on with the failure recorded.
    // Here it also keeps the lines below from dereferencing an empty result.
    ASSERT_TRUE(metadata.has_value());
    (*metadata)[key] = std::move(value);
    // The whole dictionary is written back, so the keys that were not named keep the values that
    // were read.
    ASSERT_TRUE(veyla::plist::writeXMLPropertyListToPath(*metadata, file).has_value());
}

// Each test gets its own home holding one signed and one unsigned bundle, but no container. A test
// that needs one has to run "container create" first.
class ContainerCommandsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
        plain = home.makeBundle("Plain", "com.zarvo.Plain", {.sign = false});
        container = home.containers() + "/com.zarvo.Scrivlo";
        // The part of the message that "path" and "create" share for unsigned code; each command
        // puts its own prefix before it.
        unsignedText = "unsigned code at " + plain + " is not signed, so it has no container";
    }
    ToolHome home;
    std::string app, plain, container, unsignedText;
    // What nolt prints for the container without "-p". The member container holds the absolute
    // form, which is printed with "-p" and used here to reach the files.
    const std::string shown = "~/Library/Containers/com.zarvo.Scrivlo";
};

TEST_F(ContainerCommandsEndToEnd, Path) {
    // Each row gives a name, the arguments, then the expected output, standard error and status.
    // The place of "-p" decides its meaning: before the command word it asks for absolute paths,
    // after it the next word is a process id, and "abc" is taken as pid 0.
    expectCases(home, {
        {"by name, surplus words ignored", {"container", "path", "Scrivlo", "surplus"}, shown + "\n", "", 0},
        {"by bundle identifier", {"container", "path", "--bundle", "com.zarvo.Scrivlo"}, shown + "\n", "", 0},
        {"by file", {"container", "path", "-f", app}, shown + "\n", "", 0},
        {"absolute with -p", {"-p", "container", "path", "Scrivlo"}, container + "\n", "", 0},
        {"-p after the command word names a process", {"container", "path", "-p", "abc"}, "",
         "nolt: unable to load code identity of pid 0: No such process\n", 69},
        {"unsigned code", {"container", "path", "Plain"}, "",
         "nolt: cannot resolve container for " + plain + ": " + unsignedText + "\n", 71},
    });
    EXPECT_FALSE(fs::exists(container));  // "path" only reports where the store keeps it
}

TEST_F(ContainerCommandsEndToEnd, PathOfARunningProcess) {
    // A bundle whose executable waits: the identity of the process is that of its bundle.
    const std::string sleeper = home.makeBundle("Sleeper", "com.zarvo.Sleeper", {.executable = "/bin/sleep"});
    // The argument 60 keeps the process alive for up to a minute, long enough for the lookup by
    // pid below.
    toolhome::RunningProcess running(sleeper + "/Contents/Executables/Sleeper", {"60"});
    auto r = home.nolt({"container", "path", "--pid", std::to_string(running.pid())});
    EXPECT_EQ(r.out, "~/Library/Containers/com.zarvo.Sleeper\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ContainerCommandsEndToEnd, Create) {
    // The order of the rows matters: the second finds the container that the first made, and so
    // ends with 72 instead of making another.
    expectCases(home, {
        {"a new container", {"container", "create", "Scrivlo", "surplus"},
         "created container " + shown + " for " + app + " (version 3)\n", "", 0},
        {"one that exists", {"container", "create", "Scrivlo"}, "", "nolt: container for " + app + " already exists\n", 72},
        {"unsigned code", {"container", "create", "Plain"}, "",
         "nolt: unable to create container for " + plain + ": " + unsignedText + "\n", 71},
    });
    EXPECT_TRUE(fs::is_regular_file(container + "/Container.plist"));
    // A second bundle is needed because Scrivlo has its container by now and would only give
    // "already exists". With "-p" in front, the container is printed in its absolute form.
    auto r = home.nolt({"-p", "container", "create", "-f", home.makeBundle("Other", "com.zarvo.Other")});
    EXPECT_EQ(r.out, "created container " + home.containers() + "/com.zarvo.Other for " + home.applications() +
                         "/Other.app (version 3)\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ContainerCommandsEndToEnd, Upgrade) {
    // This has to come before the "create" below: it shows that "upgrade" does not make a missing
    // container but ends with 72.
    expectCases(home, {{"no container", {"container", "upgrade", "Scrivlo"}, "", "nolt: " + app + " has no container\n", 72}});
    ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    expectCases(home, {{"up to date", {"container", "upgrade", "Scrivlo"}, "", "nolt: container " + shown + " is up-to-date\n", 0}});

    // The container was made at version 3, so lowering the number alone would leave a complete
    // tree. Removing Logs as well lets the check after the upgrade tell whether the schema steps
    // really ran or only the number changed.
    setMetadata(container, "SchemaVersion", 1);
    fs::remove_all(container + "/Data/Library/Logs");
    // The second row is a new process that reads the metadata again. It reports "up-to-date" only
    // if the first run saved version 3 to disk.
    expectCases(home, {
        {"an old schema", {"container", "upgrade", "Scrivlo"},
         "upgraded container " + shown + " from version 1 to version 3\n", "", 0},
        {"then up to date", {"container", "upgrade", "Scrivlo"}, "", "nolt: container " + shown + " is up-to-date\n", 0},
    });
    EXPECT_TRUE(fs::is_directory(container + "/Data/Library/Logs"));

    // Something of the wrong kind where a schema step makes a folder: the step fails.
    setMetadata(container, "SchemaVersion", 2);
    // The folder has to go first, so that a plain file can take its name. From version 2 the step
    // to 3 is still due, and it fails on this file.
    fs::remove_all(container + "/Data/Library/Logs");
    testsupport::writeFile(container + "/Data/Library/Logs", "a file");
    expectCases(home, {{"the upgrade fails", {"container", "upgrade", "Scrivlo"}, "",
                        "nolt: upgrade failed: cannot create folder " + container +
                            "/Data/Library/Logs: something else is in its place: File exists\n",
                        71}});
    // The failed step must not replace or empty what it found in the way.
    EXPECT_EQ(testsupport::readFile(container + "/Data/Library/Logs"), "a file");

    // Damaged metadata is told apart from a missing container: the status is 71 with a read error,
    // not 72 with "has no container".
    testsupport::writeFile(container + "/Container.plist", "not a property list");
    auto r = home.nolt({"container", "upgrade", "Scrivlo"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, as the reason after it is left open. If standard error is
    // shorter than the prefix, substr returns what there is and the comparison fails.
    EXPECT_EQ(r.err.substr(0, ("nolt: unable to read container for " + app + ": ").size()),
              "nolt: unable to read container for " + app + ": ");
}

TEST_F(ContainerCommandsEndToEnd, Migrate) {
    expectCases(home, {{"no container", {"container", "migrate", "Scrivlo"}, "", "nolt: " + app + " has no container\n", 72}});
    ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    // Written after "create", so the move checked below is the work of "migrate" alone.
    toolhome::writeFileMakingFolders(home.path("Library/Preferences/com.zarvo.Scrivlo.plist"), "preferences");
    expectCases(home, {{"content to move", {"container", "migrate", "Scrivlo", "surplus"},
                        "migration successful for container " + shown + "\n", "", 0}});
    // The content is moved, not copied: it must be gone from the home and present under Data with
    // the same text.
    EXPECT_FALSE(fs::exists(home.path("Library/Preferences/com.zarvo.Scrivlo.plist")));
    EXPECT_EQ(testsupport::readFile(container + "/Data/Library/Preferences/com.zarvo.Scrivlo.plist"), "preferences");

    // A destination that is taken fails the migration; the content in the home stays where it is.
    toolhome::writeFileMakingFolders(home.path("Library/Preferences/com.zarvo.Scrivlo.plist"), "newer");
    // The two files hold different texts, "newer" in the home and "preferences" in the container,
    // so the checks below would notice an overwrite in either direction.
    expectCases(home, {{"the destination is taken", {"container", "migrate", "Scrivlo"}, "",
                        "nolt: migration failed: cannot move " + home.path("Library/Preferences/com.zarvo.Scrivlo.plist") +
                            ": " + container + "/Data/Library/Preferences/com.zarvo.Scrivlo.plist is already in the container: File exists\n",
                        71}});
    EXPECT_EQ(testsupport::readFile(home.path("Library/Preferences/com.zarvo.Scrivlo.plist")), "newer");
    EXPECT_EQ(testsupport::readFile(container + "/Data/Library/Preferences/com.zarvo.Scrivlo.plist"), "preferences");
}

}  // namespace
