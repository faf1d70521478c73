// The runtime's entry log: its lines, its rotation, and reading it as every stored file is read.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Linux/Sandbox/EntryLog.h"
#include "support/TestSupport.h"

namespace {

using namespace veyla;
using namespace veyla::sandbox;
namespace fs = std::filesystem;

// Only the pid, the time and sometimes the container differ between entries, which is enough for
// whole-record comparison to tell them apart.
EntryRecord entry(pid_t pid, std::int64_t entered, const std::string& container = "/home/u/Library/Containers/com.example.App") {
    return {pid, 4242, "3453db01-56dc-4664-8996-537816fe665e", entered, "com.example.App", container};
}

// Writes an awkward entry as a line and reads it back, then tries lines that each break the format
// in one way.
TEST(EntryLog, LinesRoundTripAndOthersAreRefused) {
    // The name holds a tab, a backslash and a newline: the separator of the fields, the escape
    // character and the end of a line.
    EntryRecord odd = entry(7, 1798883980, "/home/u/Library/Containers/a\tb\\c\nd");
    auto line = entryLine(odd);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one line, whatever the container's name holds";
    // The parser takes the line without its final newline.
    EXPECT_EQ(parseEntryLine(line.substr(0, line.size() - 1)), odd);
    // Against the form of version 1, pid, number, boot, time, identifier and container, these have
    // no container, another version, a negative pid, a pid with a letter, an empty identifier, an
    // unknown escape and a field too many.
    for (const char* bad : {"", "1\t7\t4242\tboot\t1798883980\tid", "2\t7\t4242\tboot\t1798883980\tid\t/c",
                            "1\t-7\t4242\tboot\t1798883980\tid\t/c", "1\t7x\t4242\tboot\t1798883980\tid\t/c",
                            "1\t7\t4242\tboot\t1798883980\t\t/c", "1\t7\t4242\tboot\t1798883980\tid\t/c\\q",
                            "1\t7\t4242\tboot\t1798883980\tid\t/c\textra"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseEntryLine(bad));
    }
}

TEST(EntryLog, EntriesAreAppendedRotatedAndReadBackOldestFirst) {
    testsupport::TempDir home;
    fs::create_directories(home / "Library/Veyla");
    // A log that does not exist gives an empty list, whereas one that is refused gives no value at
    // all.
    EXPECT_EQ(readEntries(home.path())->size(), 0u) << "no log is no entries";
    ASSERT_TRUE(appendEntry(home.path(), entry(10, 100)));
    ASSERT_TRUE(appendEntry(home.path(), entry(11, 101)));
    // Only the owner may read and write the log; the mask keeps the comparison to the permission
    // bits.
    EXPECT_EQ(fs::status(home / kEntryLogRelativePath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Grown to the bound, the log is rotated before the next entry; both halves are read.
    std::string padding;
    while (padding.size() < kEntryLogRotationBytes) padding += entryLine(entry(12, 102));
    testsupport::writeFile(home / kEntryLogRelativePath, testsupport::readFile(home / kEntryLogRelativePath) + padding);
    ASSERT_TRUE(appendEntry(home.path(), entry(13, 103)));
    // The file holds the new line alone, which shows the rotation came before the write.
    EXPECT_EQ(fs::file_size(home / kEntryLogRelativePath), entryLine(entry(13, 103)).size());
    // A line still being written (no newline yet) is not taken.
    testsupport::writeFile(home / kEntryLogRelativePath, testsupport::readFile(home / kEntryLogRelativePath) + "1\t14\t4242");
    auto entries = readEntries(home.path());
    ASSERT_TRUE(entries);
    ASSERT_GT(entries->size(), 3u);
    // The two oldest entries come from the rotated half, and the unfinished line of pid 14 is not
    // the last entry.
    EXPECT_EQ(entries->front(), entry(10, 100));
    EXPECT_EQ((*entries)[1], entry(11, 101));
    EXPECT_EQ(entries->back(), entry(13, 103));
    // Rotating again replaces the older half.
    testsupport::writeFile(home / kEntryLogRelativePath, padding);
    ASSERT_TRUE(appendEntry(home.path(), entry(15, 105)));
    entries = readEntries(home.path());
    ASSERT_TRUE(entries);
    // Entries 10 and 11 went with the older half, so the oldest is now the padding.
    EXPECT_EQ(entries->front(), entry(12, 102));
    EXPECT_EQ(entries->back(), entry(15, 105));
}

// Tries a link as the log, a link as its folder and a pipe as the log; reading gives no value for
// each.
TEST(EntryLog, NoLinkIsFollowedEitherWay) {
    testsupport::TempDir home, elsewhere;
    fs::create_directories(home / "Library/Veyla");
    // The target is a well-formed log, so following the link would succeed and be noticed.
    testsupport::writeFile(elsewhere / "target", entryLine(entry(20, 200)));
    fs::create_symlink(elsewhere / "target", home / kEntryLogRelativePath);
    EXPECT_FALSE(appendEntry(home.path(), entry(21, 201)));
    EXPECT_EQ(testsupport::readFile(elsewhere / "target"), entryLine(entry(20, 200))) << "the link's target is untouched";
    EXPECT_FALSE(readEntries(home.path()));
    // A link on the way down from the home too.
    fs::remove(home / kEntryLogRelativePath);
    // The folder must be empty by now, since fs::remove does not take a folder with something in
    // it.
    fs::remove(home / "Library/Veyla");
    fs::create_directories(elsewhere / "Veyla");
    testsupport::writeFile(elsewhere / "Veyla/Entries.log", entryLine(entry(22, 202)));
    fs::create_symlink(elsewhere / "Veyla", home / "Library/Veyla");
    EXPECT_FALSE(readEntries(home.path()));
    // A pipe in its place is no log, and does not hold the reader.
    fs::remove(home / "Library/Veyla");
    fs::create_directories(home / "Library/Veyla");
    // Opening a pipe normally waits for the other end, so a reader that did so would hang here.
    ASSERT_EQ(mkfifo((home / kEntryLogRelativePath).c_str(), 0600), 0);
    EXPECT_FALSE(readEntries(home.path()));
    EXPECT_FALSE(appendEntry(home.path(), entry(23, 203)));
}

}  // namespace
