// Opening files for update with the missing items created, and writing text at the end or at the
// current position.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ToolsAdditions/ToolsAdditions.h"
#include "support/TestSupport.h"
#include "support/Unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace nolt;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(FileHandleForUpdating, CreatesThreeMissingFoldersAndAnEmptyFile) {
    TempDir dir;
    std::string path = dir / "a/b/c/out.txt";
    auto handle = ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(path);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->offsetInFile(), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    // Open for reading and writing: what is written can be read back through the same handle.
    ToolsAdditions::appendString(*handle, "abc");
    handle->seekToFileOffset(0);
    EXPECT_EQ(handle->readDataToEndOfFile(), "abc");
}

TEST(FileHandleForUpdating, AnExistingFileIsOpenedAtItsEndUntouched) {
    TempDir dir;
    std::string path = dir / "existing";
    std::string hundred(100, 'x');
    writeFile(path, hundred);
    auto handle = ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(path);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->offsetInFile(), 100u);
    handle.reset();
    EXPECT_EQ(readFile(path), hundred);
}

TEST(FileHandleForUpdating, AppendGoesToTheEndWriteOverwritesAtThePosition) {
    TempDir dir;
    auto handle = ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(dir / "f");
    ASSERT_TRUE(handle);
    ToolsAdditions::writeString(*handle, "hello world");
    handle->seekToFileOffset(0);
    ToolsAdditions::appendString(*handle, "!");
    handle->seekToFileOffset(0);
    ToolsAdditions::writeString(*handle, "J");
    EXPECT_EQ(handle->offsetInFile(), 1u);
    ToolsAdditions::appendData(*handle, std::string("\0.", 2));
    EXPECT_EQ(readFile(dir / "f"), std::string("Jello world!\0.", 14));
}

TEST(FileHandleForUpdating, TextThatTheEncodingCannotHoldIsSkipped) {
    TempDir dir;
    auto handle = ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(dir / "f");
    ASSERT_TRUE(handle);
    ToolsAdditions::appendString(*handle, "bad \xff byte");                     // not UTF-8
    ToolsAdditions::appendString(*handle, "caf\xc3\xa9", StringEncoding::ascii);  // é is no ASCII
    ToolsAdditions::writeString(*handle, "\xe2\x82\xac", StringEncoding::isoLatin1);  // € is no Latin-1
    EXPECT_EQ(readFile(dir / "f"), "");
    ToolsAdditions::appendString(*handle, "caf\xc3\xa9", StringEncoding::isoLatin1);
    ToolsAdditions::appendString(*handle, " caf\xc3\xa9");
    EXPECT_EQ(readFile(dir / "f"), "caf\xe9 caf\xc3\xa9");
}

// Items standing where a folder or the file should be, and what each one gives.
TEST(FileHandleForUpdating, WhatStandsInTheWayGivesNoneAndNothingOutsideIsTouched) {
    TempDir dir;
    TempDir outside;
    writeFile(dir / "plain", "p");
    fs::create_symlink(outside.path(), dir / "linked-folder");
    writeFile(outside / "target", "keep");
    fs::create_symlink(outside / "target", dir / "linked-file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::string logged;  // "" when nothing is to be logged
    };
    const Case cases[] = {
        // A parent that is a regular file.
        {dir / "plain/out.txt",
         "Failed to create directory: " + dir / "plain" + "\n" + dir / "plain" + " exists but is not a directory"},
        // A file further up the missing chain: the message names the parent and the item in the way.
        {dir / "plain/x/y/out.txt",
         "Failed to create directory: " + dir / "plain/x/y" + "\n" + dir / "plain" + " exists but is not a directory"},
        // A link where a folder should be is not followed, even to a real folder.
        {dir / "linked-folder/out.txt",
         "Failed to create directory: " + dir / "linked-folder" + "\n" + dir / "linked-folder" +
             " exists but is not a directory"},
        {dir / "linked-folder/sub/out.txt",
         "Failed to create directory: " + dir / "linked-folder/sub" + "\n" + dir / "linked-folder" +
             " exists but is not a directory"},
        // Items at the path itself are not opened, and say nothing.
        {dir / "linked-file", ""},
        {dir / "dangling", ""},
        {dir / "folder", ""},
        {dir / "fifo", ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        auto handle = ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(c.path);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(handle) << c.path;
        if (c.logged.empty()) {
            EXPECT_EQ(err, "") << c.path;
        } else {
            EXPECT_NE(err.find(c.logged + "\n"), std::string::npos) << c.path << "\n" << err;
        }
    }
    EXPECT_EQ(readFile(outside / "target"), "keep");
    EXPECT_FALSE(fs::exists(outside / "out.txt"));
    EXPECT_FALSE(fs::exists(outside / "sub"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Root may create files anywhere, so the uncreatable file is tried as "nobody" in a child process.
TEST(FileHandleForUpdating, AFileThatCannotBeCreatedLogsItsPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become \"nobody\"";
    auto nobody = testsupport::nobodyIds();
    if (!nobody) GTEST_SKIP() << "no account \"nobody\"";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    std::string path = dir / "locked/out.txt";
    std::string err;
    int status = testsupport::runInChild(
        *nobody, [&] { return ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(path) ? 1 : 0; }, &err);
    EXPECT_EQ(status, 0) << "1: opened; " << testsupport::kCouldNotBecomeUser << ": could not become nobody";
    EXPECT_NE(err.find("Failed to create file for writing at path: " + path + "\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
