// container repair through the real nolt against a temporary home: the example application rebuilds
// its own sandbox profile; the report of each container, byte for byte, with the store's progress
// lines between the procedure's; failing steps and applications; permission repair as a real user;
// root repairing a user's container, from root's own terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "PropertyList/PropertyList.h"
#include "support/ToolHome.h"

namespace {

namespace fs = std::filesystem;
using toolhome::ToolHome;

// Runs the built nolt in a temporary home and judges a repair by its output, its exit status and
// the files it leaves. A test makes a bundle, gives it a container by starting it or with
// "container create", damages something, runs "container repair" and reads Container.plist back.
// healthyReport is the shared measure, which the failure tests cut short or search in. A repair
// that fails midway still exits with 0, so those tests depend on the text. The second fixture
// hands the same home to another account, which must happen after the bundles are made.
const std::string kSandboxed =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>com.zarvo.security.veyla</key>\n\t<true/>\n</dict>\n</plist>\n";

// The report of a container that needs nothing but the rebuild the repair always makes.
std::string healthyReport(const std::string& container) {
    std::string report = "Beginning repair of: " + container + "\n   Rebuilding container...\n";
    // The rebuild applies the schema from version 1 again, so a container already at version 3
    // still gets three lines: 1, 2 and 3. A new schema version needs this bound raised, along with
    // the SchemaVersion check further down.
    for (int version = 1; version <= 3; ++version)
        report += "Applying schema version " + std::to_string(version) + " to container " + container + "\n";
    return report +
           "   Migrating application content into container...\n"
           "   Saving updated container information...\n"
           "   Rebuilding sandbox profile...\n"
           "   Repair completed.\n";
}

// The container's metadata, or an empty dictionary (with a test failure) when it cannot be read.
veyla::Dictionary metadataOf(const std::string& container) {
    auto metadata = veyla::plist::readDictionaryFile(container + "/Container.plist");
    // This check does not stop the test; the caller carries on with an empty dictionary and its
    // own lookups then fail as well.
    EXPECT_TRUE(metadata.has_value()) << container;
    return metadata ? *metadata : veyla::Dictionary{};
}

// The stored profile, parsed: the application writes it when it takes on its sandbox.
veyla::Dictionary profileOf(const std::string& container) {
    veyla::Dictionary metadata = metadataOf(container);
    auto data = metadata.find("SandboxProfileData");
    if (data == metadata.end() || !data->second.isData()) {
        // A fatal assertion can't be used in a function that returns a value, so the failure is
        // recorded and an empty dictionary returned.
        ADD_FAILURE() << "no sandbox profile in " << container;
        return {};
    }
    const veyla::Data& bytes = data->second.data();
    // The view borrows the bytes held inside metadata, which stays alive until the function
    // returns.
    auto profile = veyla::plist::readPropertyList(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!profile || !profile->isDictionary()) {
        ADD_FAILURE() << "the sandbox profile of " << container << " is no property-list dictionary";
        return {};
    }
    return profile->dictionary();
}

// Replaces one key and writes the whole dictionary back, so the container's other entries survive.
// A failed assertion here leaves only this helper, not the test that called it.
void setMetadata(const std::string& container, const std::string& key, veyla::Value value) {
    veyla::Dictionary metadata = metadataOf(container);
    metadata[key] = std::move(value);
    ASSERT_TRUE(veyla::plist::writeXMLPropertyListToPath(veyla::Value(metadata), container + "/Container.plist").has_value());
}

class RepairEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so no test has to ask for the
        // application itself.
        if (testsupport::builtBinary("SCRIVLO").empty()) GTEST_SKIP() << "the example application is not built";
        app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo", {.entitlements = kSandboxed});
        // Only the path is worked out here. The folder does not exist until the application has
        // been started or nolt has created it.
        container = home.containers() + "/com.zarvo.Scrivlo";
    }
    // A bundle whose main executable is the shell script body.
    std::string scriptBundle(const std::string& name, const std::string& body) {
        const std::string script = scripts / (name + ".sh");
        testsupport::writeFile(script, "#!/bin/sh\n" + body + "\n");
        return home.makeBundle(name, "com.zarvo." + name, {.executable = script});
    }
    ToolHome home;
    // Holds the script sources and the files that the scripts write for the tests to read.
    testsupport::TempDir scripts;
    std::string app, container;
};

