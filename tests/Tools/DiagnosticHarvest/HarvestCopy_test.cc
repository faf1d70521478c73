// Copying into the diagnostic bundle and removing it, over trees another user could have planted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "DiagnosticHarvest/HarvestCopy.h"
#include "support/TestSupport.h"
#include "support/TmpfsMount.h"

namespace {

namespace fs = std::filesystem;
using nolt::harvest::copyItem;
using nolt::harvest::giveToOwner;
using nolt::harvest::removeItem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Throws when the folder cannot be opened, so a test ends there with the path in its message
// rather than going on with a folder it does not have. The opened folder is moved out of the
// result that held it.
veyla::OpenFolder openFolder(const std::string& path) {
    auto folder = veyla::OpenFolder::open(path);
    if (!folder) throw std::runtime_error("cannot open " + path);
    return std::move(*folder);
}

// Uses lstat, so for a link it gives the link's own owner, mode and size. The ownership test
// depends on this to tell a planted link from what it leads to.
struct stat lstatOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot lstat " + path);
    return st;
}

// GoogleTest makes a new fixture object for each test, so each starts with its own temporary
// folder: src to copy from, bundle to copy into, and outside.txt beside both as something a
// planted link can lead to.
class HarvestCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "src");
        fs::create_directories(dir / "bundle");
        writeFile(dir / "outside.txt", "secret outside the tree\n");
    }
    // Opens both folders afresh on each call and passes no limits, so tests of budgets, counts,
    // margins or cancelling call copyItem themselves. The name in the bundle may differ from the
    // one in src, which the replacement test uses to aim at a planted link.
    veyla::Status copy(const std::string& name, const std::string& as) {
        return copyItem(openFolder(dir / "src"), name, openFolder(dir / "bundle"), as);
    }
    TempDir dir;
};

TEST_F(HarvestCopyTest, FolderIsCopiedWithModesAndTimesLinksAsLinksAndNoSetIdBits) {
    const std::string top = dir / "src/report_folder";
    fs::create_directories(top + "/nested");
    writeFile(top + "/.hidden", "hidden\n");
    writeFile(top + "/nested/tool", "#!/bin/sh\n");
    // 06755 is set-user-id (04000) and set-group-id (02000) on top of 0755; the copy is expected
    // to have 0755 left.
    ASSERT_EQ(::chmod((top + "/nested/tool").c_str(), 06755), 0);
    ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (top + "/escape").c_str()), 0);
    // This link has no target, so a copy that followed it would find nothing to open. It has to be
    // read and made again as text.
    ASSERT_EQ(::symlink("/nonexistent/target", (top + "/dangling").c_str()), 0);
    // The first entry is the access time and the second the modification time; the second is what
    // is checked below. A time so far in the past cannot be mistaken for that of a freshly written
    // copy. It is set after the file is written, because writing would move it again.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (top + "/nested/tool").c_str(), old, 0), 0);

    ASSERT_TRUE(copy("report_folder", "report_folder"));

    const std::string copied = dir / "bundle/report_folder";
    EXPECT_EQ(readFile(copied + "/.hidden"), "hidden\n");  // names inside a folder are kept as they are
    struct stat tool = lstatOf(copied + "/nested/tool");
    // The mask is 07777 and not 0777, which would hide a set-id bit that survived.
    EXPECT_EQ(tool.st_mode & 07777, 0755u) << "set-user-id and set-group-id bits must not survive";
    EXPECT_EQ(tool.st_mtime, 1000000000);
    EXPECT_TRUE(fs::is_symlink(copied + "/escape"));
    EXPECT_EQ(fs::read_symlink(copied + "/escape"), dir / "outside.txt");
    EXPECT_TRUE(fs::is_symlink(copied + "/dangling"));
    EXPECT_EQ(fs::read_symlink(copied + "/dangling"), "/nonexistent/target");
}

