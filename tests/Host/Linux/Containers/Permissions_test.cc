// Permissions errors, their recorded details, and the repair service.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "Linux/Containers/PermissionRepair.h"
#include "support/StoreFixture.h"

namespace containertest {
namespace {

using PermissionsTest = StoreTest;

// Checks how the store classifies access errors, what it records about the path in them, and what
// its repair client does to a damaged container. The error tests build their errors with withPath,
// which puts a path or URL under the given key of a POSIX error, so code, key and path can be
// varied one at a time. The repair tests need root: they give the home to the account nobody,
// break owners or modes as root, run doRepair as that user or as root, and read the result back
// with stat.
Error withPath(int code, const std::string& key, const std::string& path) {
    Error e = Error::posix(code, "operation");
    e.userInfo[key] = Value(path);
    return e;
}

TEST_F(PermissionsTest, PermissionsErrorsArePosixAccessErrorsThatNameAPath) {
    struct Case {
        Error error;
        bool expected;
    };
    Error noPath = Error::posix(EACCES, "open");
    Error osStatus = Error::osStatus(EACCES, "same number, other domain");
    // This error has a path and the number of EACCES, so its domain is the one reason left to
    // reject it.
    osStatus.userInfo[QuFilePathErrorKey] = Value("/x");
    const Case cases[] = {
        {withPath(EACCES, QuFilePathErrorKey, "/x"), true},
        {withPath(EPERM, QuFilePathErrorKey, "/x"), true},
        {withPath(EACCES, QuURLErrorKey, "file:///x"), true},
        {noPath, false},
        {withPath(ENOENT, QuFilePathErrorKey, "/x"), false},
        {withPath(EROFS, QuFilePathErrorKey, "/x"), false},
        {osStatus, false},
    };
    // The domain is printed too, because several cases share a code and would look alike in a
    // failure message.
    for (const auto& c : cases)
        EXPECT_EQ(store->VeylaContainerErrorsIsPermissionsError(c.error), c.expected) << c.error.localizedDescription << " " << c.error.domain;
}

TEST_F(PermissionsTest, RecordedDetailsListOwnerGroupAndModeOfEachComponentFromTheHomeDown) {
    auto container = create();
    ASSERT_TRUE(container);
    container.reset();
    std::string item = containerPath() + "/Data/Documents/missing.txt";
    // A mode set by hand, so that a known value can be looked for in the recorded details further
    // down.
    chmod((containerPath() + "/Data").c_str(), 0750);
    Error original = withPath(EACCES, QuFilePathErrorKey, item);
    Error recorded = store->VeylaContainerErrorsRecordPermissionsError(home, original, item, 0);

    // Recording adds to the error: domain, code and path must survive, or later classification of
    // the error would change.
    EXPECT_EQ(recorded.domain, original.domain);
    EXPECT_EQ(recorded.code, original.code);
    EXPECT_EQ(recorded.userInfo.at(QuFilePathErrorKey), Value(item));
    EXPECT_EQ(recorded.userInfo.at(kVeylaContainerErrorsHasPermissionsDataKey), Value(true));
    const Array& details = recorded.userInfo.at(containers::kPermissionsDataKey).array();
    // One entry is expected for each component, starting with the home itself. The folders above
    // the home are not listed.
    const std::vector<std::string> paths = {home, home + "/Library", home + "/Library/Containers", containerPath(),
                                            containerPath() + "/Data", containerPath() + "/Data/Documents", item};
    ASSERT_EQ(details.size(), paths.size());
    passwd* owner = getpwuid(getuid());
    group* grp = getgrgid(getgid());
    ASSERT_TRUE(owner && grp);
    // Stops before the last path, the missing item, on which lstat would fail.
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        const Dictionary& d = details[i].dictionary();
        struct stat st {};
        ASSERT_EQ(lstat(paths[i].c_str(), &st), 0);
        EXPECT_EQ(d.at("Path"), Value(paths[i]));
        // Name and number together, as in "nobody (65534)". These folders were made by this
        // process, so its own ids are the expected ones.
        EXPECT_EQ(d.at("Owner"), Value(veyla::format("%s (%u)", owner->pw_name, static_cast<unsigned>(getuid()))));
        EXPECT_EQ(d.at("Group"), Value(veyla::format("%s (%u)", grp->gr_name, static_cast<unsigned>(getgid()))));
        // The mask drops the file type bits: a folder's 040750 becomes 0750 and prints as "0750".
        EXPECT_EQ(d.at("Mode"), Value(veyla::format("%04o", static_cast<unsigned>(st.st_mode & 07777))));
        EXPECT_EQ(d.at("Type"), Value("folder"));
    }
    // Entry 4 is Data, counting from the home at 0. The loop compares with whatever lstat reads;
    // this pins the text to the mode set above.
    EXPECT_EQ(details[4].dictionary().at("Mode"), Value("0750"));
    // The item itself does not exist: its entry says why.
    EXPECT_EQ(details.back().dictionary().at("Path"), Value(item));
    EXPECT_EQ(details.back().dictionary().at("Error"), Value("No such file or directory"));

