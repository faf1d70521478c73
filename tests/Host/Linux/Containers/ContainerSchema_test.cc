// Creating containers and climbing the schema ladder.
#include <fstream>

#include "PropertyList/PropertyList.h"
#include "support/StoreFixture.h"

namespace containertest {
namespace {

// What the first schema step makes. Kept apart from the links and the Logs folder, because a
// container stored at version 1 has just these.
const char* kVersion1Folders[] = {"Data", "Data/Documents", "Data/Library", "Data/Library/Preferences", "Data/Library/Caches",
                                  "Data/Library/Application Support", "Data/tmp"};
// Links inside Data that lead to the folder of the same name in the user's home. The second step
// makes them and the third makes Library/Logs, which is why a failure at Logs leaves version 2.
const char* kHomeLinks[] = {"Desktop", "Downloads", "Movies", "Music", "Pictures"};

using ContainerSchemaTest = StoreTest;

// Checks the result of the three steps together. These are EXPECT checks with the name attached,
// so one run lists everything that is missing. The home folder is needed because the links must
// point to it exactly.
void expectLatestLayout(const std::string& container, const std::string& home) {
    for (const char* folder : kVersion1Folders) EXPECT_TRUE(isFolder(container + "/" + folder)) << folder;
    for (const char* link : kHomeLinks) EXPECT_EQ(linkTarget(container + "/Data/" + link), home + "/" + link) << link;
    EXPECT_TRUE(isFolder(container + "/Data/Library/Logs"));
}

TEST_F(ContainerSchemaTest, CreateMakesTheLatestSchemaWithMetadataAndTheDesignatedRequirement) {
    // The home has no Library/Containers yet: creating makes it.
    auto container = create();
    ASSERT_TRUE(container);
    EXPECT_TRUE(container->isNewlyCreatedContainer());
    EXPECT_EQ(container->baseURL(), containerPath());
    // Creating goes straight to the latest version; the caller does not have to upgrade a new
    // container.
    EXPECT_EQ(container->version(), containers::kLatestSchemaVersion);
    EXPECT_TRUE(container->hasLatestSchema());
    // A new container starts with one requirement, the designated one of the code that asked for
    // it.
    ASSERT_EQ(container->requirementACL().count(), 1u);
    EXPECT_EQ(container->requirementACL().requirements()[0]->text(), "identifier \"com.zarvo.Scrivlo\"");
    expectLatestLayout(containerPath(), home);

    auto metadata = plist::readDictionaryFile(containerPath() + "/Container.plist");
    ASSERT_TRUE(metadata) << metadata.error().localizedDescription;
    // The number is written out here instead of the constant, so raising the latest version makes
    // this line fail and asks for a look at the stored format.
    EXPECT_EQ((*metadata)["SchemaVersion"], Value(3));
    EXPECT_EQ((*metadata)["Identifier"], Value("com.zarvo.Scrivlo"));
    EXPECT_EQ((*metadata)["RequirementACL"], Value(Array{Value("identifier \"com.zarvo.Scrivlo\"")}));
    EXPECT_EQ((*metadata)["Migrated"], Value(false));
    // Each opened container is released before the next open, here and below, because a second
    // open for change in the same process is refused.
    container.reset();

    // Opened again, with or without the create option, it is not new.
    auto again = store->containerForCodeIdentity(app(), kVeylaContainerCreateIfMissing);
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->isNewlyCreatedContainer());
    again->reset();
    auto plain = store->containerForCodeIdentity(app());
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)->isNewlyCreatedContainer());
}