TEST_F(HarvestCopyTest, TopLevelLinkIsCopiedAsTheLinkNotWhatItLeadsTo) {
    ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (dir / "src/tembrid_x.crash").c_str()), 0);
    // This link leads to the temporary folder that holds the bundle itself, so following it would
    // copy the bundle into the bundle.
    ASSERT_EQ(::symlink((dir.path()).c_str(), (dir / "src/tembrid_dir").c_str()), 0);
    ASSERT_TRUE(copy("tembrid_x.crash", "tembrid_x.crash"));
    ASSERT_TRUE(copy("tembrid_dir", "tembrid_dir"));
    EXPECT_TRUE(fs::is_symlink(dir / "bundle/tembrid_x.crash"));
    EXPECT_TRUE(fs::is_symlink(dir / "bundle/tembrid_dir"));
    // Nothing but the two links landed in the bundle.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bundle"), fs::directory_iterator()), 2);
}

TEST_F(HarvestCopyTest, FifosAndSocketsAreNeverOpenedAndNamedInTheError) {
    ASSERT_EQ(::mkfifo((dir / "src/tembrid_pipe").c_str(), 0644), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "src/tembrid_sock";
    // Strictly less, because strcpy also writes the terminating zero: a path exactly as long as
    // sun_path would put it one byte past the end.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is enough to make the socket's file in src. Nothing has to listen, since the kind of
    // the file is what the copy looks at.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    struct Expectation {
        const char* name;
        const char* kind;
    };
    for (const auto& [name, kind] : {Expectation{"tembrid_pipe", "FIFO"}, Expectation{"tembrid_sock", "socket"}}) {
        auto copied = copy(name, name);  // a FIFO opened for reading would block here
        ASSERT_FALSE(copied) << name;
        EXPECT_EQ(copied.error().code, EINVAL);
        EXPECT_NE(copied.error().localizedDescription.find(std::string("is a ") + kind), std::string::npos)
            << copied.error().localizedDescription;
        // symlink_status keeps exists from following a link, so even a dangling link left under
        // this name would count as something made.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (std::string("bundle/") + name)))) << name;
    }
    ::close(sock);

    // Inside a folder: the rest of the folder is copied and the failure names the FIFO.
    fs::create_directories(dir / "src/tembrid_folder");
    writeFile(dir / "src/tembrid_folder/a.txt", "a\n");
    ASSERT_EQ(::mkfifo((dir / "src/tembrid_folder/pipe").c_str(), 0644), 0);
    // A failed status does not mean that nothing was written: the folder and a.txt stay in the
    // bundle although the FIFO beside them made the whole call fail. A caller must not take the
    // error as a sign that the destination name is still free.
    auto folder = copy("tembrid_folder", "tembrid_folder");
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().localizedDescription.find("tembrid_folder/pipe is a FIFO"), std::string::npos);
    EXPECT_EQ(readFile(dir / "bundle/tembrid_folder/a.txt"), "a\n");
}

// A planted chain of folders is copied down to the 63rd level below the item; the folder at the
// 64th is refused by name, and a file beside the chain is still copied.
TEST_F(HarvestCopyTest, AFolderNestedTooDeepIsRefusedAndTheRestCopied) {
    std::string path = dir / "src/tembrid_chain";
    fs::create_directories(path);
    writeFile(path + "/beside.txt", "beside\n");
    // 70 levels go past the limit of 63 by enough that the refused folder has further folders
    // below it, which must not appear in the copy either.
    for (int level = 1; level <= 70; ++level) path += "/d";
    fs::create_directories(path);
    auto copied = copy("tembrid_chain", "tembrid_chain");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, ELOOP);
    std::string deepest = dir / "bundle/tembrid_chain";
    for (int level = 1; level <= 63; ++level) deepest += "/d";
    // The error names the source, while deepest is a path in the bundle, so the bundle's prefix is
    // exchanged for that of src. The result is src/tembrid_chain, then 63 times "/d", then the
    // "/d" of the refused 64th level.
    EXPECT_EQ(copied.error().localizedDescription,
              (dir / "src") + deepest.substr((dir / "bundle").size()) + "/d is nested too deep to be copied");
    EXPECT_TRUE(fs::is_directory(deepest));
    EXPECT_FALSE(fs::exists(deepest + "/d"));
    EXPECT_EQ(readFile(dir / "bundle/tembrid_chain/beside.txt"), "beside\n");
}

