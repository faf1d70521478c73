/*
 * Checks path handling as text, the lookup of the home folder and the replacement of files through
 * writeFileAtomically. The path and home tests compare returned strings with expected ones. HOME
 * is changed for the whole process and not put back, so each test that depends on it sets it
 * first. The file tests work in a temporary folder of their own and look at both the content and
 * the folder's listing after a write.
 */
#include "Foundation/Paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Foundation/AtomicFile.h"
#include "support/TestSupport.h"

namespace {

TEST(Paths, StandardizeFoldsComponents) {
    setenv("HOME", "/home/tester", 1);
    struct Case {
        const char* in;
        const char* want;
    };
    // ".." removes the component before it: in "a/../../b" the first one cancels "a" and the
    // second has nothing left to cancel, so it stays, while in "/../x" it is dropped at the root.
    // "~other/x" shows that "~" is expanded only when it stands alone or before a slash.
    const Case cases[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"},   {"~", "/home/tester"},
        {"~/Library", "/home/tester/Library"}, {"~other/x", "~other/x"}, {"a/../../b", "../b"}, {"/", "/"},
        {"./", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(veyla::standardizePath(c.in), c.want) << c.in;
}

TEST(Paths, InsideComparesWholeComponents) {
    EXPECT_TRUE(veyla::pathIsInside("/home/u", "/home/u"));
    EXPECT_TRUE(veyla::pathIsInside("/home/u/x", "/home/u/"));
    // "/home/u" is a textual prefix of "/home/user2", so a comparison of characters alone would
    // accept it.
    EXPECT_FALSE(veyla::pathIsInside("/home/user2", "/home/u"));
    EXPECT_FALSE(veyla::pathIsInside("/home", "/home/u"));
    EXPECT_EQ(veyla::lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(veyla::deletingLastPathComponent("/a"), "/");
    EXPECT_EQ(veyla::appendingPathComponent("/a/", "/b"), "/a/b");
}

TEST(Paths, HomeFallsBackToTheAccountDatabase) {
    // The database's own answer, read here without the product's lookup.
    const passwd* pw = getpwuid(getuid());
    // getpwuid returns static storage that a later lookup may overwrite, so the folder is copied
    // before homeDirectory runs.
    const std::string expected = pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/";
    // An empty HOME counts as an unset one.
    setenv("HOME", "", 1);
    EXPECT_EQ(veyla::homeDirectory(), expected);
    unsetenv("HOME");
    EXPECT_EQ(veyla::homeDirectory(), expected);
    setenv("HOME", "/somewhere", 1);
    EXPECT_EQ(veyla::homeDirectory(), "/somewhere");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFiles) {
    testsupport::TempDir dir;
    std::string path = dir / "file";
    ASSERT_TRUE(veyla::writeFileAtomically(path, "first"));
    ASSERT_TRUE(veyla::writeFileAtomically(path, "second", 0600));
    EXPECT_EQ(testsupport::readFile(path), "second");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // -A lists names that begin with a dot too, so a hidden temporary file would show.
    auto listing = testsupport::runProcess("/bin/ls", {"-A", dir.path()});
    EXPECT_EQ(listing.out, "file\n");
}

TEST(AtomicFile, FailureKeepsThePreviousFile) {
    testsupport::TempDir dir;
    std::string path = dir / "file";
    ASSERT_TRUE(veyla::writeFileAtomically(path, "kept"));
    // Replacing the same file fails halfway through its write (a file size limit): the previous
    // content stays and no temporary file is left.
    auto tooLarge = [&] {
        // The limit lasts as long as this lambda's scope: the 5000 byte write meets it at 1000,
        // and the checks below run after it is gone.
        testsupport::FileSizeLimit limit(1000);
        return veyla::writeFileAtomically(path, std::string(5000, 'x'));
    }();
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().localizedDescription, "write " + path + ": File too large");
    EXPECT_EQ(testsupport::readFile(path), "kept");
    EXPECT_EQ(testsupport::runProcess("/bin/ls", {"-A", dir.path()}).out, "file\n");

    // Parent folders are not made on the way; the write fails instead.
    auto missingFolder = veyla::writeFileAtomically(dir / "no/such/folder/file", "x");
    ASSERT_FALSE(missingFolder);
    EXPECT_EQ(missingFolder.error().domain, veyla::QuPOSIXErrorDomain);
    EXPECT_EQ(missingFolder.error().code, ENOENT);
    EXPECT_EQ(testsupport::readFile(path), "kept");
}

}  // namespace
