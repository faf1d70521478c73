// Whole reads and writes and link reading: short writes, sources without a size, bounds, and a
// link too long for a first guess.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "Foundation/FileDescriptor.h"
#include "Foundation/FileIO.h"
#include "support/TestSupport.h"

namespace {

using namespace veyla;

TEST(FileIO, WholeWritesGoOnAfterShortWritesAndWholeReadsKeepToTheirBound) {
    testsupport::TempDir dir;
    // Through a pipe: the reader sees every byte, written in pieces the pipe takes.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        EXPECT_TRUE(writeAll(writeEnd.get(), bytes, "pipe"));
        writeEnd = FileDescriptor();
    });
    auto read = readAll(readEnd.get(), bytes.size(), "pipe");
    writer.join();
    ASSERT_TRUE(read) << read.error().localizedDescription;
    EXPECT_EQ(*read, bytes);

    // A file size limit makes the first write short and the next one fail: the failure is told.
    const std::string path = dir / "limited";
    FileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    auto written = [&] {
        testsupport::FileSizeLimit limit(1000);
        return writeAll(file.get(), std::string(5000, 'x'), path);
    }();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().localizedDescription, "cannot write " + path + ": File too large");

    // A bound passed while reading, whatever the size said.
    FileDescriptor in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(readAll(in.get(), 2000, path, 0)->size(), 1000u);
    lseek(in.get(), 0, SEEK_SET);
    auto bounded = readAll(in.get(), 999, path, 0);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().code, EFBIG);
    EXPECT_EQ(bounded.error().localizedDescription, path + " is larger than 999 bytes");
}

TEST(FileIO, ALinkIsReadWholeHoweverLongItsTarget) {
    testsupport::TempDir dir;
    for (std::size_t length : {1u, 255u, 256u, 3000u}) {
        const std::string target(length, 't');
        const std::string name = "link" + std::to_string(length);
        ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
        FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto read = readLinkAt(folder.get(), name, dir / name);
        ASSERT_TRUE(read) << length;
        EXPECT_EQ(*read, target) << length;
    }
    auto missing = readLink(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().localizedDescription, "cannot read link " + (dir / "none") + ": No such file or directory");
}

}  // namespace
