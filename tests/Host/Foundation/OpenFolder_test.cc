// Walking beneath a folder without following links, opening regular files only, making items for
// another owner, and replacing files while keeping who owns them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Foundation/AtomicFile.h"
#include "Foundation/FileTree.h"
#include "Foundation/OpenFolder.h"
#include "support/TestSupport.h"

namespace {

using namespace veyla;
namespace fs = std::filesystem;

// Uses lstat, so a link is described itself and not its target. If the path is missing, the
// failure is recorded with its name and a zeroed struct comes back, so the caller's own checks
// still run, on zeros.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Gives each test a fresh tree: root holds real folders, a file, a FIFO and links that lead to the
// sibling folder outside. The members depend on their order: dir comes first, so it is destroyed
// after the open folder.
class OpenFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir / "root";
        fs::create_directories(root + "/a/b");
        // outside has a "b" of its own, so "link/b" would open if the link were followed. A
        // refusal there can only come from the link, not from a missing folder.
        fs::create_directories(dir / "outside/b");
        testsupport::writeFile(root + "/a/b/file", "inside");
        testsupport::writeFile(dir / "outside/secret", "outside");
        EXPECT_EQ(symlink((dir / "outside").c_str(), (root + "/link").c_str()), 0);
        EXPECT_EQ(symlink((dir / "outside/secret").c_str(), (root + "/a/file-link").c_str()), 0);
        // Nothing opens the other end of this FIFO, so a blocking open of it would hang the test
        // instead of failing it.
        mkfifo((root + "/a/fifo").c_str(), 0644);
        testsupport::writeFile(root + "/plain", "x");
        auto opened = OpenFolder::open(root);
        // A fatal failure in SetUp keeps gtest from running the test body, which is why the tests
        // may dereference folder without checking it.
        ASSERT_TRUE(opened) << opened.error().localizedDescription;
        folder.emplace(std::move(*opened));
    }
    testsupport::TempDir dir;
    std::string root;
    std::optional<OpenFolder> folder;
};

TEST_F(OpenFolderTest, FoldersAreReachedOnlyWithoutLinks) {
    // The descriptions are matched as parts of the message, so they can leave out the temporary
    // folder's path. For "link/b" the message names "/link", the component where the walk stopped,
    // not the whole path. "a/../link" gives EXDEV and not the ELOOP of its last component: the
    // ".." already decides the case.
    struct Case {
        const char* relative;
        long code;  // 0: opens
        const char* description;
    } cases[] = {
        {"a/b", 0, ""},
        {"./a//b/", 0, ""},
        {"", 0, ""},
        {"link", ELOOP, "/link is a symbolic link, which is not followed here"},
        {"link/b", ELOOP, "/link is a symbolic link, which is not followed here"},
        {"a/../link", EXDEV, "/a/../link leads out of the folder it is looked for in"},
        {"plain/b", ENOTDIR, "/plain is not a folder"},
        {"a/missing/b", ENOENT, "cannot open folder " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto opened = folder->openFolder(c.relative);
        if (c.code == 0) {
            ASSERT_TRUE(opened) << opened.error().localizedDescription;
            struct stat st {};
            ASSERT_EQ(fstat(opened->fd(), &st), 0);
            // Equal inode numbers show that the descriptor is the very folder the path names. For
            // the empty relative path, the compared path is root with a slash after it, which is
            // root itself.
            EXPECT_EQ(st.st_ino, statOf(root + "/" + c.relative).st_ino);
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().domain, QuPOSIXErrorDomain);
        EXPECT_EQ(opened.error().code, c.code);
        EXPECT_NE(opened.error().localizedDescription.find(c.description), std::string::npos) << opened.error().localizedDescription;
        EXPECT_TRUE(opened.error().userInfo.contains(QuFilePathErrorKey));
    }
    // makeFolders refuses the same links and makes nothing behind them.
    auto through = folder->makeFolders("link/new", 0755, std::nullopt);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().code, ELOOP);
    // Checked apart from the error: a refusal that came only after the folder was made behind the
    // link would give the same code.
    EXPECT_FALSE(fs::exists(dir / "outside/new"));
    // "a" is there already, while "new" and "deeper" are not, so one call has to pass through an
    // existing folder and then make two levels.
    auto made = folder->makeFolders("a/new/deeper", 0750, std::nullopt);
    ASSERT_TRUE(made) << made.error().localizedDescription;
    EXPECT_TRUE(fs::is_directory(root + "/a/new/deeper"));
    auto entries = listFolder(*folder->openFolder("a"));
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(entry.name);
    // A folder's entries come in no fixed order, so the names are sorted before comparing. The
    // link and the FIFO are listed as entries of their own, and "." and ".." are not listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b", "fifo", "file-link", "new"}));
}