TEST_F(HarvestCopyTest, FileThatGrowsWhileCopiedIsCutAtTheSizeItHadWhenOpened) {
    const std::string path = dir / "src/tembrid_growing.log";
    const std::string chunk(1 << 16, 'g');
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // 64 chunks of 65536 bytes make 4 MiB, which gives the writer below time to append while
        // the copy runs.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
        ::close(fd);
    }
    const off_t initial = lstatOf(path).st_size;
    std::atomic<bool> stop{false};
    // The thread uses stop, path and chunk by reference, so it has to be joined before the test's
    // scope ends.
    std::thread writer([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        while (fd >= 0 && !stop) {
            if (::write(fd, chunk.data(), chunk.size()) < 0) continue;  // keeps writing whatever happens
        }
        if (fd >= 0) ::close(fd);
    });
    auto copied = copy("tembrid_growing.log", "tembrid_growing.log");
    // The writer is stopped and joined before the result is asserted. A failing ASSERT returns
    // from the test at once, and destroying a thread that is still joinable ends the whole
    // process. Joining first also fixes the size of the source for the comparisons below.
    stop = true;
    writer.join();
    ASSERT_TRUE(copied);
    const off_t size = lstatOf(dir / "bundle/tembrid_growing.log").st_size;
    // The copy began after initial was measured and the file has only grown since, so the size it
    // had when opened lies between initial and its final size. The exact value depends on how the
    // threads ran.
    EXPECT_GE(size, initial);
    EXPECT_LE(size, lstatOf(path).st_size);
    EXPECT_EQ(readFile(dir / "bundle/tembrid_growing.log"), readFile(path).substr(0, static_cast<std::size_t>(size)));
}

TEST_F(HarvestCopyTest, NothingIsReplacedAtTheDestination) {
    writeFile(dir / "src/tembrid_a.crash", "new\n");
    writeFile(dir / "bundle/tembrid_a.crash", "already here\n");
    ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (dir / "bundle/planted").c_str()), 0);

    auto again = copy("tembrid_a.crash", "tembrid_a.crash");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);
    EXPECT_EQ(readFile(dir / "bundle/tembrid_a.crash"), "already here\n");

    auto throughLink = copy("tembrid_a.crash", "planted");  // a link standing there is not written through
    ASSERT_FALSE(throughLink);
    EXPECT_EQ(throughLink.error().code, EEXIST);
    // EEXIST is also the code for a plain file in the way, so the text is what shows that the link
    // was recognised.
    EXPECT_EQ(throughLink.error().localizedDescription,
              "cannot create " + (dir / "bundle/planted") + ": a symbolic link is in its place");
    EXPECT_EQ(readFile(dir / "outside.txt"), "secret outside the tree\n");

    auto intoFolderItself = copy("tembrid_a.crash", "");  // a name of only dots leaves no name
    ASSERT_FALSE(intoFolderItself);
    EXPECT_EQ(intoFolderItself.error().code, EEXIST);
}