// The five bytes "stale" are no property list, so profileOf can succeed afterwards only if the
// application has written a new profile during the repair.
TEST_F(RepairEndToEnd, AHealthyContainerHasItsProfileRebuiltByTheApplication) {
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    // A stale profile: the repair drops it and the application records a new one.
    setMetadata(container, "SandboxProfileData", veyla::Value(veyla::Data{'s', 't', 'a', 'l', 'e'}));
    setMetadata(container, "SandboxProfileDataValidationInfo", veyla::Value(veyla::Dictionary{}));

    auto r = home.nolt({"container", "repair", "Scrivlo"});
    EXPECT_EQ(r.out, healthyReport(container));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    veyla::Dictionary profile = profileOf(container);
    EXPECT_EQ(profile["Identifier"], veyla::Value("com.zarvo.Scrivlo"));
    EXPECT_EQ(profile["ContainerPath"], veyla::Value(container));
    const veyla::Dictionary metadata = metadataOf(container);
    // The validation info was emptied before the repair, so a bundle path found here was recorded
    // by the rebuild. The lookup goes down three nested keys and its result is checked for null
    // before it is read.
    const veyla::Value* bundle = veyla::lookup(metadata, {"SandboxProfileDataValidationInfo",
                                                          "SandboxProfileDataValidationParametersKey",
                                                          "application_bundle"});
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(*bundle, veyla::Value(app));

    // Every form of the application specification reaches the same container; "-p" does not
    // shorten the path, which is never shortened.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"container", "repair", "-b", "com.zarvo.Scrivlo"},
          std::vector<std::string>{"-p", "container", "repair", "--container-path", "~/Library/Containers/com.zarvo.Scrivlo"}}) {
        // These runs meet a container that has just been repaired and must print the same full
        // report, so repairing twice is harmless and hides no step.
        auto again = home.nolt(args);
        EXPECT_EQ(again.out, healthyReport(container));
        EXPECT_EQ(again.status, 0);
    }
}

