// Moving an application's content from the home into its container.
#include "PropertyList/PropertyList.h"
#include "support/StoreFixture.h"

namespace containertest {
namespace {

// Runs a container's migration on real files in a temporary home and checks on which side each
// item ends up. SetUp makes the container first; each test then lays down home content, asks the
// store for the container again and calls migrateAndIgnoreActionFailures. The result is judged by
// comparing two trees, lib in the home and data in the container, and in some tests by the flag
// recorded in Container.plist. Two tests put the containers folder on a tmpfs, so that a move has
// to copy, and are skipped where mounting is refused.
class MigrationTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The bundle names itself "Scrivlo Writer", so its support folder has that name.
        std::filesystem::create_directories(temp / "Applications/Scrivlo.app/Contents");
        // "Scrivlo Writer" differs from both the bundle's folder name and its identifier, so a
        // lookup by either of those would miss the support folder. The file is written before
        // create(), which may then read it.
        ASSERT_TRUE(plist::writeXMLPropertyListAtomically(
            Value(Dictionary{{"BundleName", Value("Scrivlo Writer")}, {"BundleIdentifier", Value("com.zarvo.Scrivlo")}}),
            temp / "Applications/Scrivlo.app/Contents/Info.plist"));
        auto container = create();
        // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can rely on lib
        // and data being set.
        ASSERT_TRUE(container);
        lib = home + "/Library";
        data = containerPath() + "/Data/Library";
    }

    void makeHomeContent() {
        std::filesystem::create_directories(lib + "/Preferences");
        testsupport::writeFile(lib + "/Preferences/com.zarvo.Scrivlo.plist", "prefs");
        std::filesystem::create_directories(lib + "/Application Support/Scrivlo Writer/Drafts");
        testsupport::writeFile(lib + "/Application Support/Scrivlo Writer/Drafts/one.txt", "draft one");
        // The target is relative to the link's own folder, so the link still resolves after the
        // whole folder has moved. symlink fails if the name exists, so this helper can run once
        // per home.
        EXPECT_EQ(symlink("Drafts/one.txt", (lib + "/Application Support/Scrivlo Writer/latest").c_str()), 0);
        std::filesystem::create_directories(lib + "/Caches/com.zarvo.Scrivlo");
        testsupport::writeFile(lib + "/Caches/com.zarvo.Scrivlo/thumb.bin", std::string(100000, 't'));
    }

    // Checks both sides, since a copy that left its source behind would pass the content checks
    // alone. In the home it looks at the moved items, not at parents such as Preferences.
    void expectMovedIntoContainer() {
        EXPECT_EQ(testsupport::readFile(data + "/Preferences/com.zarvo.Scrivlo.plist"), "prefs");
        EXPECT_EQ(testsupport::readFile(data + "/Application Support/Scrivlo Writer/Drafts/one.txt"), "draft one");
        // Compares the link's text: a move that followed the link and stored a second draft would
        // fail here.
        EXPECT_EQ(linkTarget(data + "/Application Support/Scrivlo Writer/latest"), "Drafts/one.txt");
        EXPECT_EQ(testsupport::readFile(data + "/Caches/com.zarvo.Scrivlo/thumb.bin"), std::string(100000, 't'));
        EXPECT_FALSE(exists(lib + "/Preferences/com.zarvo.Scrivlo.plist"));
        EXPECT_FALSE(exists(lib + "/Application Support/Scrivlo Writer"));
        EXPECT_FALSE(exists(lib + "/Caches/com.zarvo.Scrivlo"));
    }

    // A Container.plist that cannot be read counts as not migrated, just like a value other than
    // true.
    bool migratedFlag() {
        auto metadata = plist::readDictionaryFile(containerPath() + "/Container.plist");
        return metadata && (*metadata)["Migrated"] == Value(true);
    }

    std::string lib, data;
};

TEST_F(MigrationTest, MovesPreferencesSupportFolderAndCachesAndRecordsIt) {
    makeHomeContent();
    auto container = store->containerForCodeIdentity(app());
    ASSERT_TRUE(container);
    auto migrated = (*container)->migrateAndIgnoreActionFailures(false);
    ASSERT_TRUE(migrated) << migrated.error().localizedDescription;
    expectMovedIntoContainer();
    EXPECT_TRUE(migratedFlag());
    // Nothing left to move: a second migration succeeds and changes nothing.
    ASSERT_TRUE((*container)->migrateAndIgnoreActionFailures(false));
    expectMovedIntoContainer();
}

