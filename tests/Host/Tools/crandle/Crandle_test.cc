// The archive tool, run as the real binary.
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using testsupport::runProcess;

// Runs the archive tool on a small folder tree and judges the result from outside, with unzip and
// Python's zipfile, so that a mistake in the tool cannot hide itself. SetUp builds the same source
// tree for each test: two files, an empty folder, one link inside the tree and one that leads out
// of it. The tests then cover a good archive, wrong command lines and runs that fail part way.
// After a failure the destination folder must look as it did before, with no partial or temporary
// file in it.
class CrandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        crandle = testsupport::builtBinary("CRANDLE");
        if (crandle.empty()) GTEST_SKIP() << "crandle is not built";
        source = temp / "Bundle.veyladiag";
        std::filesystem::create_directories(source + "/logs/empty");
        testsupport::writeFile(source + "/events.log", "0:00:01: started\n");
        testsupport::writeFile(source + "/logs/big.log", std::string(300000, 'x') + "end");
        // This mode differs from the 0644 of events.log, so a listing that shows both proves that
        // modes are taken from the files and are not a fixed default.
        chmod((source + "/logs/big.log").c_str(), 0640);
        EXPECT_EQ(symlink("../events.log", (source + "/logs/latest").c_str()), 0);
        EXPECT_EQ(symlink("/etc/passwd", (source + "/outside").c_str()), 0);
        // The modes are set outright because create_directories is subject to the umask, and the
        // listing below compares them exactly.
        for (const char* folder : {"", "/logs", "/logs/empty"}) chmod((source + folder).c_str(), 0755);
        chmod((source + "/events.log").c_str(), 0644);
    }
    testsupport::TempDir temp;
    std::string crandle, source;
};

// Python's zipfile lists each entry as: name, kind (dir, link, file), mode, and content or link text.
const char* kListing = R"(
import stat, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        mode = info.external_attr >> 16
        kind = "dir" if stat.S_ISDIR(mode) else "link" if stat.S_ISLNK(mode) else "file"
        data = z.read(info.filename) if kind != "dir" else b""
        shown = data.decode() if kind == "link" else str(len(data))
        print(info.filename, kind, oct(stat.S_IMODE(mode)), shown)
)";

TEST_F(CrandleTest, TheArchiveHoldsTheFolderAsTopEntryWithLinksKeptAsLinks) {
    std::string archive = temp / "Bundle.zip";
    auto run = runProcess(crandle, {"-c", "-k", "-X", source, archive});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    auto tested = runProcess("unzip", {"-t", archive}, {.argv0 = "unzip"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

    // The Unix mode sits in the upper 16 bits of external_attr, which is why the listing script
    // shifts it. infolist() keeps the archive's order, so this also pins that a folder comes
    // before its contents. The sizes follow from SetUp: 17 bytes for the events.log line, and
    // 300000 + 3 for big.log.
    auto listing = runProcess("python3", {"-c", kListing, archive}, {.argv0 = "python3"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out,
              "Bundle.veyladiag/ dir 0o755 0\n"
              "Bundle.veyladiag/events.log file 0o644 17\n"
              "Bundle.veyladiag/logs/ dir 0o755 0\n"
              "Bundle.veyladiag/logs/big.log file 0o640 300003\n"
              "Bundle.veyladiag/logs/empty/ dir 0o755 0\n"
              "Bundle.veyladiag/logs/latest link 0o777 ../events.log\n"
              "Bundle.veyladiag/outside link 0o777 /etc/passwd\n");

    // Unpacked, it is the same tree, and the link to /etc/passwd is a link, not a copy.
    std::string unpacked = temp / "unpacked";
    auto unzipped = runProcess("unzip", {"-q", archive, "-d", unpacked}, {.argv0 = "unzip"});
    ASSERT_EQ(unzipped.status, 0) << unzipped.err;
    EXPECT_EQ(testsupport::readFile(unpacked + "/Bundle.veyladiag/logs/big.log"), std::string(300000, 'x') + "end");
    EXPECT_TRUE(std::filesystem::is_symlink(unpacked + "/Bundle.veyladiag/outside"));
    EXPECT_EQ(std::filesystem::read_symlink(unpacked + "/Bundle.veyladiag/logs/latest"), "../events.log");
}

TEST_F(CrandleTest, UsageErrorsExitWith64) {
    // The cases are no arguments, a missing destination, -c left out, -k left out, a q where X
    // belongs, and one operand too many.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-c", "-k", "-X", source}, {"-k", "-X", source, temp / "a.zip"},
                                                                   {"-c", "-X", source, temp / "a.zip"}, {"-ckq", source, temp / "a.zip"},
                                                                   {"-c", "-k", source, temp / "a.zip", "extra"}}) {
        auto run = runProcess(crandle, args);
        EXPECT_EQ(run.status, 64) << args.size();
        EXPECT_NE(run.err.find("usage: crandle -c -k -X SRC DST"), std::string::npos) << run.err;
    }
    // Several of the refused command lines named a.zip, so its absence shows that they were turned
    // down before any output was created.
    EXPECT_FALSE(std::filesystem::exists(temp / "a.zip"));
    // The flags combined are fine.
    EXPECT_EQ(runProcess(crandle, {"-ckX", source, temp / "a.zip"}).status, 0);
}

TEST_F(CrandleTest, AFailedRunLeavesNothingAtTheDestination) {
    std::string archive = temp / "out/Bundle.zip";
    std::filesystem::create_directories(temp / "out");
    // Source no folder, source a link to a folder, destination folder missing.
    EXPECT_EQ(symlink(source.c_str(), (temp / "link-to-bundle").c_str()), 0);
    // The link leads to a perfectly good bundle, so that case fails only because the source is a
    // link. In the last case the source is good and the destination's folder is missing.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {temp / "missing", archive}, {source + "/events.log", archive}, {temp / "link-to-bundle", archive},
             {source, temp / "no/such/folder/a.zip"}}) {
        auto run = runProcess(crandle, {"-c", "-k", "-X", from, to});
        EXPECT_EQ(run.status, 1) << from << " " << to;
        EXPECT_TRUE(run.err.starts_with("crandle: ")) << run.err;
    }
    // Empty means that no temporary file was left beside the destination either.
    EXPECT_TRUE(std::filesystem::is_empty(temp / "out"));
}