TEST_F(HarvestCopyTest, RemovalFollowsNoLinkAndLeavesWhatTheyLeadToAlone) {
    const std::string bundle = dir / "bundle/VeylaDiagnostic.veyladiag";
    fs::create_directories(bundle + "/System Logs/DiagnosticReports");
    writeFile(bundle + "/System Logs/DiagnosticReports/tembrid_1.crash", "r\n");
    fs::create_directories(dir / "precious");
    writeFile(dir / "precious/keep.txt", "keep\n");
    // One link leads to a folder and one to a file. A removal that went down through "User Logs"
    // would delete keep.txt, so the link must be unlinked and not entered.
    ASSERT_EQ(::symlink((dir / "precious").c_str(), (bundle + "/User Logs").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "precious/keep.txt").c_str(), (bundle + "/file-link").c_str()), 0);

    auto removed = removeItem(openFolder(dir / "bundle"), "VeylaDiagnostic.veyladiag");
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(removed) << removed.error().localizedDescription;
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(readFile(dir / "precious/keep.txt"), "keep\n");
    EXPECT_TRUE(fs::is_directory(dir / "precious"));
}

TEST_F(HarvestCopyTest, GivingToTheOwnerChangesEveryItemButNothingALinkLeadsToAndNoMode) {
    // Being root also settles the checks at the end: what the test creates belongs to user 0, so
    // an untouched link target must still show 0.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
    const std::string bundle = dir / "bundle/VeylaDiagnostic.veyladiag";
    fs::create_directories(bundle + "/System Logs");
    writeFile(bundle + "/System Logs/system.log", "log\n");
    writeFile(bundle + "/diagnostic_log.txt", "events\n");
    // The items get different modes, so a change of owner that also set one common mode would show
    // up in the table below.
    ASSERT_EQ(::chmod((bundle + "/System Logs/system.log").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((bundle + "/System Logs").c_str(), 0750), 0);
    ASSERT_EQ(::chmod((bundle + "/diagnostic_log.txt").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir / "outside.txt").c_str(), 0600), 0);
    fs::create_directories(dir / "private");
    ASSERT_EQ(::symlink((dir / "outside.txt").c_str(), (bundle + "/System Logs/planted").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "private").c_str(), (bundle + "/planted-folder").c_str()), 0);

    ASSERT_TRUE(giveToOwner(openFolder(dir / "bundle"), "VeylaDiagnostic.veyladiag", {65534, 65534}));

    // The modes of the three inner items were set by chmod above. The 0755 of the bundle folder
    // itself is what create_directories leaves under a umask of 022.
    const std::pair<const char*, unsigned> modes[] = {
        {"", 0755}, {"/System Logs", 0750}, {"/System Logs/system.log", 0600}, {"/diagnostic_log.txt", 0644}};
    for (const auto& [item, mode] : modes) {
        EXPECT_EQ(lstatOf(bundle + item).st_uid, 65534u) << item;
        EXPECT_EQ(lstatOf(bundle + item).st_gid, 65534u) << item;
        EXPECT_EQ(lstatOf(bundle + item).st_mode & 07777, mode) << item << ": modes are never changed";
    }
    EXPECT_EQ(lstatOf(bundle + "/System Logs/planted").st_uid, 65534u) << "the link itself is given";
    EXPECT_EQ(lstatOf(dir / "outside.txt").st_uid, 0u) << "what a link leads to is left alone";
    EXPECT_EQ(lstatOf(dir / "private").st_uid, 0u);
}

