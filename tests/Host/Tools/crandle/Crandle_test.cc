// The archive tool, run as the real binary.
#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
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

// A bundle is sent across time zones: the extended timestamp field carries each entry's time in
// UTC to the second, so an extractor that is not ours restores it whatever the zones of the maker
// and the reader (the DOS time alone is local, even-second, and starts in 1980).
TEST_F(CrandleTest, AnotherExtractorRestoresTrueTimesAcrossTimeZones) {
    struct Stamp {
        std::string relative;
        time_t time;
    };
    const std::vector<Stamp> stamps = {
        {"events.log", 1780315201},       // 2026-06-01 12:00:01 UTC: an odd second
        {"logs/big.log", 173448000},      // 1975-07-01 12:00:00 UTC: before the DOS epoch
        {"logs/empty", 1767225599},       // 2025-12-31 23:59:59 UTC: a folder, the last second of a year
    };
    for (const auto& stamp : stamps) {
        const timespec times[2] = {{stamp.time, 0}, {stamp.time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (source + "/" + stamp.relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    for (const auto& [made, read] : std::vector<std::pair<std::string, std::string>>{{"Asia/Tokyo", "UTC"}, {"UTC", "America/Los_Angeles"}}) {
        SCOPED_TRACE(made + " -> " + read);
        const std::string archive = temp / ("times-" + std::to_string(made.size()) + ".zip");
        const std::string unpacked = temp / ("unpacked-" + std::to_string(made.size()));
        auto run = runProcess(crandle, {"-c", "-k", "-X", source, archive}, {.env = {{"TZ", made}}});
        ASSERT_EQ(run.status, 0) << run.err;
        auto unzipped = runProcess("unzip", {"-q", archive, "-d", unpacked}, {.argv0 = "unzip", .env = {{"TZ", read}}});
        ASSERT_EQ(unzipped.status, 0) << unzipped.err;
        for (const auto& stamp : stamps) {
            struct stat st {};
            ASSERT_EQ(lstat((unpacked + "/Bundle.veyladiag/" + stamp.relative).c_str(), &st), 0) << stamp.relative;
            EXPECT_EQ(st.st_mtime, stamp.time) << stamp.relative;
        }
    }
}

// An entry whose deflated form would not be smaller is stored; one that shrinks is deflated. The
// tiny files of a large tree otherwise make the archive larger than its files.
TEST_F(CrandleTest, AnEntryThatDeflatingWouldNotShrinkIsStored) {
    std::string noise;
    unsigned state = 99;
    for (int i = 0; i < 300000; ++i) {
        state = state * 1103515245u + 12345u;
        noise += static_cast<char>(state >> 24);
    }
    std::filesystem::create_directories(source + "/tiny");
    for (int i = 0; i < 50; ++i) testsupport::writeFile(source + "/tiny/" + std::to_string(i), std::to_string(i * 7919));
    // Noise does not shrink, whether small (libzip judges it) or large (crandle does); neither does
    // noise after a head that barely shrinks. Text after a head of noise does.
    testsupport::writeFile(source + "/noise.bin", noise.substr(0, 4000));
    testsupport::writeFile(source + "/large-noise.bin", noise);
    testsupport::writeFile(source + "/noise-after-text.bin", std::string(100, 'a') + noise);
    testsupport::writeFile(source + "/text-after-noise.log", noise.substr(0, 70000) + std::string(400000, 'x'));
    const std::string archive = temp / "Bundle.zip";
    auto run = runProcess(crandle, {"-c", "-k", "-X", source, archive});
    ASSERT_EQ(run.status, 0) << run.err;
    // Each file entry: its method, and whether it is stored exactly when raw deflate does not shrink it.
    const char* methods = R"(
import sys, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        if info.is_dir() or (info.external_attr >> 28) == 0o12: continue
        data = z.read(info.filename)
        d = zlib.compressobj(6, zlib.DEFLATED, -15)
        shrinks = len(d.compress(data) + d.flush()) < len(data)
        stored = info.compress_type == zipfile.ZIP_STORED
        if stored == shrinks: print("wrong method:", info.filename, len(data), info.compress_type)
        print("stored" if stored else "deflated", info.filename.split("/")[-1])
)";
    auto listed = runProcess("python3", {"-c", methods, archive}, {.argv0 = "python3"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.find("wrong method"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("deflated big.log\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("stored noise.bin\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("stored large-noise.bin\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("deflated text-after-noise.log\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("stored 1\n"), std::string::npos) << listed.out;  // "7919"
    auto tested = runProcess("unzip", {"-tq", archive}, {.argv0 = "unzip"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

// A sparse file's holes come out as zeros and its data where it was, at the edges of every run.
TEST_F(CrandleTest, ASparseFileIsArchivedWholeItsHolesAsZeros) {
    const std::string sparse = source + "/sparse.img";
    {
        FILE* file = std::fopen(sparse.c_str(), "w");
        ASSERT_TRUE(file);
        std::fclose(file);
        int fd = ::open(sparse.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "middle", 6, (3 << 20) + 4093), 6);  // across a block's edge
        ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);                        // a hole up to the end
        ASSERT_EQ(::pwrite(fd, "tail", 4, (8 << 20) - 4), 4);
        ::close(fd);
    }
    const std::string archive = temp / "Bundle.zip";
    auto run = runProcess(crandle, {"-c", "-k", "-X", source, archive});
    ASSERT_EQ(run.status, 0) << run.err;
    const char* compare = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[2], "rb") as f:
    print("same" if z.read("Bundle.veyladiag/sparse.img") == f.read() else "differs")
)";
    auto compared = runProcess("python3", {"-c", compare, archive, sparse}, {.argv0 = "python3"});
    EXPECT_EQ(compared.out, "same\n") << compared.err;
}

// The top entry is the folder's own name, however the folder is written.
TEST_F(CrandleTest, TheTopEntryIsNamedByTheFolderItselfAndALinkIsRefusedSayingWhy) {
    const char* topEntry = R"(
import sys, zipfile
print(zipfile.ZipFile(sys.argv[1]).namelist()[0])
)";
    int n = 0;
    for (const auto& [directory, named] : std::vector<std::pair<std::string, std::string>>{
             {source, "."}, {source + "/logs", ".."}, {source + "/logs", "../logs/empty/.."}, {temp.path(), "Bundle.veyladiag/"}}) {
        SCOPED_TRACE(directory + " " + named);
        const std::string archive = temp / ("top" + std::to_string(n++) + ".zip");
        auto run = runProcess(crandle, {"-c", "-k", "-X", named, archive}, {.workingDirectory = directory});
        ASSERT_EQ(run.status, 0) << run.err;
        auto listed = runProcess("python3", {"-c", topEntry, archive}, {.argv0 = "python3"});
        const std::string expected = named == "../logs/empty/.." ? "logs/\n" : "Bundle.veyladiag/\n";
        EXPECT_EQ(listed.out, expected);
    }
    ASSERT_EQ(symlink(source.c_str(), (temp / "link-to-bundle").c_str()), 0);
    for (const std::string& link : {temp / "link-to-bundle", temp / "link-to-bundle/"}) {
        auto run = runProcess(crandle, {"-c", "-k", "-X", link, temp / "link.zip"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "crandle: " + link + " is a symbolic link: it is not followed, so that the archive holds the folder named "
                           "and nothing a link could point elsewhere; give the folder's own path: Too many levels of symbolic links\n");
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "link.zip"));
}

// libzip reads the files only when the archive is written: a tree of many folders must not need a
// descriptor for each of them then.
TEST_F(CrandleTest, ATreeOfManyFoldersIsArchivedWithFewDescriptors) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit to lower the descriptor limit";
    for (int i = 0; i < 300; ++i) {
        const std::string folder = source + "/many/" + std::to_string(i % 10) + "/" + std::to_string(i);
        std::filesystem::create_directories(folder);
        testsupport::writeFile(folder + "/report.txt", "report " + std::to_string(i));
    }
    const std::string archive = temp / "Many.zip";
    auto run = runProcess("/usr/bin/prlimit", {"--nofile=64:64", crandle, "-c", "-k", "-X", source, archive});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string unpacked = temp / "unpacked";
    ASSERT_EQ(runProcess("unzip", {"-q", archive, "-d", unpacked}, {.argv0 = "unzip"}).status, 0);
    EXPECT_EQ(testsupport::readFile(unpacked + "/Bundle.veyladiag/many/7/217/report.txt"), "report 217");
}

TEST_F(CrandleTest, HelpGoesToStandardOutput) {
    auto help = runProcess(crandle, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage: crandle -c -k -X SRC DST\n       crandle --help\n\n")) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0 success, 1 failure, 64 usage error.\n"), std::string::npos) << help.out;
    auto unknown = runProcess(crandle, {"--bogus", source, temp / "a.zip"});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_TRUE(unknown.err.starts_with("crandle: unknown option --bogus\nusage: crandle")) << unknown.err;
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

// Makes a chain of depth folders "d" below top, by descriptor (a path that long cannot be used).
void makeChain(const std::string& top, int depth) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        mkdirat(fd, "d", 0755);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    close(fd);
}

// Removes the chain below top one level at a time from the top, each step a rename and an rmdir.
void removeChain(const std::string& top) {
    const std::string first = top + "/d", lifted = top + "/lifted";
    while (rename((first + "/d").c_str(), lifted.c_str()) == 0) {
        rmdir(first.c_str());
        rename(lifted.c_str(), first.c_str());
    }
    rmdir(first.c_str());
}

std::vector<std::string> leftBeside(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

// A tree deeper than an archive is made of is refused with a clear error, not a crash, and leaves no
// temporary folder; one at the limit is archived, readable by its maker alone.
TEST_F(CrandleTest, ATreeTooDeepIsRefusedCleanlyAndOneAtTheLimitIsArchived) {
    std::string out = temp / "out";
    std::filesystem::create_directories(out);
    std::string deep = temp / "Deep.veyladiag";
    std::filesystem::create_directories(deep);
    makeChain(deep, 12000);
    auto run = runProcess(crandle, {"-c", "-k", "-X", deep, out + "/Deep.zip"});
    removeChain(deep);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("is nested more than 512 folders deep"), std::string::npos) << run.err;
    EXPECT_EQ(leftBeside(out), std::vector<std::string>{}) << "a temporary folder or a part of an archive is left";

    makeChain(deep, 512);
    auto atLimit = runProcess(crandle, {"-c", "-k", "-X", deep, out + "/Deep.zip"});
    removeChain(deep);
    EXPECT_EQ(atLimit.status, 0) << atLimit.err;
    EXPECT_EQ(leftBeside(out), std::vector<std::string>{"Deep.zip"});
    struct stat st {};
    ASSERT_EQ(stat((out + "/Deep.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Ended by a signal while it writes (the caller's time limit), the tool removes its temporary folder.
TEST_F(CrandleTest, EndedWhileWritingItLeavesNoTemporaryFolder) {
    std::string noise(64 << 20, '\0');
    unsigned state = 12345;
    for (auto& c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    testsupport::writeFile(source + "/logs/noise.bin", noise);
    std::string out = temp / "out";
    std::filesystem::create_directories(out);
    const std::string archive = out + "/Bundle.zip";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(crandle.c_str(), crandle.c_str(), "-c", "-k", "-X", source.c_str(), archive.c_str(), nullptr);
        _exit(127);
    }
    bool writing = false;
    for (int i = 0; i < 2000 && !writing; ++i) {
        for (const auto& name : leftBeside(out)) writing = writing || name.starts_with(".Bundle.zip.crandle-");
        if (!writing) usleep(1000);
    }
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(writing) << "the temporary folder was never seen";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(leftBeside(out), std::vector<std::string>{});
}

}  // namespace