TEST_F(MigrationTest, ATakenDestinationFailsTheMigrationAtThatMoveAndLosesNothing) {
    makeHomeContent();
    std::filesystem::create_directories(data + "/Application Support/Scrivlo Writer");
    // A file of its own in the taken folder shows whether that folder was replaced or merged into.
    testsupport::writeFile(data + "/Application Support/Scrivlo Writer/theirs.txt", "already here");

    auto container = store->containerForCodeIdentity(app());
    ASSERT_TRUE(container);
    auto migrated = (*container)->migrateAndIgnoreActionFailures(false);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().domain, QuPOSIXErrorDomain);
    EXPECT_EQ(migrated.error().code, EEXIST);
    // The path in the error is the destination that was taken, not the source.
    EXPECT_EQ(migrated.error().userInfo.at(QuFilePathErrorKey), Value(data + "/Application Support/Scrivlo Writer"));
    // The move before it was made, the failing one and the one after were not.
    EXPECT_EQ(testsupport::readFile(data + "/Preferences/com.zarvo.Scrivlo.plist"), "prefs");
    EXPECT_EQ(testsupport::readFile(lib + "/Application Support/Scrivlo Writer/Drafts/one.txt"), "draft one");
    EXPECT_EQ(testsupport::readFile(data + "/Application Support/Scrivlo Writer/theirs.txt"), "already here");
    EXPECT_FALSE(exists(data + "/Application Support/Scrivlo Writer/Drafts"));
    EXPECT_TRUE(exists(lib + "/Caches/com.zarvo.Scrivlo/thumb.bin"));
    EXPECT_FALSE(exists(data + "/Caches/com.zarvo.Scrivlo"));
    // A migration that stopped at a failure must not be recorded as done, or the remaining items
    // would look migrated.
    EXPECT_FALSE(migratedFlag());

    // Ignoring action failures, the rest is moved and the taken place is left to both owners.
    auto ignoring = (*container)->migrateAndIgnoreActionFailures(true);
    // Preferences went over in the first run, so Caches is what this run can still move. The
    // support folder collides again, but that no longer fails the call.
    ASSERT_TRUE(ignoring) << ignoring.error().localizedDescription;
    EXPECT_EQ(testsupport::readFile(data + "/Caches/com.zarvo.Scrivlo/thumb.bin"), std::string(100000, 't'));
    EXPECT_EQ(testsupport::readFile(lib + "/Application Support/Scrivlo Writer/Drafts/one.txt"), "draft one");
    // The flag is set although the support folder is still in the home: with failures ignored it
    // does not prove that everything moved.
    EXPECT_TRUE(migratedFlag());
}

TEST_F(MigrationTest, AMoveAcrossFileSystemsCopiesThenRemoves) {
    // The containers folder on a file system of its own: every move is a copy.
    std::string containers = home + "/Library/Containers";
    // SetUp's container is set aside and copied back onto the mount, as mounting over it would
    // hide it.
    std::filesystem::rename(containers, temp / "saved-containers");
    TmpfsMount mount(containers, "4m");
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    std::filesystem::copy(temp / "saved-containers", containers, std::filesystem::copy_options::recursive |
                                                                      std::filesystem::copy_options::copy_symlinks);
    makeHomeContent();
    // 0640 is not what a new file gets under the common umask 022 (0644), so a copy that drops the
    // mode is noticed.
    chmod((lib + "/Application Support/Scrivlo Writer/Drafts/one.txt").c_str(), 0640);
    // Left by a move that was killed, in a process whose id is not this one's.
    const std::string leftover = data + "/Caches/.com.zarvo.Scrivlo.moving-1";
    std::filesystem::create_directories(leftover);
    // With a file inside, the leftover cannot be removed by a plain rmdir.
    testsupport::writeFile(leftover + "/half", "half a copy");

    auto container = store->containerForCodeIdentity(app());
    ASSERT_TRUE(container) << container.error().localizedDescription;
    auto migrated = (*container)->migrateAndIgnoreActionFailures(false);
    ASSERT_TRUE(migrated) << migrated.error().localizedDescription;
    expectMovedIntoContainer();
    struct stat st {};
    ASSERT_EQ(stat((data + "/Application Support/Scrivlo Writer/Drafts/one.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(exists(leftover));
}

TEST_F(MigrationTest, ACopyThatRunsOutOfSpaceLeavesTheSourceWholeAndNothingHalfCopied) {
    std::string containers = home + "/Library/Containers";
    std::filesystem::rename(containers, temp / "saved-containers");
    // 256k is 262,144 bytes: room for the preferences and the draft, but not for big.bin's
    // 1,048,576.
    TmpfsMount mount(containers, "256k");
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    std::filesystem::copy(temp / "saved-containers", containers, std::filesystem::copy_options::recursive |
                                                                      std::filesystem::copy_options::copy_symlinks);
    makeHomeContent();
    std::string big(1 << 20, 'b');
    // big.bin shares its folder with thumb.bin, which would fit. Whichever is copied first, the
    // failure can come with part of the folder already written.
    testsupport::writeFile(lib + "/Caches/com.zarvo.Scrivlo/big.bin", big);

    auto container = store->containerForCodeIdentity(app());
    ASSERT_TRUE(container);
    auto migrated = (*container)->migrateAndIgnoreActionFailures(false);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().code, ENOSPC) << migrated.error().localizedDescription;
    EXPECT_EQ(testsupport::readFile(lib + "/Caches/com.zarvo.Scrivlo/big.bin"), big);
    EXPECT_EQ(testsupport::readFile(lib + "/Caches/com.zarvo.Scrivlo/thumb.bin"), std::string(100000, 't'));
    EXPECT_FALSE(exists(data + "/Caches/com.zarvo.Scrivlo"));
    // The iterator also yields dot names, so a temporary folder like the ".moving-" one above
    // would be reported.
    for (const auto& entry : std::filesystem::directory_iterator(data + "/Caches"))
        ADD_FAILURE() << "left behind: " << entry.path();
    // The small moves before it went through whole.
    EXPECT_EQ(testsupport::readFile(data + "/Preferences/com.zarvo.Scrivlo.plist"), "prefs");
    EXPECT_EQ(testsupport::readFile(data + "/Application Support/Scrivlo Writer/Drafts/one.txt"), "draft one");
}

}  // namespace
}  // namespace containertest