// A copy limited to the tail: a long log keeps its last bytes, a sparse report of several GiB is cut
// like any other and its copy takes the few blocks it holds, and a sparse file within the limit stays
// sparse.
TEST_F(HarvestCopyTest, LargeAndSparseFilesKeepTheirTailAndCostOnlyTheirBlocks) {
    std::string log;
    for (int i = 0; i < 2000; ++i) log += "line " + std::to_string(i) + "\n";
    writeFile(dir / "src/long.log", log);
    const std::string sparse = dir / "src/tembrid_huge.crash";
    {
        int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
        ASSERT_GE(fd, 0);
        // The shift is done in off_t because 6 << 30 does not fit in a 32-bit int. Extending the
        // file this way writes no data, so its 6 GiB are a hole.
        ASSERT_EQ(::ftruncate(fd, off_t{6} << 30), 0);
        // The eight bytes are placed to end exactly at 6 GiB, so the size stays as it was and the
        // text is the very tail that a cut copy must keep.
        ASSERT_EQ(::pwrite(fd, "the end\n", 8, (off_t{6} << 30) - 8), 8);
        ::close(fd);
    }
    const std::string holey = dir / "src/holey.crash";
    {
        int fd = ::open(holey.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "start", 5, 0), 5);
        // Writing three bytes at offset 3 MiB leaves a hole after "start" and makes the size
        // 3145728 + 3 = 3145731 bytes.
        ASSERT_EQ(::pwrite(fd, "end", 3, 3 << 20), 3);
        ::close(fd);
    }
    std::vector<nolt::harvest::Cut> cuts;
    nolt::harvest::CopyLimits limits;
    limits.maxFileBytes = 1 << 20;
    limits.onCut = [&](const nolt::harvest::Cut& cut) { cuts.push_back(cut); };
    auto src = openFolder(dir / "src");
    auto into = openFolder(dir / "bundle");

    limits.maxFileBytes = 4096;
    ASSERT_TRUE(copyItem(src, "long.log", into, "long.log", limits));
    EXPECT_EQ(readFile(dir / "bundle/long.log"), log.substr(log.size() - 4096));

    limits.maxFileBytes = 1 << 20;
    ASSERT_TRUE(copyItem(src, "tembrid_huge.crash", into, "tembrid_huge.crash", limits));
    const struct stat cut = lstatOf(dir / "bundle/tembrid_huge.crash");
    EXPECT_EQ(cut.st_size, 1 << 20);
    // st_blocks counts units of 512 bytes, whatever the block size of the file system. A dense
    // copy would take the full 1 MiB, four times this bound.
    EXPECT_LT(cut.st_blocks * 512, 256 * 1024) << "the cut copy of a sparse file stays sparse";
    EXPECT_EQ(cut.st_mode & 07777, 0640u);
    // A hole reads as zeros, so the copy must still show zeros before the text even though no
    // blocks hold them.
    EXPECT_TRUE(readFile(dir / "bundle/tembrid_huge.crash").ends_with(std::string(100, '\0') + "the end\n"));

    // 4 MiB is above the file's 3145731 bytes, so this copy is whole and must not be reported
    // through onCut.
    limits.maxFileBytes = 4 << 20;
    ASSERT_TRUE(copyItem(src, "holey.crash", into, "holey.crash", limits));
    const struct stat whole = lstatOf(dir / "bundle/holey.crash");
    EXPECT_EQ(whole.st_size, (3 << 20) + 3);
    EXPECT_LT(whole.st_blocks * 512, 1 << 20) << "a sparse file within the limit is not made dense";
    const std::string copied = readFile(dir / "bundle/holey.crash");
    EXPECT_TRUE(copied.starts_with("start") && copied.ends_with("end"));

    // Two cuts for three copies, in the order the copies were made; holey.crash adds none.
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0].path, dir / "src/long.log");
    EXPECT_EQ(cuts[0].size, static_cast<std::int64_t>(log.size()));
    EXPECT_EQ(cuts[0].kept, 4096);
    // A cut tells three different numbers: size is the full length of the source, allocated is far
    // below it for a sparse file, and kept is the length of the copy.
    EXPECT_EQ(cuts[1].size, std::int64_t{6} << 30);
    EXPECT_LT(cuts[1].allocated, 1 << 20);
    EXPECT_EQ(cuts[1].kept, 1 << 20);
}