// Removes a nested folder, a top-level folder and a link, and leaves a user's document in place,
// so that one repair has to restore the first three without touching the last.
TEST_F(RepairEndToEnd, ARebuiltContainerHasItsFoldersBackAndItsDataKept) {
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    const std::string data = container + "/Data";
    toolhome::writeFileMakingFolders(data + "/Documents/note.txt", "kept\n");
    fs::remove_all(data + "/Library/Logs");
    fs::remove_all(data + "/tmp");
    // Downloads is a link to the folder in the home. This removes the link itself and leaves its
    // target alone.
    fs::remove(data + "/Downloads");
    // Content the application left in the home is moved in.
    toolhome::writeFileMakingFolders(home.path("Library/Preferences/com.zarvo.Scrivlo.plist"), "<plist/>\n");
    toolhome::writeFileMakingFolders(home.path("Library/Caches/com.zarvo.Scrivlo/cache.db"), "cache\n");

    auto r = home.nolt({"container", "repair", "Scrivlo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("   Repair completed.\n")) << r.out;
    // The store says what it made and moved, between the procedure's lines.
    EXPECT_NE(r.out.find("   Rebuilding container...\n"), std::string::npos);
    // Positions in the output stand for order in time. If the "created" line were missing, find
    // would give npos, the largest value, and the comparison would fail too.
    EXPECT_LT(r.out.find("   created " + data + "/tmp"), r.out.find("   Migrating application content"));
    EXPECT_LT(r.out.find("   Migrating application content"), r.out.find("   moving " + home.path("Library/Caches")));

    EXPECT_TRUE(fs::is_directory(data + "/Library/Logs"));
    EXPECT_TRUE(fs::is_directory(data + "/tmp"));
    EXPECT_EQ(fs::read_symlink(data + "/Downloads"), fs::path(home.path("Downloads")));
    EXPECT_EQ(testsupport::readFile(data + "/Documents/note.txt"), "kept\n");
    EXPECT_EQ(testsupport::readFile(data + "/Library/Preferences/com.zarvo.Scrivlo.plist"), "<plist/>\n");
    EXPECT_EQ(testsupport::readFile(data + "/Library/Caches/com.zarvo.Scrivlo/cache.db"), "cache\n");
    // The cache must have been moved: a copy would leave the original in the home.
    EXPECT_FALSE(fs::exists(home.path("Library/Caches/com.zarvo.Scrivlo")));
    EXPECT_EQ(metadataOf(container)["SchemaVersion"], veyla::Value(3));
    EXPECT_EQ(profileOf(container)["Identifier"], veyla::Value("com.zarvo.Scrivlo"));
}

// Damages a fresh container so that one known step fails, then checks that the failure is reported
// and that the next step's line never appears.
TEST_F(RepairEndToEnd, AFailingStepStopsTheRepairAndLeavesTheProfile) {
    struct StepCase {
        const char* name;
        // Run only after the container exists, because both cases write inside it.
        std::function<void()> damage;
        std::string failure;   // the runner's first lines
        // The progress line of the step that would follow the failing one.
        const char* notReached;
    };
    const std::string data = container + "/Data";
    const std::vector<StepCase> cases = {
        {"a file where a folder belongs",
         [&] {
             fs::remove_all(data + "/Library/Logs");
             testsupport::writeFile(data + "/Library/Logs", "in the way\n");
         },
         "   Failed to rebuild container:\n   Error Information: domain: QuPOSIXErrorDomain; code: 17\n",
         "   Migrating application content into container...\n"},
        {"content already in the container",
         [&] {
             toolhome::writeFileMakingFolders(home.path("Library/Preferences/com.zarvo.Scrivlo.plist"), "home\n");
             toolhome::writeFileMakingFolders(data + "/Library/Preferences/com.zarvo.Scrivlo.plist", "container\n");
         },
         "   Failed to migrate file into container:\n   Error Information: domain: QuPOSIXErrorDomain; code: 17\n",
         "   Saving updated container information...\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from a new container, so the file left in place of Logs by the first
        // case can't fail the second. The preference file that the second case puts in the home
        // lies outside this folder and is not cleared, which matters to any case added after it.
        fs::remove_all(container);
        ASSERT_EQ(home.takeOnSandbox(app), 0);
        c.damage();
        auto r = home.nolt({"container", "repair", "Scrivlo"});
        // The failure shows in the report alone: the exit status stays 0 and standard error stays
        // empty.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.failure), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.notReached), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Repair completed"), std::string::npos);
        // Nothing after the failed step ran: the profile was neither dropped nor rebuilt.
        EXPECT_TRUE(metadataOf(container).contains("SandboxProfileData"));
    }
}

TEST_F(RepairEndToEnd, AnApplicationThatDoesNotExitWithZeroFailsTheProfileRebuild) {
    // The repair runs as the home's owner, so the application shares its standard streams: what it
    // says on them comes between the tool's lines.
    struct AppCase {
        const char* name;
        std::string script;
        std::string printed, warned;
    };
    const std::vector<AppCase> cases = {
        {"Failing", "echo 'the settings cannot be read'; echo 'giving up' >&2; exit 1", "the settings cannot be read\n",
         "giving up\n"},
        {"Killed", "kill -KILL $$", "", ""},
        {"Hollow", "", "", ""},  // its executable is removed below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = scriptBundle(c.name, c.script);
        if (c.script.empty()) fs::remove(bundle + "/Contents/Executables/" + c.name);
        ASSERT_EQ(home.nolt({"container", "create", c.name}).status, 0);
        const std::string path = home.containers() + "/com.zarvo." + c.name;
        std::string expected = healthyReport(path);
        expected.replace(expected.find("   Repair completed.\n"), std::string::npos,
                         c.printed + "   Failed to rebuild sandbox profile for com.zarvo." + c.name + "\n");
        auto r = home.nolt({"container", "repair", c.name});
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, c.warned);
        EXPECT_EQ(r.status, 0);
    }
}

// The application is a script that records its own environment, then its path and its argument
// count. The tools in it are called by full path because no PATH is expected in that environment.
TEST_F(RepairEndToEnd, TheApplicationGetsOnlyTheExitAfterInitVariable) {
    const std::string seen = scripts / "environment";
    // The shell adds PWD of its own.
    scriptBundle("Printer", "/usr/bin/env | /bin/grep -v '^PWD=' > " + seen + "; echo \"$0 $#\" >> " + seen);
    ASSERT_EQ(home.nolt({"container", "create", "Printer"}).status, 0);
    auto r = home.nolt({"container", "repair", "Printer"});
    EXPECT_TRUE(r.out.ends_with("   Repair completed.\n")) << r.out;
    // The match is exact, so a HOME or PATH passed on from nolt would add a line and fail it. The
    // variable is present with an empty value, and the final 0 says that no arguments were given.
    EXPECT_EQ(testsupport::readFile(seen),
              "VEYLA_EXIT_AFTER_INIT=\n" + home.applications() + "/Printer.app/Contents/Executables/Printer 0\n");
}

TEST_F(RepairEndToEnd, AnApplicationThatNeverExitsKeepsTheRepairWaitingUntilItIsEnded) {
    // With exec, sleep takes over the shell's process id, so the id in the file is that of the
    // very process the repair waits for. Without it, the signal sent below would end the shell and
    // leave sleep running.
    const std::string pidFile = scripts / "pid";
    scriptBundle("Lingering", "echo $$ > " + pidFile + "; exec /bin/sleep 600");
    ASSERT_EQ(home.nolt({"container", "create", "Lingering"}).status, 0);
    std::atomic<bool> done = false;
    // Written by the repair thread and read only after the join, so it needs no lock. The flag is
    // read while the thread still runs and is therefore atomic.
    testsupport::ProcessResult r;
    std::thread repair([&] {
        r = home.nolt({"container", "repair", "Lingering"});
        done = true;
    });
    pid_t pid = 0;
    // Waits at most 600 times 50 ms, which is 30 seconds, for the application to start.
    for (int i = 0; i < 600 && pid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string text = fs::exists(pidFile) ? testsupport::readFile(pidFile) : "";
        // The shell creates the file before it writes to it, so the file can be seen empty. The
        // closing newline shows that the whole number is there; std::stoi would throw on an empty
        // text.
        if (text.ends_with("\n")) pid = std::stoi(text);
    }
    ASSERT_GT(pid, 0);
    // Gives a repair that did not wait enough time to finish and set the flag.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the repair did not wait for the application";
    // The signal ends sleep without an exit status of 0, so the repair stops waiting and reports
    // the profile rebuild as failed.
    kill(pid, SIGTERM);
    repair.join();
    EXPECT_TRUE(r.out.ends_with("   Rebuilding sandbox profile...\n   Failed to rebuild sandbox profile for com.zarvo.Lingering\n"))
        << r.out;
    EXPECT_EQ(r.status, 0);
}

// Builds the expected output by walking the containers folder itself. Directory order is
// unspecified, so the test relies on nolt meeting the entries in the same order, and the folder
// must not gain or lose entries between this walk and the repair.
TEST_F(RepairEndToEnd, RepairOfAllContainersGoesThroughTheListingInOrder) {
    // Three healthy containers, a hidden plain file, and the container of a deleted application.
    std::vector<std::string> apps = {app};
    // Gone is added last, so apps.back() is its bundle from here on.
    for (const char* name : {"Second", "Third", "Gone"})
        apps.push_back(home.makeBundle(name, std::string("com.zarvo.") + name, {.entitlements = kSandboxed}));
    for (const auto& bundle : apps) ASSERT_EQ(home.takeOnSandbox(bundle), 0);
    // Every bundle has to be started once to get its container, so this one is deleted only
    // afterwards. Its container stays and still names the bundle's old path.
    fs::remove_all(apps.back());
    testsupport::writeFile(home.containers() + "/.marker", "");
    const std::string marker = home.containers() + "/.marker";
    // The lookup's own lines for the marker, as the application specification prints them.
    const std::string markerLines = home.nolt({"container", "path", "--container-path", marker}).out;
    ASSERT_NE(markerLines.find("   Could not open container for path: " + marker + "\n"), std::string::npos);

    std::string out, err;
    for (const auto& entry : fs::directory_iterator(home.containers())) {
        const std::string path = entry.path().string();
        if (path == marker) {
            out += markerLines;
            err += "nolt: Could not determine application for container: " + path + "\n";
        } else if (path.ends_with("com.zarvo.Gone")) {
            // A container whose application is gone gives two lines on standard error, while the
            // marker file gives one there and its lookup lines on standard output.
            err += "nolt: **** failed to get CodeIdenity for container path: " + path + ", bundle path: " + apps.back() + "\n"
                   "nolt: Could not determine application for container: " + path + "\n";
        } else {
            out += healthyReport(path);
        }
        // Each entry ends with a blank line on standard output, even when its messages went to
        // standard error. For Gone that blank line is all that standard output gets.
        out += "\n";
    }
    auto r = home.nolt({"container", "repair", "all"});
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 0);
}

// The link and the FIFO each sit in a folder that looks like a container, next to one real
// container that must still be repaired.
TEST_F(RepairEndToEnd, MetadataThatIsALinkOrAFifoIsSkippedAndTheRestRepaired) {
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    const std::string linked = home.containers() + "/com.zarvo.Linked";
    const std::string fifo = home.containers() + "/com.zarvo.Fifo";
    fs::create_directories(linked);
    fs::create_symlink(container + "/Container.plist", linked + "/Container.plist");
    fs::create_directories(fifo);
    // A plain open of a FIFO for reading blocks until a writer appears, and none does here, so a
    // repair that opened it that way would hang the test.
    ASSERT_EQ(mkfifo((fifo + "/Container.plist").c_str(), 0600), 0);

    auto r = home.nolt({"container", "repair", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(healthyReport(container) + "\n"), std::string::npos) << r.out;
    // The container the link points to is repaired once, as itself.
    EXPECT_EQ(r.out.find("Beginning repair of: " + linked), std::string::npos);
    // The first and the last occurrence are the same, so the line appears exactly once. The check
    // above has already shown that it appears at all.
    EXPECT_EQ(r.out.find("Beginning repair of: " + container), r.out.rfind("Beginning repair of: " + container));
    for (const auto& path : {linked, fifo})
        EXPECT_NE(r.err.find("nolt: Could not determine application for container: " + path + "\n"), std::string::npos) << r.err;
}

// A link among the containers, planted by the home's owner, into a container of someone else's
// (a folder closed to the owner): moves Secret's container there and links "innocent" to it.
std::string linkToAnotherUsersContainer(ToolHome& home, const testsupport::TempDir& scripts) {
    const std::string secret = home.makeBundle("Secret", "com.zarvo.Secret", {.entitlements = kSandboxed});
    EXPECT_EQ(home.takeOnSandbox(secret), 0);
    const std::string other = scripts / "other";
    fs::create_directories(other);
    chmod(other.c_str(), 0700);
    fs::rename(home.containers() + "/com.zarvo.Secret", other + "/com.zarvo.Secret");
    const std::string innocent = home.containers() + "/innocent";
    fs::create_directory_symlink(other + "/com.zarvo.Secret", innocent);
    return innocent;
}

TEST_F(RepairEndToEnd, RootFollowsNoLinkOutOfTheContainersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(home.takeOnSandbox(app), 0);
    const std::string innocent = linkToAnotherUsersContainer(home, scripts);

    auto r = home.nolt({"container", "repair", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(healthyReport(container) + "\n"), std::string::npos) << r.out;
    // The entry is refused as a link: nothing of the container behind it, its application's name
    // included, is read or told.
    EXPECT_NE(r.out.find("   Failed to open container for determination of the application:\n"
                         "   Error Information: domain: QuPOSIXErrorDomain; code: " + std::to_string(ELOOP) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("   Could not open container for path: " + innocent + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "nolt: Could not determine application for container: " + innocent + "\n");
    EXPECT_EQ(r.out.find("Secret"), std::string::npos) << r.out;
}

// Separates two kinds of failure. Once a repair has begun, its failure is part of the report and
// the status is 0; a target that can't be settled beforehand gives a message on standard error and
// status 64, 65 or 70.
TEST_F(RepairEndToEnd, TargetsThatCannotBeRepaired) {
    const std::string plain = home.makeBundle("Plain", "com.zarvo.Plain", {.sign = false});
    const std::string shown = "code identity \"com.zarvo.Scrivlo\" at " + app;
    // The application has not been started in this test, so it has no container yet.
    auto noContainer = home.nolt({"container", "repair", "Scrivlo"});
    // Compares the first line with its newline. Without a newline in the output, npos + 1 wraps to
    // 0, the text is empty and the check fails.
    EXPECT_EQ(noContainer.out.substr(0, noContainer.out.find('\n') + 1), "Beginning repair of: " + container + "\n");
    EXPECT_NE(noContainer.out.find("   Failed to open container:\n   Error Information: domain: QuOSStatusErrorDomain; code: 100002\n"),
              std::string::npos)
        << noContainer.out;
    EXPECT_TRUE(noContainer.out.ends_with("   Internal error: could not create container object for: " + shown + "\n"));
    EXPECT_EQ(noContainer.status, 0);
    // A failed repair must not leave a new container behind.
    EXPECT_FALSE(fs::exists(container));

    toolhome::expectCases(home, {
        {"an empty containers folder", {"container", "repair", "all"}, "", "", 0},
        {"all and more is an application name", {"container", "repair", "all", "Scrivlo"}, "",
         "nolt: unable to resolve path for application \"all\"\n", 65},
        {"unsigned code has no container location", {"container", "repair", "Plain"}, "",
         "nolt: Could not get container URL for code identity: unsigned code at " + plain +
             "; error: unsigned code at " + plain + " is not signed, so it has no container\n",
         70},
        {"no application specification", {"container", "repair"}, "", toolhome::usageErrorText("missing application specification"), 64},
    });
    // The containers folder is reached without following links, as the store reaches it.
    fs::remove_all(home.containers());
    // The link's target holds a folder named like a container, so following the link would find
    // something to repair instead of giving the error.
    fs::create_directories(scripts / "elsewhere/com.zarvo.Scrivlo");
    fs::create_directory_symlink(scripts / "elsewhere", home.containers());
    const std::string cannot = "nolt: Could not get containers for: " + home.containers() + "\n";
    toolhome::expectCases(home, {{"a containers folder that is a link", {"container", "repair", "all"}, "", cannot, 70}});
    // This takes away the link along with the rest of Library. The message expected is the same as
    // for the link.
    fs::remove_all(home.path("Library"));
    toolhome::expectCases(home, {{"no containers folder", {"container", "repair", "all"}, "", cannot, 70}});
}

// Runs as root only: the home is given to the account "nobody".
class RepairAsAnotherUser : public RepairEndToEnd {
protected:
    void SetUp() override {
        RepairEndToEnd::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // set-up would go on with no application built.
        if (IsSkipped()) return;
        if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
        // Comes after the base has made the bundle, so that the bundle changes owner together with
        // the home.
        if (!home.handToNobody()) GTEST_SKIP() << "the temporary folder is closed to nobody";
        // getpwnam returns storage that later calls may overwrite, so the entry is copied. The
        // tests use only its numeric ids.
        nobody = *getpwnam("nobody");
        executable = app + "/Contents/Executables/Scrivlo";
        // The first start is made as nobody, so the container and its profile belong to that
        // account from the beginning.
        auto started = home.asNobody(executable, {}, {{"VEYLA_EXIT_AFTER_INIT", ""}});
        ASSERT_EQ(started.status, 0) << started.err;
    }
    passwd nobody{};
    std::string executable;
};

TEST_F(RepairAsAnotherUser, AnUnreadableContainerIsRepairedByItsOwner) {
    // Mode 0 shuts out the owner too, though the owner may still change the mode. The repair has
    // to run as nobody, because root passes over permission bits and would never see the problem.
    ASSERT_EQ(chmod(container.c_str(), 0), 0);
    auto r = home.asNobody(testsupport::builtBinary("NOLT"), {"container", "repair", "Scrivlo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;
    const std::string head = "Beginning repair of: " + container + "\nRepairing permissions of container " + container + "\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    // The service repairs, the open is tried again, and the service is asked once more.
    const std::string repairing = "Repairing permissions of container " + container + "\n";
    // The search starts behind the head, so it finds the second permission line and not the one
    // already matched. The search after it starts one character further on and must find no third.
    const std::size_t second = r.out.find(repairing, head.size());
    EXPECT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(second, r.out.find("   Rebuilding container...\n"));
    EXPECT_EQ(r.out.find(repairing, second + 1), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("   Rebuilding sandbox profile...\n   Repair completed.\n")) << r.out;
    struct stat st {};
    ASSERT_EQ(stat(container.c_str(), &st), 0);
    // Only the owner's three bits are checked; those of the group and of others are left open.
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    EXPECT_EQ(profileOf(container)["ContainerPath"], veyla::Value(container));
}

TEST_F(RepairAsAnotherUser, RootRepairsTheContainerAndTheOwnerKeepsUsingIt) {
    fs::remove_all(container + "/Data/Library/Logs");
    // The mode is noted before the repair, since root rewriting the metadata could change it.
    struct stat before {};
    ASSERT_EQ(stat((container + "/Container.plist").c_str(), &before), 0);

    auto r = home.nolt({"container", "repair", "Scrivlo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("   Rebuilding sandbox profile...\n   Repair completed.\n")) << r.out;
    EXPECT_TRUE(fs::is_directory(container + "/Data/Library/Logs"));

    // Everything in the home, what the repair and the rebuilt profile wrote included, is the owner's.
    for (const auto& entry : fs::recursive_directory_iterator(home.home())) {
        struct stat st {};
        // lstat looks at a link itself, so Downloads is judged by the link's own owner and not by
        // that of its target.
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody.pw_uid) << entry.path();
        EXPECT_EQ(st.st_gid, nobody.pw_gid) << entry.path();
    }
    struct stat after {};
    ASSERT_EQ(stat((container + "/Container.plist").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(profileOf(container)["ContainerPath"], veyla::Value(container));

    auto list = home.asNobody(testsupport::builtBinary("NOLT"), {"container", "acl", "list", "Scrivlo"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    // Started without the exit variable this time, so the application gets past its set-up and
    // prints its usual line.
    auto start = home.asNobody(executable, {});
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_TRUE(start.out.starts_with("Scrivlo is running (pid ")) << start.out;
}

// The user's own link is theirs to follow: as the user, the lookup resolves the entry's real path.
TEST_F(RepairAsAnotherUser, TheOwnerRepairingTheirContainersFollowsTheirOwnLink) {
    const std::string innocent = linkToAnotherUsersContainer(home, scripts);
    ASSERT_TRUE(home.handToNobody());
    ASSERT_EQ(lchown((scripts / "other").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
    chmod(scripts.path().c_str(), 0755);
    auto r = home.asNobody(testsupport::builtBinary("NOLT"), {"container", "repair", "all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Beginning repair of: " + innocent + "\n"), std::string::npos) << r.out << r.err;
}

// The record of the spawn probe at executable: each key with its values, in order.
std::multimap<std::string, std::string> probeRecord(const std::string& executable) {
    // A multimap keeps entries with equal keys in the order they were added, so the repeated "fd"
    // lines stay in the order of the record.
    std::multimap<std::string, std::string> record;
    std::istringstream lines(testsupport::readFile(executable + ".record"));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first space only: "fd 0 /dev/null" gives the key "fd" and the value "0
        // /dev/null". A line without a space becomes a key with an empty value.
        auto space = line.find(' ');
        record.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return record;
}

// nolt run as root on a pseudo-terminal of its own, as from an administrator's shell: the terminal
// is its controlling terminal and standard input, output and error; descriptor 9 (a root-only file)
// is left open across exec; the working directory is workingDirectory.
struct TerminalRun {
    // The raw status from waitpid, to be taken apart with WIFEXITED and WEXITSTATUS; it stays -1
    // if nothing was run.
    int status = -1;
    pid_t pid = -1;
    std::string output;  // what reached the terminal
};
TerminalRun runOnTerminal(const std::string& home, const std::vector<std::string>& args, const std::string& rootFile,
                          const std::string& workingDirectory) {
    TerminalRun run;
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
    // keeps the master side out of nolt.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
        return run;
    }
    const std::string slave = ptsname(master);
    const std::string nolt = testsupport::builtBinary("NOLT");
    std::vector<std::string> words{nolt};
    words.insert(words.end(), args.begin(), args.end());
    // HOME is set here and the inherited one is left out below, so the child sees a single value.
    std::vector<std::string> env{"HOME=" + home};
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).substr(0, 5) != "HOME=") env.emplace_back(*entry);
    // The pointers lead into the strings themselves, so the vectors must stay alive and unchanged
    // until execve. The null at the end is what execve stops at.
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (auto& string : strings) result.push_back(string.data());
        result.push_back(nullptr);
        return result;
    };
    // Both arrays are built before the fork, so that the child need not allocate memory, which is
    // unsafe after forking a process with several threads.
    auto argv = pointers(words);
    auto envp = pointers(env);
    run.pid = fork();
    if (run.pid == 0) {
        // Only a session leader without a terminal can take one as its controlling terminal, so
        // this comes before the open and the ioctl. It also makes nolt's session id equal to its
        // process id.
        setsid();
        int terminal = open(slave.c_str(), O_RDWR);
        // The exit codes 120 to 123 tell which step of the child's set-up failed. _exit leaves out
        // the exit handlers that belong to the test process.
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(120);
        for (int fd = 0; fd <= 2; ++fd) dup2(terminal, fd);
        if (terminal > 2) close(terminal);
        // Opened without close-on-exec on purpose: nolt has to inherit descriptor 9 so the test
        // can see whether it reaches the application.
        int secret = open(rootFile.c_str(), O_RDWR);
        if (secret < 0 || dup2(secret, 9) != 9) _exit(121);
        if (secret != 9) close(secret);
        if (chdir(workingDirectory.c_str()) != 0) _exit(122);
        execve(argv[0], argv.data(), envp.data());
        _exit(123);
    }
    // The terminal is read until every end of its slave is closed (or a minute has passed).
    for (int waited = 0; waited < 600;) {
        pollfd ready{master, POLLIN, 0};
        // Each quiet poll lasts 100 ms and only those are counted, so 600 of them make a minute of
        // silence; time spent receiving output does not count.
        int n = poll(&ready, 1, 100);
        if (n == 0) {
            ++waited;
            continue;
        }
        char buffer[4096];
        ssize_t got = read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails once the last slave descriptor is closed, so an error
        // here is the normal end of the output. The parent never opens the slave, which would hold
        // that end back.
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    if (waitpid(run.pid, &status, 0) == run.pid) run.status = status;
    close(master);
    return run;
}

TEST_F(RepairAsAnotherUser, TheApplicationIsStartedDetachedFromRootsTerminalAndDescriptors) {
    const std::string probe = SPAWN_PROBE_PATH;
    const std::string bundle = home.makeBundle("Probe", "com.zarvo.Probe", {.executable = probe});
    ASSERT_TRUE(home.handToNobody());
    ASSERT_EQ(home.nolt({"container", "create", "Probe"}).status, 0);
    const std::string probeContainer = home.containers() + "/com.zarvo.Probe";
    const std::string probeExecutable = bundle + "/Contents/Executables/Probe";
    const std::string rootFile = scripts / "root-only";
    testsupport::writeFile(rootFile, "root's secret\n");
    chmod(rootFile.c_str(), 0600);

    auto run = runOnTerminal(home.home(), {"container", "repair", "Probe"}, rootFile, scripts.path());
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.output;
    EXPECT_NE(run.output.find("   Repair completed."), std::string::npos) << run.output;
    auto record = probeRecord(probeExecutable);
    ASSERT_FALSE(record.empty());
    auto one = [&](const std::string& key) {
        auto found = record.find(key);
        return found == record.end() ? std::string("(none)") : found->second;
    };
    const std::string nobodyIds = std::to_string(nobody.pw_uid);
    const std::string nobodyGid = std::to_string(nobody.pw_gid);
    // A session of its own: root's terminal is no longer its controlling terminal, so it can
    // neither push input into it nor open it.
    EXPECT_EQ(one("sid"), one("pid"));
    EXPECT_NE(one("sid"), std::to_string(run.pid));
    EXPECT_EQ(one("tty"), "none");
    EXPECT_NE(one("tiocsti"), "pushed");
    EXPECT_EQ(one("uids"), nobodyIds + "," + nobodyIds + "," + nobodyIds);
    EXPECT_EQ(one("gids"), nobodyGid + "," + nobodyGid + "," + nobodyGid);
    EXPECT_EQ(one("cwd"), "/");
    EXPECT_EQ(one("SigBlk"), "0000000000000000");
    EXPECT_EQ(one("SigIgn"), "0000000000000000");
    // Standard input on /dev/null, output and error the one pipe nolt relays (not the terminal),
    // and of nolt's descriptors nothing but the container folder.
    std::vector<std::string> fds;
    for (auto [it, end] = record.equal_range("fd"); it != end; ++it) fds.push_back(it->second);
    ASSERT_EQ(fds.size(), 4u) << testsupport::readFile(probeExecutable + ".record");
    EXPECT_EQ(fds[0], "0 /dev/null");
    EXPECT_TRUE(fds[1].starts_with("1 pipe:[")) << fds[1];
    EXPECT_EQ(fds[2].substr(1), fds[1].substr(1));  // the same pipe
    EXPECT_TRUE(fds[3].ends_with(" " + probeContainer)) << fds[3];
}

// Across the change of user, the application's output reaches root's terminal only through nolt:
// a line at a time, control bytes escaped, bounded; and a child it leaves holding the pipe keeps
// nothing waiting.
TEST_F(RepairAsAnotherUser, TheApplicationsOutputIsRelayedEscapedAndBounded) {
    const std::string pidFile = home.path("lingering.pid");
    const std::string flood = "i=0; while [ $i -lt 2000 ]; do echo " + std::string(99, 'a') + "; i=$((i+1)); done";
    scriptBundle("Talker", "printf 'plain words\\n\\033[2Jcleared\\rback\\n'; echo 'on error' >&2; "
                           "/bin/sleep 600 & echo $! > " + pidFile + "; " + flood + "; exit 1");
    ASSERT_TRUE(home.handToNobody());
    ASSERT_EQ(home.nolt({"container", "create", "Talker"}).status, 0);

    auto r = home.nolt({"container", "repair", "Talker"});
    if (fs::exists(pidFile)) kill(std::stoi(testsupport::readFile(pidFile)), SIGKILL);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = "   Rebuilding sandbox profile...\nplain words\n\\x1b[2Jcleared\\rback\non error\n";
    const std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 2000);
    // The flood, 200,000 bytes in lines of 100, is cut where the relay's 64 KiB are spent.
    const std::string rest = r.out.substr(at + head.size());
    const std::string line = std::string(99, 'a') + "\n";
    std::size_t lines = 0;
    while (rest.compare(lines * line.size(), line.size(), line) == 0) ++lines;
    EXPECT_GT(lines, 600u);
    EXPECT_LT(lines, 660u);
    const std::string tail = rest.substr(lines * line.size());
    EXPECT_TRUE(tail.starts_with("(")) << tail;
    EXPECT_NE(tail.find(" more bytes of output not shown)\n   Failed to rebuild sandbox profile for com.zarvo.Talker\n"),
              std::string::npos)
        << tail;
}

}  // namespace