TEST_F(ContainerSchemaTest, MissingContainerAndUnsignedCodeAreErrorsOfTheirOwn) {
    auto missing = store->containerForCodeIdentity(app());
    ASSERT_FALSE(missing);
    // The missing container is reported in the status domain and not as a POSIX ENOENT, so callers
    // can tell it from a failure of the file system.
    EXPECT_EQ(missing.error().domain, QuOSStatusErrorDomain);
    EXPECT_EQ(missing.error().code, kVeylaContainerNoContainerStatus);
    EXPECT_FALSE(exists(home + "/Library")) << "opening without the create option makes nothing";

    FakeIdentity unsignedCode(std::nullopt, temp / "tool");
    // Tried with and without the create option: code that has no signing identifier has no
    // container name, so creating cannot help.
    for (std::uint64_t options : {std::uint64_t{0}, kVeylaContainerCreateIfMissing}) {
        auto opened = store->containerForCodeIdentity(unsignedCode, options);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, containers::kUnsignedCodeStatus);
    }
    // Asking just for the location fails in the same way as opening.
    auto path = store->containerURLForCodeIdentity(unsignedCode);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, containers::kUnsignedCodeStatus);

    // A signing identifier that is no single path component cannot lead outside the containers folder.
    for (const char* bad : {"..", "a/../../x", "."}) {
        // Joined to the containers folder, ".." would mean its parent, "." the folder itself, and
        // "a/../../x" a neighbour of it. Creation is asked for, so a name that slipped through
        // would write there.
        auto opened = store->containerForCodeIdentity(app(bad), kVeylaContainerCreateIfMissing);
        ASSERT_FALSE(opened) << bad;
        EXPECT_EQ(opened.error().code, containers::kInvalidContainerNameStatus) << bad;
    }
    // The location is worked out from the identity alone; no container has been created in this
    // test.
    auto url = store->containerURLForCodeIdentity(app());
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, containerPath());
}

TEST_F(ContainerSchemaTest, ResetAndUpgradeRebuildWhatWasDeletedAndKeepTheApplicationsFiles) {
    auto container = create();
    ASSERT_TRUE(container);
    container.reset();
    std::string data = containerPath() + "/Data";
    // Files of the application inside folders that step 1 makes, so a rebuild that emptied or
    // replaced those folders would be noticed.
    testsupport::writeFile(data + "/Documents/letter.txt", "dear reader");
    testsupport::writeFile(data + "/Library/Preferences/com.zarvo.Scrivlo.plist", "prefs");
    // Damage: folders and links gone, one link pointing elsewhere, and a real folder where a link belongs.
    std::filesystem::remove_all(data + "/Library/Caches");
    std::filesystem::remove_all(data + "/Library/Logs");
    std::filesystem::remove_all(data + "/tmp");
    std::filesystem::remove(data + "/Desktop");
    std::filesystem::remove(data + "/Music");
    // A link to the wrong place must be set right, while the real folder made below in place of
    // Movies must stay.
    EXPECT_EQ(symlink("/somewhere/else", (data + "/Music").c_str()), 0);
    std::filesystem::remove(data + "/Movies");
    mkdir((data + "/Movies").c_str(), 0755);
    testsupport::writeFile(data + "/Movies/clip.txt", "frames");

    auto opened = store->containerForCodeIdentity(app());
    ASSERT_TRUE(opened);
    EXPECT_TRUE((*opened)->hasLatestSchema()) << "the damage is not visible in the metadata";
    (*opened)->resetVersion();
    // Resetting sets the version to 0, so the next upgrade runs steps 1, 2 and 3 again. Without it
    // the stored version already says 3 and nothing would be repaired.
    EXPECT_EQ((*opened)->version(), 0u);
    EXPECT_FALSE((*opened)->hasLatestSchema());
    auto upgraded = (*opened)->upgradeAndReturnError();
    ASSERT_TRUE(upgraded) << upgraded.error().localizedDescription;
    EXPECT_EQ((*opened)->version(), containers::kLatestSchemaVersion);
    opened->reset();

    for (const char* folder : kVersion1Folders) EXPECT_TRUE(isFolder(containerPath() + "/" + folder)) << folder;
    EXPECT_TRUE(isFolder(data + "/Library/Logs"));
    // Movies is left out because a real folder stands there now; its content is checked below
    // instead.
    for (const char* link : {"Desktop", "Downloads", "Music", "Pictures"})
        EXPECT_EQ(linkTarget(data + "/" + link), home + "/" + link) << link;
    EXPECT_EQ(testsupport::readFile(data + "/Movies/clip.txt"), "frames") << "a real folder is never replaced";
    EXPECT_EQ(testsupport::readFile(data + "/Documents/letter.txt"), "dear reader");
    EXPECT_EQ(testsupport::readFile(data + "/Library/Preferences/com.zarvo.Scrivlo.plist"), "prefs");

    // Read back from disk with no explicit save in between, which shows that the upgrade stores
    // the new version.
    auto stored = store->initWithPath(containerPath());
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)->version(), containers::kLatestSchemaVersion) << "the upgrade saves by itself";
}