TEST_F(OpenFolderTest, OnlyRegularFilesAreOpenedAndWhatIsReadIsBounded) {
    // A link is refused with ELOOP whether it is the last component ("a/file-link") or a folder on
    // the way ("link/secret"). Other items that are not regular files give EINVAL, with their kind
    // in the message.
    struct Case {
        const char* relative;
        long code;
        const char* description;
    } cases[] = {
        {"a/b/file", 0, ""},
        {"a/file-link", ELOOP, "/a/file-link is a symbolic link, which is not followed here"},
        {"link/secret", ELOOP, "/link is a symbolic link"},
        // Opened without blocking, although nothing writes to it.
        {"a/fifo", EINVAL, "/a/fifo is not a regular file (a FIFO)"},
        {"a", EINVAL, "/a is not a regular file (a folder)"},
        {"a/missing", ENOENT, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto read = folder->readRegularFile(c.relative);
        if (c.code == 0) {
            ASSERT_TRUE(read) << read.error().localizedDescription;
            EXPECT_EQ(*read, "inside");
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, c.code);
        EXPECT_NE(read.error().localizedDescription.find(c.description), std::string::npos) << read.error().localizedDescription;
    }
    // Opening a FIFO for writing waits for a reader, and with O_NONBLOCK it fails with ENXIO.
    // Callers must see neither: the expected code is EINVAL, the same as when opening it for
    // reading.
    auto writable = folder->openRegularFile("a/fifo", O_WRONLY);
    ASSERT_FALSE(writable) << "a FIFO without a reader is refused, not waited on";
    EXPECT_EQ(writable.error().code, EINVAL);

    // The file holds "inside", 6 bytes. A limit of 5 is refused with EFBIG, not answered with the
    // first 5 bytes, while a limit of 6 succeeds, so the limit itself is still allowed.
    auto bounded = folder->readRegularFile("a/b/file", 5);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().code, EFBIG);
    EXPECT_EQ(bounded.error().localizedDescription, root + "/a/b/file is larger than 5 bytes");
    EXPECT_TRUE(folder->readRegularFile("a/b/file", 6));

    // The size the file had when opened is where reading starts, not where it stops: /proc reports
    // 0 for files that hold more, and they are read whole, within the limit all the same.
    auto proc = OpenFolder::open("/proc/self");
    // On Linux /proc/self is itself a symbolic link. The rule against links therefore covers what
    // is looked up beneath the folder, not the path the folder is opened by.
    ASSERT_TRUE(proc);
    // Runs the same checks on both forms, the one beneath an open folder and the one that takes a
    // path.
    for (auto status : {proc->readRegularFile("status"), readRegularFile("/proc/self/status")}) {
        ASSERT_TRUE(status) << status.error().localizedDescription;
        EXPECT_TRUE(status->starts_with("Name:\t")) << *status;
        // The leading newline ties the match to the start of a line, so "PPid:" or "TracerPid:"
        // cannot satisfy it.
        EXPECT_NE(status->find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos) << *status;
        EXPECT_TRUE(status->ends_with("\n"));
    }
    // The reported size of 0 is under 64, so this fails with EFBIG only if the limit is held
    // against the bytes really read.
    auto boundedProc = proc->readRegularFile("status", 64);
    ASSERT_FALSE(boundedProc);
    EXPECT_EQ(boundedProc.error().code, EFBIG);
    // A file of 200,000 bytes: read whole, and refused one byte under its size.
    std::string large(200'000, 'x');
    // Breaks up the run of equal letters, so that a lost, repeated or misplaced piece of the file
    // shows in the comparison. For example, index 0 gets 'a', and index 997 gets 'j', because 997
    // % 26 is 9.
    for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
    testsupport::writeFile(root + "/a/large", large);
    // value_or turns a failed read into an empty string, which then fails the comparison.
    EXPECT_EQ(folder->readRegularFile("a/large").value_or(""), large);
    EXPECT_EQ(folder->readRegularFile("a/large", large.size()).value_or(""), large);
    EXPECT_EQ(folder->readRegularFile("a/large", large.size() - 1).error().code, EFBIG);
    EXPECT_EQ(folder->readRegularFile("a/b/file", 6).value_or(""), "inside");

    // The same for a path: an endless device is refused before anything is read.
    auto zero = readRegularFile("/dev/zero");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().localizedDescription, "/dev/zero is not a regular file (a character device)");
    EXPECT_EQ(symlink("/dev/zero", (root + "/zero").c_str()), 0);
    // ELOOP and not the EINVAL of a device: the link in the last component is refused before the
    // kind of its target matters.
    EXPECT_EQ(readRegularFile(root + "/zero").error().code, ELOOP);
}