// The budget is charged what the copies take on disk: a file of one byte a whole block and its
// inode, an empty file its inode and name, a folder its block too; a copy that does not fit is
// refused and leaves the budget as it was.
TEST_F(HarvestCopyTest, TheBudgetChargesWhatCopiesTakeOnDiskAndRefusesWhatDoesNotFit) {
    struct statvfs disk {};
    ASSERT_EQ(::statvfs((dir / "bundle").c_str(), &disk), 0);
    // The block size is read from the bundle's file system, since that is where the copies take
    // their room.
    const std::int64_t block = static_cast<std::int64_t>(disk.f_frsize);
    writeFile(dir / "src/one.log", "x");
    writeFile(dir / "src/empty.log", "");
    fs::create_directories(dir / "src/folder");
    for (int i = 0; i < 10; ++i) writeFile(dir / ("src/folder/f" + std::to_string(i)), "y");
    auto src = openFolder(dir / "src");
    auto into = openFolder(dir / "bundle");
    const std::int64_t start = std::int64_t{1} << 30;
    std::atomic<std::int64_t> budget{start};
    nolt::harvest::CopyLimits limits;
    limits.budget = &budget;
    // Returns how far the shared budget fell during one copy. The copies must run one after
    // another for the difference to belong to the named item.
    auto charged = [&](const char* name) {
        const std::int64_t before = budget.load();
        auto copied = copyItem(src, name, into, name, limits);
        EXPECT_TRUE(copied) << name << ": " << copied.error().localizedDescription;
        return before - budget.load();
    };
    const std::int64_t one = charged("one.log"), empty = charged("empty.log"), folder = charged("folder");
    EXPECT_GE(one, block) << "a byte of data takes a whole block";
    EXPECT_LT(one, 2 * block);
    EXPECT_GT(empty, 0) << "an empty file still takes an inode and its name";
    EXPECT_LT(empty, block);
    // With blocks of 4096 bytes the folder must cost at least 45056: ten files at 4096 each and
    // 4096 for the folder itself.
    EXPECT_GE(folder, 11 * block) << "ten files of one byte and their folder";

    writeFile(dir / "src/a.log", std::string(3000, 'a'));
    writeFile(dir / "src/b.log", std::string(3000, 'b'));
    // If one came to 4352, the budget would be 8703: a.log takes 4352 and leaves 4351, one byte
    // too few for b.log.
    budget = 2 * one - 1;  // a file of 3000 bytes takes a block as one of one byte: room for one, not two
    ASSERT_TRUE(copyItem(src, "a.log", into, "a.log", limits));
    const std::int64_t left = budget.load();
    auto refused = copyItem(src, "b.log", into, "b.log", limits);
    ASSERT_FALSE(refused);
    // The code tells which limit refused the copy: EFBIG for the byte budget, ENOSPC for the free
    // space or inode margins, E2BIG for the counts of items.
    EXPECT_EQ(refused.error().code, EFBIG);
    EXPECT_FALSE(fs::exists(dir / "bundle/b.log"));
    EXPECT_EQ(budget.load(), left) << "a refused copy takes nothing";

    // A margin larger than any disk: nothing is written, and the reason names the free space.
    nolt::harvest::CopyLimits tight;
    tight.freeSpaceMargin = std::int64_t{1} << 60;
    auto full = copyItem(src, "b.log", into, "b.log", tight);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, ENOSPC);
    EXPECT_NE(full.error().localizedDescription.find("kept free"), std::string::npos) << full.error().localizedDescription;
    EXPECT_FALSE(fs::exists(dir / "bundle/b.log"));
}