    // An item outside the home is described from the root down.
    Error outside = store->VeylaContainerErrorsRecordPermissionsError(home, withPath(EACCES, QuFilePathErrorKey, temp.path()), temp.path(), 0);
    const Array& outsideDetails = outside.userInfo.at(containers::kPermissionsDataKey).array();
    ASSERT_GE(outsideDetails.size(), 2u);
    EXPECT_EQ(outsideDetails.front().dictionary().at("Path"), Value("/"));
    EXPECT_EQ(outsideDetails.back().dictionary().at("Path"), Value(temp.path()));
}

TEST_F(PermissionsTest, NonRepairableErrorsAreThoseAPermissionChangeCannotCure) {
    std::filesystem::create_directories(home + "/Library");
    EXPECT_FALSE(store->isNonRepairableError(withPath(EACCES, QuFilePathErrorKey, home + "/Library/Containers/x")));
    EXPECT_TRUE(store->isNonRepairableError(withPath(EACCES, QuFilePathErrorKey, temp / "elsewhere")));
    // The text begins with the home's path but leads out of it, so a plain prefix comparison would
    // wrongly accept it.
    EXPECT_TRUE(store->isNonRepairableError(withPath(EACCES, QuFilePathErrorKey, home + "/../outside")));
    // On a read-only file system a change of mode fails as well, even inside the home.
    EXPECT_TRUE(store->isNonRepairableError(withPath(EROFS, QuFilePathErrorKey, home + "/Library")));
    EXPECT_TRUE(store->isNonRepairableError(Error::osStatus(-1, "not about files")));

    std::string readOnly = home + "/Library/ReadOnly";
    TmpfsMount mount(readOnly, "64k");
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // The tmpfs is mounted writable and then remounted read-only, so that only this flag sets the
    // folder apart from others in the home.
    ASSERT_EQ(::mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    // The path does not exist, so the file system has to be judged from the nearest folder that
    // does. The code is EACCES, which alone would count as repairable.
    EXPECT_TRUE(store->isNonRepairableError(withPath(EACCES, QuFilePathErrorKey, readOnly + "/not/there")));
}

TEST_F(PermissionsTest, RepairResultsForContainersThatAreNotThere) {
    std::filesystem::create_directories(home + "/Library/Containers");
    testsupport::writeFile(home + "/Library/Containers/plain-file", "x");
    // Taken as paths, ".." would reach Library, "a/b" a folder inside another container, and the
    // empty name the Containers folder itself. "plain-file" exists but is no folder. Making the
    // client succeeds for each of them; the refusal comes from doRepair.
    for (const char* name : {"com.zarvo.Missing", "..", "a/b", "", "plain-file"}) {
        auto client = store->initWithContainerName(name);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->doRepair(), containers::kRepairNoSuchContainer) << name;
    }
    EXPECT_EQ(store->ContainerRepairClientRepairResultCString(kContainerRepairSuccess), "success");
    EXPECT_EQ(store->ContainerRepairClientRepairResultCString(containers::kRepairNoSuchContainer), "no such container");
    EXPECT_EQ(store->ContainerRepairClientRepairResultCString(containers::kRepairNotPermitted), "not permitted");
    EXPECT_EQ(store->ContainerRepairClientRepairResultCString(containers::kRepairFailed), "repair failed");
    // A code without a text of its own is reported with its number.
    EXPECT_EQ(store->ContainerRepairClientRepairResultCString(99), "unknown repair result 99");
}

// A home that belongs to "nobody", in a folder that nobody can reach.
class RepairAsUserTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A skip in SetUp also keeps the test body from running, so the tests below can count on
        // being root and on user being filled in.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        auto account = nobodyIds();
        if (!account) GTEST_SKIP() << "no account nobody";
        user = *account;
        // The other user needs search permission on temp to get through it.
        chmod(temp.path().c_str(), 0755);
        // Only the home folder itself changes owner here. What root creates in it afterwards stays
        // root's until a test calls chownTree.
        ASSERT_EQ(chown(home.c_str(), user.uid, user.gid), 0);
        auto container = create();
        ASSERT_TRUE(container);
        container.reset();
        testsupport::writeFile(containerPath() + "/Data/Documents/note.txt", "hello");
    }
    // lchown changes a link itself, not its target, and the iterator does not descend through
    // links to folders. It does not yield the starting folder either, hence the separate call at
    // the end.
    void chownTree(const std::string& path) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            EXPECT_EQ(lchown(entry.path().c_str(), user.uid, user.gid), 0);
        EXPECT_EQ(lchown(path.c_str(), user.uid, user.gid), 0);
    }
    UserIds user{};
};