TEST_F(OpenFolderTest, CreatingIsExclusiveAndNeverThroughALink) {
    auto fresh = folder->createFile("a/new-file", 0600, std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().localizedDescription;
    // Writing one byte shows that the returned descriptor is open for writing.
    EXPECT_EQ(write(fresh->get(), "n", 1), 1);
    // 0600 asks for no group or other bits, so a usual umask such as 022 takes nothing away from
    // it.
    EXPECT_EQ(statOf(root + "/a/new-file").st_mode & 0777, 0600u);

    EXPECT_EQ(folder->createFile("a/new-file", 0600, std::nullopt).error().code, EEXIST);
    // A dangling link where the file goes: nothing is made at its target.
    EXPECT_EQ(symlink((dir / "outside/planted").c_str(), (root + "/a/dangling").c_str()), 0);
    auto planted = folder->createFile("a/dangling", 0600, std::nullopt);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().code, EEXIST);
    // The error alone is not enough: an open that followed the dangling link would have created
    // this file, so its absence is checked too.
    EXPECT_FALSE(fs::exists(dir / "outside/planted"));
    EXPECT_EQ(createFileExclusively(root + "/a/dangling", 0600).error().code, EEXIST);
    EXPECT_FALSE(fs::exists(dir / "outside/planted"));
    // Here the link is a folder on the way, so the walk stops with ELOOP. As the last component,
    // above, a link simply means that the name is taken, hence EEXIST.
    EXPECT_EQ(folder->createFile("link/x", 0600, std::nullopt).error().code, ELOOP);
}

// Folders made exclusively, and folders made along a path: the part that exists is reached as the
// caller named it (a link there followed), what is made is made without following any link.
TEST_F(OpenFolderTest, FoldersAreMadeNewOrAlongAPathWithoutFollowingWhatIsMade) {
    auto made = folder->makeFolder("a/new", 0700);
    ASSERT_TRUE(made) << made.error().localizedDescription;
    EXPECT_EQ(statOf(root + "/a/new").st_mode & 0777, 0700u);
    for (const char* taken : {"a/new", "a/fifo", "a/file-link", "link"}) {
        auto again = folder->makeFolder(taken, 0700);
        ASSERT_FALSE(again) << taken;
        EXPECT_EQ(again.error().code, EEXIST) << taken;
    }
    EXPECT_FALSE(fs::exists(dir / "outside/b/new"));

    auto along = makeFoldersAtPath(root + "/link/x/y", 0755);
    ASSERT_TRUE(along) << along.error().localizedDescription;
    EXPECT_TRUE(fs::is_directory(dir / "outside/x/y"));
    EXPECT_EQ(along->path(), root + "/link/x/y");
    EXPECT_TRUE(makeFoldersAtPath(root + "/a/b", 0755));
    auto through = makeFoldersAtPath(root + "/plain/x", 0755);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().code, ENOTDIR);
    // Where a folder is to be made, a dangling link is not followed.
    EXPECT_EQ(symlink((dir / "outside/planted").c_str(), (root + "/a/planted").c_str()), 0);
    auto planted = makeFoldersAtPath(root + "/a/planted/x", 0755);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().code, ELOOP);
    EXPECT_FALSE(fs::exists(dir / "outside/planted"));
}