// A file with several names is copied once: its further names, in the same folder or elsewhere,
// are told as links to the first and made nowhere, and cost no budget beyond their place among the
// items.
TEST_F(HarvestCopyTest, AFileWithSeveralNamesIsCopiedOnceAndItsOtherNamesToldAsLinks) {
    fs::create_directories(dir / "src/reports");
    const std::string first = dir / "src/reports/a.crash";
    writeFile(first, std::string(10000, 'r'));
    for (int i = 0; i < 20; ++i) fs::create_hard_link(first, dir / ("src/reports/link" + std::to_string(i)));
    fs::create_hard_link(first, dir / "src/tembrid_top.crash");
    writeFile(dir / "src/reports/single", "s");

    std::atomic<std::int64_t> budget{std::int64_t{1} << 30}, items{1000};
    // The same object serves both calls below. Through it the second call can know that the file
    // behind tembrid_top.crash was already copied out of the reports folder.
    nolt::harvest::CopiedFiles copied;
    std::vector<nolt::harvest::LinkedName> links;
    nolt::harvest::CopyLimits limits;
    limits.budget = &budget;
    limits.entries = &items;
    limits.copiedFiles = &copied;
    limits.onLink = [&](const nolt::harvest::LinkedName& link) { links.push_back(link); };
    auto src = openFolder(dir / "src");
    auto into = openFolder(dir / "bundle");
    ASSERT_TRUE(copyItem(src, "reports", into, "reports", limits));
    const std::int64_t afterFolder = budget.load();
    // A further name counts as success although nothing is made for it; onLink is how the caller
    // hears of it.
    ASSERT_TRUE(copyItem(src, "tembrid_top.crash", into, "tembrid_top.crash", limits));

    std::set<std::string> made;
    for (const auto& entry : fs::directory_iterator(dir / "bundle/reports")) made.insert(entry.path().filename());
    ASSERT_EQ(made.size(), 2u) << testing::PrintToString(made);
    EXPECT_TRUE(made.contains("single"));
    // The order in which a folder lists its entries is not fixed, so which of the 21 names in
    // reports was met first, and so kept, has to be found out from the result.
    const std::string kept = *std::find_if(made.begin(), made.end(), [](const std::string& n) { return n != "single"; });
    EXPECT_EQ(readFile(dir / ("bundle/reports/" + kept)), std::string(10000, 'r'));
    EXPECT_FALSE(fs::exists(dir / "bundle/tembrid_top.crash"));
    // The file has 22 names: a.crash, 20 links beside it and one in src. One is copied, which
    // leaves 21 to be told.
    ASSERT_EQ(links.size(), 21u);
    for (const auto& link : links) EXPECT_EQ(link.first, dir / ("src/reports/" + kept)) << link.path;
    EXPECT_EQ(links.back().path, dir / "src/tembrid_top.crash");
    EXPECT_EQ(budget.load(), afterFolder) << "a further name costs no bytes";
    // The 1 is the reports folder. The 23 are the 21 names of the shared file in it, the file
    // "single", and the top-level name from the second call.
    EXPECT_EQ(items.load(), 1000 - 1 - 23) << "every name takes its place among the items";
}

// The counts of items: a folder of more files than the bundle's count takes gets the first ones and
// E2BIG; the source's own count is held the same way.
TEST_F(HarvestCopyTest, TheItemCountsOfTheBundleAndOfTheSourceRefuseWhatIsBeyondThem) {
    fs::create_directories(dir / "src/many");
    for (int i = 0; i < 30; ++i) writeFile(dir / ("src/many/f" + std::to_string(i)), "m");
    auto src = openFolder(dir / "src");
    auto into = openFolder(dir / "bundle");
    struct Case {
        const char* name;
        bool bundleCount;
    };
    for (const Case& c : {Case{"bundle", true}, Case{"source", false}}) {
        // The folder itself takes one of the 11 places and ten files take the rest, so the
        // eleventh file is refused and the count ends at 0. The other counter has room for all 31
        // items, so it cannot be the one that refuses.
        std::atomic<std::int64_t> bounded{11}, unbounded{1000};
        nolt::harvest::CopyLimits limits;
        limits.entries = c.bundleCount ? &bounded : &unbounded;
        limits.sourceEntries = c.bundleCount ? &unbounded : &bounded;
        // Each case copies to a name of its own, because the folder left by the first case would
        // make a second copy to the same name fail with EEXIST.
        auto copied = copyItem(src, "many", into, c.name, limits);
        ASSERT_FALSE(copied) << c.name;
        EXPECT_EQ(copied.error().code, E2BIG) << c.name;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / (std::string("bundle/") + c.name)), fs::directory_iterator()), 10) << c.name;
        EXPECT_EQ(bounded.load(), 0) << c.name;
    }
}

