// openPinnedPath: a link is followed only where nobody but root could have made it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/PinnedPath.h"
#include "support/TestSupport.h"

namespace {

using namespace veyla;

// Reads the item itself: for a link this gives the link's own inode, not its target's.
struct stat statusOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(PinnedPath, FollowsOnlyLinksThatOnlyRootCouldHaveMade) {
    if (geteuid() != 0) GTEST_SKIP() << "links of root's and of someone else's are made as root";
    testsupport::TempDir dir;
    // Only the owner may write here. Were the folder open to others, the links directly in it
    // would fall under the same refusal as open/root-link.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    testsupport::writeFile(dir / "real/file.txt", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
    // The umask can take bits from mkdir's mode, 022 turning 0777 into 0755, so the mode is set
    // again.
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(symlink("real", (dir / "root-link").c_str()), 0);
    // A relative target starts at the folder that holds the link, so this one climbs from sub to
    // its sibling real.
    ASSERT_EQ(symlink("../real/file.txt", (dir / "sub/up").c_str()), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "absolute").c_str()), 0);
    ASSERT_EQ(symlink("real", (dir / "theirs").c_str()), 0);
    // lchown gives away the link itself; chown would follow it and change the owner of real.
    ASSERT_EQ(lchown((dir / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink("../real", (dir / "open/root-link").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    const ino_t file = statusOf(dir / "real/file.txt").st_ino;

    struct Case {
        const char* name;
        std::string path;
        int error;          // 0: opens the file
        std::string named;  // the path the error names
    };
    // root-link and theirs have the same target and differ in their owner, while open/root-link
    // differs from root-link in who may write to its folder. A refused link is named itself,
    // without the rest of the path: theirs/file.txt reports theirs.
    const std::vector<Case> cases = {
        {"no link at all", dir / "real/file.txt", 0, ""},
        {"root's link in root's folder", dir / "root-link/file.txt", 0, ""},
        {"a relative link that climbs", dir / "sub/up", 0, ""},
        {"an absolute link", dir / "absolute/file.txt", 0, ""},
        {"a link someone else owns", dir / "theirs/file.txt", ELOOP, dir / "theirs"},
        {"root's link in a folder others may write", dir / "open/root-link/file.txt", ELOOP, dir / "open/root-link"},
        {"a link to itself", dir / "loop", ELOOP, dir / "loop"},
        {"nothing there", dir / "real/missing", ENOENT, dir / "real/missing"},
        {"a relative path", "real/file.txt", EINVAL, "real/file.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // O_PATH gives a descriptor that fstat accepts without opening the file for reading.
        auto opened = openPinnedPath(c.path, O_PATH);
        if (c.error == 0) {
            ASSERT_TRUE(opened) << opened.error().localizedDescription;
            struct stat st {};
            ASSERT_EQ(fstat(opened->get(), &st), 0);
            EXPECT_EQ(st.st_ino, file);
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, c.error) << opened.error().localizedDescription;
        const Value* named = lookup(opened.error().userInfo, {QuFilePathErrorKey});
        ASSERT_TRUE(named && named->isString());
        EXPECT_EQ(named->string(), c.named);
        // Two refusals share ELOOP, so the message has to tell them apart: too many links for
        // loop, an untrusted maker for the others.
        if (c.error == ELOOP) {
            EXPECT_EQ(opened.error().localizedDescription,
                      c.named + (c.path == dir / "loop" ? std::string(" leads through more than 40 symbolic links")
                                                        : std::string(" is a symbolic link that someone other than root could have made, which is not followed")));
        }
    }
    // The last component is opened with the flags asked for: a folder to list.
    auto folder = openPinnedPath(dir / "root-link", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    // The expected inode comes from real, since statusOf on root-link would return the link's own.
    EXPECT_EQ(statusOf(dir / "real").st_ino, [&] {
        struct stat st {};
        fstat(folder->get(), &st);
        return st.st_ino;
    }());
}

}  // namespace