TEST_F(CrandleTest, AnUnreadableFileFailsTheWholeArchiveAndKeepsAnEarlierOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    // Another account has to pass through the temporary folder to reach the source and the output
    // folder.
    chmod(temp.path().c_str(), 0755);
    std::string out = temp / "out";
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);  // past the umask: nobody writes the archive here
    testsupport::writeFile(out + "/Bundle.zip", "the earlier archive");
    // Anyone may overwrite the earlier archive, so file permissions are not what keeps it: the
    // tool must not touch it until the new one is complete.
    chmod((out + "/Bundle.zip").c_str(), 0666);
    chmod((source + "/logs/big.log").c_str(), 0600);  // root's, unreadable for nobody

    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to act as nobody";
    auto run = runProcess("/usr/bin/setpriv", {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                                               "--clear-groups", "--", crandle, "-c", "-k", "-X", source, out + "/Bundle.zip"});
    EXPECT_EQ(run.status, 1);
    // The file and the reason, each named once.
    EXPECT_EQ(run.err, "crandle: cannot read " + source + "/logs/big.log: Permission denied\n");
    EXPECT_EQ(testsupport::readFile(out + "/Bundle.zip"), "the earlier archive");
    // Counting the entries catches a temporary file that the failed run might leave next to the
    // archive.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "Bundle.zip");
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(CrandleTest, AFullDiskFailsTheRunAndLeavesNoPartialArchive) {
    std::string out = temp / "small";
    std::filesystem::create_directories(out);
    if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Content that does not compress below the room there is.
    std::string noise;
    // A fixed seed gives the same bytes in each run. The top byte of the state is used because the
    // low bits of such a generator repeat after a short period; the first byte is 211.
    unsigned state = 12345;
    for (int i = 0; i < 400000; ++i) {
        state = state * 1103515245u + 12345u;
        noise += static_cast<char>(state >> 24);
    }
    // The 400000 bytes of noise cannot fit into the 64 KiB file system, so the write must fail
    // part way through.
    testsupport::writeFile(source + "/logs/noise.bin", noise);
    auto run = runProcess(crandle, {"-c", "-k", "-X", source, out + "/Bundle.zip"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("crandle: "), std::string::npos);
    // The answer is taken while the tmpfs is still mounted. After the unmount the bare folder
    // beneath would show, and the check would pass whatever the tool had left.
    bool empty = std::filesystem::is_empty(out);
    umount2(out.c_str(), MNT_DETACH);
    EXPECT_TRUE(empty);
}

}  // namespace