TEST_F(OpenFolderTest, AtomicReplacementReplacesALinkItselfNotItsTarget) {
    EXPECT_EQ(symlink((dir / "outside/secret").c_str(), (root + "/doc").c_str()), 0);
    ASSERT_TRUE(writeFileAtomically(*folder, "doc", "replaced"));
    // Had the write gone through the link, this file would now hold "replaced".
    EXPECT_EQ(testsupport::readFile(dir / "outside/secret"), "outside");
    // symlink_status looks at the name itself. Plain status would follow a link and report a
    // regular file even if "doc" were still one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root + "/doc")));
    EXPECT_EQ(testsupport::readFile(root + "/doc"), "replaced");

    // A replaced file keeps its mode; a new one gets the mode asked for.
    chmod((root + "/doc").c_str(), 0640);
    // No mode is passed, so the 0640 checked next can only come from the file being replaced.
    ASSERT_TRUE(writeFileAtomically(*folder, "doc", "again"));
    EXPECT_EQ(statOf(root + "/doc").st_mode & 07777, 0640u);
    ASSERT_TRUE(writeFileAtomically(*folder, "other", "x", {.mode = 0600}));
    EXPECT_EQ(statOf(root + "/other").st_mode & 07777, 0600u);
}

// As root: what is made for someone is theirs, and a replacing write keeps the owner it found.
TEST_F(OpenFolderTest, AsRootMadeItemsGoToTheOwnerAndReplacedFilesKeepTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    // The ids are copied out at once because getpwnam returns storage that a later account lookup
    // may overwrite.
    FileOwner user{nobody->pw_uid, nobody->pw_gid};

    ASSERT_TRUE(folder->makeFolders("a/made/deeper", 0755, user));
    EXPECT_EQ(statOf(root + "/a").st_uid, 0u) << "a folder that was there is left as it was";
    // Both new levels must go to the user, not just the last one: the owner is checked on "made"
    // and the group on "deeper".
    EXPECT_EQ(statOf(root + "/a/made").st_uid, user.uid);
    EXPECT_EQ(statOf(root + "/a/made/deeper").st_gid, user.gid);
    ASSERT_TRUE(folder->createFile("a/made/file", 0644, user));
    EXPECT_EQ(statOf(root + "/a/made/file").st_uid, user.uid);

    ASSERT_TRUE(writeFileAtomically(*folder, "new.plist", "one", {.mode = 0644, .owner = user}));
    EXPECT_EQ(statOf(root + "/new.plist").st_uid, user.uid);
    // Another owner and group, and a mode of its own: all three survive a replacement by root.
    ASSERT_EQ(chown((root + "/new.plist").c_str(), user.uid, 0), 0);
    ASSERT_EQ(chmod((root + "/new.plist").c_str(), 0604), 0);
    // Neither owner nor mode is passed, so the values checked below have to be taken from the old
    // file before the new one takes its place.
    ASSERT_TRUE(writeFileAtomically(*folder, "new.plist", "two"));
    struct stat st = statOf(root + "/new.plist");
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(testsupport::readFile(root + "/new.plist"), "two");
    // The path form keeps the owner too (its mode is the one it is given).
    ASSERT_TRUE(writeFileAtomically(root + "/new.plist", "three", 0644));
    EXPECT_EQ(statOf(root + "/new.plist").st_uid, user.uid);
}

}  // namespace