// A disk short of inodes: the copy stops while the margin is still free, with a clean error.
TEST_F(HarvestCopyTest, TheInodeMarginStaysFree) {
    // The mount has to be in place before the bundle is opened for the copy, or the opened folder
    // would be the one underneath it. The 300 source files lie outside the mount and use none of
    // its 200 inodes.
    testsupport::TmpfsMount disk(dir / "bundle", "4m", "nr_inodes=200");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    fs::create_directories(dir / "src/many");
    for (int i = 0; i < 300; ++i) writeFile(dir / ("src/many/f" + std::to_string(i)), "m");
    nolt::harvest::CopyLimits limits;
    // Of 200 inodes 100 must stay free, so fewer than 100 files can be copied, as the folders need
    // inodes too. Files of one byte in such a number stay far below 4 MiB, so inodes run out
    // before space does.
    limits.freeInodeMargin = 100;
    auto copied = copyItem(openFolder(dir / "src"), "many", openFolder(dir / "bundle"), "many", limits);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, ENOSPC);
    EXPECT_NE(copied.error().localizedDescription.find("not enough free inodes for "), std::string::npos)
        << copied.error().localizedDescription;
    struct statvfs after {};
    ASSERT_EQ(::statvfs((dir / "bundle").c_str(), &after), 0);
    EXPECT_GE(after.f_favail, 100u);
    EXPECT_GT(std::distance(fs::directory_iterator(dir / "bundle/many"), fs::directory_iterator()), 50);
}

// The harvest's time runs out during a copy: it stops at its next chunk and removes what it wrote;
// once the gate is closed, nothing is written at all.
TEST_F(HarvestCopyTest, ACancelledCopyStopsAndAClosedGateWritesNothing) {
    // A file whose blocks are all allocated (no hole to skip): its copy takes a good part of a
    // second, and is cancelled as soon as it has begun.
    const std::string large = dir / "src/endless.log";
    {
        int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // posix_fallocate returns the error number itself. It is kept until the file is closed, so
        // the skip below leaves no descriptor open.
        const int allocated = ::posix_fallocate(fd, 0, off_t{256} << 20);
        ::close(fd);
        if (allocated != 0) GTEST_SKIP() << "this file system allocates no blocks ahead";
    }
    std::atomic<bool> cancelled{false};
    nolt::harvest::CopyLimits limits;
    limits.cancelled = &cancelled;
    // Cancelling waits until the destination file is there, so the test covers stopping halfway
    // and removing a partial file, not refusing to begin.
    std::thread stopper([&] {
        while (!fs::exists(dir / "bundle/endless.log")) std::this_thread::sleep_for(std::chrono::microseconds(200));
        cancelled = true;
    });
    auto stopped = copyItem(openFolder(dir / "src"), "endless.log", openFolder(dir / "bundle"), "endless.log", limits);
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, ECANCELED);
    EXPECT_FALSE(fs::exists(dir / "bundle/endless.log")) << "the partial copy stays";

    writeFile(dir / "src/small.log", "small\n");
    nolt::harvest::WriteGate gate;
    // Closed before the copy starts and with no cancelled flag set, so the gate alone must stop
    // it. The error is the same ECANCELED as for a copy cancelled halfway.
    gate.close();
    nolt::harvest::CopyLimits closed;
    closed.gate = &gate;
    auto refused = copyItem(openFolder(dir / "src"), "small.log", openFolder(dir / "bundle"), "small.log", closed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ECANCELED);
    EXPECT_TRUE(fs::is_empty(dir / "bundle"));
}

}  // namespace