TEST_F(ContainerSchemaTest, UpgradeClimbsFromTheStoredVersionOnly) {
    auto container = create();
    ASSERT_TRUE(container);
    container.reset();
    std::string data = containerPath() + "/Data";
    // A container written at version 1: no links, no Logs. Its Documents folder was removed by the
    // user; a climb from 1 does not run step 1 again.
    auto metadata = plist::readDictionaryFile(containerPath() + "/Container.plist");
    ASSERT_TRUE(metadata);
    (*metadata)["SchemaVersion"] = Value(1);
    // Written past the store, after the container was released, to get a container of an older
    // version that the store itself would not create.
    ASSERT_TRUE(plist::writeXMLPropertyListAtomically(Value(*metadata), containerPath() + "/Container.plist"));
    for (const char* link : kHomeLinks) std::filesystem::remove(data + "/" + link);
    std::filesystem::remove_all(data + "/Library/Logs");
    // Belongs to step 1, so it serves as the marker: it would come back if the climb began at 0
    // instead of 1.
    std::filesystem::remove_all(data + "/Documents");

    auto opened = store->containerForCodeIdentity(app());
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->version(), 1u);
    EXPECT_FALSE((*opened)->hasLatestSchema());
    ASSERT_TRUE((*opened)->upgradeAndReturnError());
    // Two steps ran: version 2 brought the links back and version 3 the Logs folder.
    EXPECT_EQ((*opened)->version(), 3u);
    for (const char* link : kHomeLinks) EXPECT_EQ(linkTarget(data + "/" + link), home + "/" + link);
    EXPECT_TRUE(isFolder(data + "/Library/Logs"));
    // The counterpart to resetVersion, which would have made this folder again.
    EXPECT_FALSE(exists(data + "/Documents"));
}

TEST_F(ContainerSchemaTest, AFailingStepFailsTheUpgradeAndKeepsTheStepsDone) {
    auto container = create();
    ASSERT_TRUE(container);
    std::string data = containerPath() + "/Data";
    std::filesystem::remove_all(data + "/Library/Logs");
    // Step 3 needs a folder at this path. A file there blocks it, while steps 1 and 2 can still
    // succeed.
    testsupport::writeFile(data + "/Library/Logs", "a file where the Logs folder belongs");
    // Back to 0, so the climb runs steps that succeed before it reaches the one that fails.
    container->resetVersion();
    auto upgraded = container->upgradeAndReturnError();
    ASSERT_FALSE(upgraded);
    EXPECT_EQ(upgraded.error().domain, QuPOSIXErrorDomain);
    // The error is the plain POSIX one with the path in its user info, so a caller can say which
    // item is in the way.
    EXPECT_EQ(upgraded.error().code, EEXIST);
    EXPECT_EQ(upgraded.error().userInfo.at(QuFilePathErrorKey), Value(data + "/Library/Logs"));
    EXPECT_EQ(testsupport::readFile(data + "/Library/Logs"), "a file where the Logs folder belongs");
    container.reset();
    auto stored = store->initWithPath(containerPath());
    ASSERT_TRUE(stored);
    // The stored version is that of the last step done, 2, and not the 0 the climb began with. A
    // later upgrade can go on with step 3 once the file is gone.
    EXPECT_EQ((*stored)->version(), 2u);
}

}  // namespace
}  // namespace containertest