TEST_F(RepairAsUserTest, TheUsersOwnRepairMakesAnUnreadableContainerUsableAgain) {
    chownTree(home + "/Library");
    chmod((containerPath() + "/Data/Documents/note.txt").c_str(), 0);
    chmod((containerPath() + "/Data/Documents").c_str(), 0);
    chmod((containerPath() + "/Container.plist").c_str(), 0);
    // With the top folder closed too, a repair has to work downwards: the container must be opened
    // before Documents can be reached, and Documents before the note.
    chmod(containerPath().c_str(), 0);

    // A gtest failure inside a child process would not reach this one, so each step returns a
    // number of its own. A result of 14, for example, means that the repair did not succeed. The
    // user's ids matter, because root would get past mode 0.
    int result = runInChild(user, [&]() -> int {
        auto opened = store->containerForCodeIdentity(app());
        if (opened) return 11;
        if (!store->VeylaContainerErrorsIsPermissionsError(opened.error())) return 12;
        if (store->isNonRepairableError(opened.error())) return 13;
        auto client = store->initWithContainerName("com.zarvo.Scrivlo");
        if (client->doRepair() != kContainerRepairSuccess) return 14;
        auto again = store->containerForCodeIdentity(app());
        if (!again) return 15;
        again->reset();
        if (testsupport::readFile(containerPath() + "/Data/Documents/note.txt") != "hello") return 16;
        return 0;
    });
    EXPECT_EQ(result, 0);
    struct stat st {};
    ASSERT_EQ(stat((containerPath() + "/Data/Documents").c_str(), &st), 0);
    // A folder needs all three owner bits: read to list it, write to change it, execute to enter
    // it.
    EXPECT_EQ(st.st_mode & 0700, 0700u);
    ASSERT_EQ(stat((containerPath() + "/Data/Documents/note.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner's read and write are added";
}

TEST_F(RepairAsUserTest, AnItemOfAnotherOwnerIsReportedAsNotPermittedForTheUser) {
    chownTree(home + "/Library");
    std::string foreign = containerPath() + "/Data/Documents/root-owned.txt";
    // Written after chownTree, so it remains root's. The user may not change the mode of another
    // owner's file, even in a folder of their own.
    testsupport::writeFile(foreign, "root's");
    chmod(foreign.c_str(), 0);
    int result = runInChild(user, [&]() -> int {
        return store->initWithContainerName("com.zarvo.Scrivlo")->doRepair();
    });
    EXPECT_EQ(result, containers::kRepairNotPermitted);
}

TEST_F(RepairAsUserTest, RunAsRootTheRepairGivesEverythingToTheHomesOwnerAndNeverFollowsALinkOut) {
    // Left by root: the container's items are root's. Links point out of the container.
    std::string outside = temp / "outside.txt";
    testsupport::writeFile(outside, "not the container's");
    // Owner root and mode 0 make any change through a link visible: a chown would alter the first,
    // a chmod the second.
    chmod(outside.c_str(), 0);
    std::filesystem::create_directories(temp / "outside-folder");
    chmod((temp / "outside-folder").c_str(), 0);
    EXPECT_EQ(symlink(outside.c_str(), (containerPath() + "/Data/Documents/link-to-file").c_str()), 0);
    EXPECT_EQ(symlink((temp / "outside-folder").c_str(), (containerPath() + "/Data/Documents/link-to-folder").c_str()), 0);
    // Root could read this folder anyway, so it shows that a repair run as root mends modes as
    // well as owners.
    chmod((containerPath() + "/Data/tmp").c_str(), 0);

    EXPECT_EQ(store->initWithContainerName("com.zarvo.Scrivlo")->doRepair(), kContainerRepairSuccess);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(containerPath())) {
        struct stat st {};
        // lstat looks at the links themselves, which must also change owner while their targets
        // stay as they were.
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid) << entry.path();
        // A link's own mode says nothing about a repair: Linux reports 0777 for it.
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 0600, 0600u) << entry.path();
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    ASSERT_EQ(stat((temp / "outside-folder").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0u);
    chmod((temp / "outside-folder").c_str(), 0755);
}

// Deep nesting costs no descriptor per level: 600 levels are repaired with 200 descriptors.
TEST_F(RepairAsUserTest, AContainerNestedHundredsOfFoldersDeepIsRepairedWithFewDescriptors) {
    constexpr int kLevels = 600;
    {
        // The chain is built one level at a time relative to the last folder, and the block ends
        // before the limit is lowered, so the repair starts without these descriptors.
        FileDescriptor fd(open((containerPath() + "/Data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kLevels; ++i) {
            ASSERT_EQ(mkdirat(fd.get(), "d", 0700), 0);
            fd = FileDescriptor(openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(fd);
        }
        // Mode 0 applies to later opens; the open that creates the file still gets its write
        // access.
        FileDescriptor leaf(openat(fd.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0));
        ASSERT_TRUE(leaf);
    }
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    // Only the soft limit drops, so it can be raised again to the saved value without privilege.
    // One descriptor a level would run out long before level 600.
    few.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const int result = store->initWithContainerName("com.zarvo.Scrivlo")->doRepair();
    // The limit is restored before the result is checked, so a failed repair does not leave it
    // lowered for later tests.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, kContainerRepairSuccess);
    FileDescriptor fd(open((containerPath() + "/Data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An open that fails on the way down is not checked here; it shows up as a failing fstatat
    // below.
    for (int i = 0; i < kLevels; ++i) fd = FileDescriptor(openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(fstatat(fd.get(), "leaf", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RepairAsUserTest, AHardLinkToAFileOfAnotherUserIsLeftAlone) {
    chownTree(home + "/Library");
    std::string outside = temp / "system-file";
    testsupport::writeFile(outside, "root's");
    chmod(outside.c_str(), 0400);
    // Both names share one inode, so a chown or chmod through "hard" would change system-file too.
    // The link is made after chownTree, which would otherwise have given that inode to the user.
    ASSERT_EQ(link(outside.c_str(), (containerPath() + "/Data/Documents/hard").c_str()), 0);
    // Even root's repair refuses. The leaf in the deep chain above was root's as well and was
    // handed over, but it had a single name.
    EXPECT_EQ(store->initWithContainerName("com.zarvo.Scrivlo")->doRepair(), containers::kRepairNotPermitted);
    struct stat st {};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // 0600 here would mean that the owner's write bit had been added through the link.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST_F(RepairAsUserTest, ALinkOnTheWayToTheContainerIsNotFollowed) {
    // "Library" of a second home is a link to the first home's Library.
    std::string other = temp / "other-home";
    mkdir(other.c_str(), 0755);
    ASSERT_EQ(chown(other.c_str(), user.uid, user.gid), 0);
    EXPECT_EQ(symlink((home + "/Library").c_str(), (other + "/Library").c_str()), 0);
    ASSERT_EQ(chown((containerPath() + "/Data").c_str(), 0, 0), 0);
    // Root's and closed, so a repair that went through the linked Library would leave its mark on
    // Data.
    chmod((containerPath() + "/Data").c_str(), 0);
    setenv("HOME", other.c_str(), 1);
    // The container does exist behind the link, yet the answer is a failure rather than success or
    // "no such container".
    EXPECT_EQ(store->initWithContainerName("com.zarvo.Scrivlo")->doRepair(), containers::kRepairFailed);
    struct stat st {};
    ASSERT_EQ(stat((containerPath() + "/Data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0u);
}

}  // namespace
}  // namespace containertest

namespace containertest {
namespace {

TEST_F(PermissionsTest, RealPathResolvesEveryLinkAndStandardisesWhatDoesNotExist) {
    std::filesystem::create_directories(temp / "real/inner");
    EXPECT_EQ(symlink((temp / "real").c_str(), (temp / "alias").c_str()), 0);
    // Taken from canonical, because temp itself may lie behind a link.
    std::string real = std::filesystem::canonical(temp / "real/inner");
    EXPECT_EQ(store->VeylaUtilRealPathForPath(temp / "alias/./inner/", 0), real);
    // "missing" cannot be resolved, so the path is only tidied as text: the double slash and
    // "missing/.." go, and alias stays instead of becoming real.
    EXPECT_EQ(store->VeylaUtilRealPathForPath(temp / "alias//missing/../x", 0), temp / "alias/x");
    // A leading "~" becomes the home even when the rest does not exist.
    EXPECT_EQ(store->VeylaUtilRealPathForPath("~/nothing", 0), home + "/nothing");
}

}  // namespace
}  // namespace containertest
