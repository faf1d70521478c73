// The record of verified files, on bundles signed by the real vindle: a later check reads only the
// files whose identity changed, sees every change, and a record that could have come from anyone
// but the bundle's owner counts for nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/CodeSigning/LinuxCodeIdentity.h"
#include "Linux/CodeSigning/VerifiedRecord.h"
#include "support/SigningFixtures.h"

namespace veyla::codesigning {
namespace {

namespace fs = std::filesystem;
using signingtest::makeBundle;
using signingtest::vindle;
using testsupport::TempDir;

constexpr const char* kData = "Contents/Resources/data.txt";

// A check as if made a few seconds after the bundle was written, when its files have settled.
timespec later() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 5;
    return now;
}

using testsupport::rewriteKeepingTimes;

// HOME set to a folder of the test's own for as long as it runs: the store is the home's.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("HOME")) savedHome = old;
        home = dir / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // A signed bundle in folder whose two resources have the same length.
    BundleInfo signedBundle(const std::string& folder, const std::string& name = "Tool") {
        std::string made = makeBundle(folder, name, "com.example.tool");
        testsupport::writeFile(made + "/Contents/Resources/more.txt", "more data\n");
        auto signing = vindle({"--sign", made, "--identifier", "com.example.tool", "--team", "TEAM1"});
        EXPECT_EQ(signing.status, 0) << signing.err;
        return reread(made);
    }
    BundleInfo reread(const std::string& path) {
        auto read = readSignedBundle(path);
        EXPECT_TRUE(read && read->signature) << (read ? "unsigned" : read.error().description());
        if (read && read->signature) signatures[read->bundle.path] = *read->signature;
        return read ? read->bundle : BundleInfo{};
    }
    Status check(const BundleInfo& bundle, SealRecords& records) { return checkSignature(bundle, signatures.at(bundle.path), &records); }
    // A check by a caller of its own (another process): only the stored record is there to use.
    Status freshCheck(const BundleInfo& bundle) {
        SealRecords records(later);
        return check(bundle, records);
    }
    std::string recordPath(const BundleInfo& bundle) const { return home + "/" + kRecordFolder + "/" + recordNameFor(bundle.path); }
    std::string sealed(const BundleInfo& bundle, const std::string& relative) { return signatures.at(bundle.path).seal.at(relative).string().str(); }

    TempDir dir;
    std::string home;
    std::optional<std::string> savedHome;
    std::map<std::string, Signature> signatures;
};

void expectModified(const Status& status, const std::string& relative) {
    ASSERT_FALSE(status) << "the change went unseen";
    EXPECT_EQ(status.error().code, kSealBrokenStatus);
    EXPECT_EQ(status.error().description(), "the seal is broken: \"" + relative + "\" was modified");
}

TEST_F(RecordTest, ALaterCheckReadsOnlyTheFilesThatChanged) {
    BundleInfo bundle = signedBundle(dir.path());
    SealRecords first(later);
    ASSERT_TRUE(check(bundle, first));
    EXPECT_EQ(first.filesRead(), 4u) << "Info.plist, the executable and two resources";
    EXPECT_EQ(first.filesFromRecord(), 0u);
    struct stat st {};
    ASSERT_EQ(::lstat(recordPath(bundle).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SealRecords second(later);
    ASSERT_TRUE(check(bundle, second));
    EXPECT_EQ(second.filesRead(), 0u);
    EXPECT_EQ(second.filesFromRecord(), 4u);

    // A file changed and changed back is read again, then recorded anew.
    testsupport::writeFile(bundle.path + "/Contents/Resources/more.txt", "more data\n");
    ASSERT_TRUE(check(bundle, second));
    EXPECT_EQ(second.filesRead(), 1u);
    SealRecords third(later);
    ASSERT_TRUE(check(bundle, third));
    EXPECT_EQ(third.filesRead(), 0u);

    // Files that changed a moment before the check are read, and not recorded: a change in the same
    // clock tick could keep the time.
    testsupport::writeFile(bundle.path + "/Contents/Resources/more.txt", "more data\n");
    SealRecords now;
    ASSERT_TRUE(check(bundle, now));
    EXPECT_EQ(now.filesRead(), 1u);
    ASSERT_TRUE(check(bundle, now));
    EXPECT_EQ(now.filesRead(), 1u);
}

// A store that cannot be made or read costs the record, never the check.
TEST_F(RecordTest, AStoreThatCannotBeWrittenCostsOnlySpeed) {
    BundleInfo bundle = signedBundle(dir.path());
    testsupport::writeFile(home + "/Library", "a file where the folder would be\n");
    for (int start = 0; start < 2; ++start) {
        SealRecords records(later);
        auto checked = check(bundle, records);
        EXPECT_TRUE(checked) << checked.error().description();
        EXPECT_EQ(records.filesRead(), 4u);
    }
    EXPECT_EQ(testsupport::readFile(home + "/Library"), "a file where the folder would be\n");
}

TEST_F(RecordTest, EveryChangeIsSeenAfterARecordedCheck) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;  // nothing: a write through a shared mapping
        std::string description;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same length, times set back",
         [](const std::string& b) { rewriteKeepingTimes(b + "/" + kData, "SOME data\n"); },
         "the seal is broken: \"Contents/Resources/data.txt\" was modified"},
        {"replaced by another file of the same length and times",
         [](const std::string& b) {
             testsupport::writeFile(b + "/new.txt", "SOME data\n");
             struct stat old {};
             ASSERT_EQ(::stat((b + "/" + kData).c_str(), &old), 0);
             const timespec times[2] = {old.st_atim, old.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (b + "/new.txt").c_str(), times, 0), 0);
             ASSERT_EQ(::rename((b + "/new.txt").c_str(), (b + "/" + kData).c_str()), 0);
         },
         "the seal is broken: \"Contents/Resources/data.txt\" was modified"},
        {"two files of the same length swapped",
         [](const std::string& b) {
             ASSERT_EQ(::renameat2(AT_FDCWD, (b + "/" + kData).c_str(), AT_FDCWD, (b + "/Contents/Resources/more.txt").c_str(),
                                   RENAME_EXCHANGE),
                       0);
         },
         "the seal is broken: \"Contents/Resources/data.txt\" was modified"},
        {"the executable rewritten", [](const std::string& b) { rewriteKeepingTimes(b + "/Contents/Executables/Tool", "#!/bin/sh\necho TOOL\n"); },
         "the seal is broken: \"Contents/Executables/Tool\" was modified"},
        {"a file added", [](const std::string& b) { testsupport::writeFile(b + "/Contents/Resources/extra.txt", "x"); },
         "the seal is broken: \"Contents/Resources/extra.txt\" was added"},
        {"a file removed", [](const std::string& b) { ::unlink((b + "/Contents/Resources/more.txt").c_str()); },
         "the seal is broken: \"Contents/Resources/more.txt\" was removed"},
        {"written through a shared mapping made before the check", nullptr,
         "the seal is broken: \"Contents/Resources/data.txt\" was modified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        BundleInfo bundle = signedBundle(folder.path());
        const bool mapped = !c.change;
        FileDescriptor file;
        char* map = nullptr;
        if (mapped) {
            // The page dirtied before the check: had the check left it dirty, the later write
            // would change no time at all.
            file = FileDescriptor(::open((bundle.path + "/" + kData).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_TRUE(file);
            void* at = ::mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
            ASSERT_NE(at, MAP_FAILED);
            map = static_cast<char*>(at);
            map[0] = 's';
        }
        SealRecords records(later);
        ASSERT_TRUE(check(bundle, records));
        ASSERT_TRUE(fs::exists(recordPath(bundle)));
        if (mapped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past a coarse clock tick
            map[0] = 'S';
            ::munmap(map, 10);
        } else {
            c.change(bundle.path);
        }
        // Both the caller that made the record and a later one that reads it see the change.
        auto same = check(bundle, records);
        ASSERT_FALSE(same) << "the change went unseen";
        EXPECT_EQ(same.error().description(), c.description);
        auto another = freshCheck(bundle);
        ASSERT_FALSE(another) << "the change went unseen";
        EXPECT_EQ(another.error().description(), c.description);
    }
}

// The record is made to lie: it gives a tampered file the digest the seal wants. Where only the
// bundle's owner could have written it, it is believed (as the owner could as well sign anew);
// anywhere else, or changed in any way, it counts for nothing and the tampering is found.
TEST_F(RecordTest, ARecordThatCannotBeTrustedCountsForNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::string& record, const std::string& bundle)> change;
        bool believed = false;
        bool needsRoot = false;
        std::string movedTo;  // the bundle is checked there, its record renamed after that path
    };
    const std::vector<Case> cases = {
        {"as its owner wrote it", [](const std::string&, const std::string&) {}, true},
        {"owned by another user", [](const std::string& r, const std::string&) { ASSERT_EQ(::chown(r.c_str(), 65534, 65534), 0); },
         false, true},
        {"writable by others", [](const std::string& r, const std::string&) { ASSERT_EQ(::chmod(r.c_str(), 0666), 0); }},
        {"a link to the record",
         [](const std::string& r, const std::string&) {
             ASSERT_EQ(::rename(r.c_str(), (r + ".elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink((r + ".elsewhere").c_str(), r.c_str()), 0);
         }},
        {"a FIFO in its place",
         [](const std::string& r, const std::string&) {
             ASSERT_EQ(::unlink(r.c_str()), 0);
             ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0);
         }},
        {"one byte of it changed",
         [](const std::string& r, const std::string&) {
             std::string bytes = testsupport::readFile(r);
             bytes[bytes.size() / 2] ^= 1;
             testsupport::writeFile(r, bytes);
             ASSERT_EQ(::chmod(r.c_str(), 0600), 0);
         }},
        {"its folder writable by others",
         [](const std::string& r, const std::string&) { ASSERT_EQ(::chmod(fs::path(r).parent_path().c_str(), 0777), 0); }},
        {"its folder a link",
         [](const std::string& r, const std::string&) {
             std::string folder = fs::path(r).parent_path();
             ASSERT_EQ(::rename(folder.c_str(), (folder + ".real").c_str()), 0);
             ASSERT_EQ(::symlink((folder + ".real").c_str(), folder.c_str()), 0);
         }},
        {"the record of the bundle before it moved",
         [](const std::string& r, const std::string& b) {
             std::string moved = fs::path(b).parent_path() / "Moved.app";
             ASSERT_EQ(::rename(b.c_str(), moved.c_str()), 0);
             std::string name = fs::path(r).parent_path() / recordNameFor(moved);
             ASSERT_EQ(::rename(r.c_str(), name.c_str()), 0);
         },
         false, false, "Moved.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) continue;
        TempDir folder;
        fs::remove_all(home + "/Library");
        BundleInfo bundle = signedBundle(folder.path());
        SealRecords first(later);
        ASSERT_TRUE(check(bundle, first));
        rewriteKeepingTimes(bundle.path + "/" + kData, "SOME data\n");
        expectModified(freshCheck(bundle), kData);

        struct stat folderStatus {}, tampered {};
        ASSERT_EQ(::stat(bundle.path.c_str(), &folderStatus), 0);
        ASSERT_EQ(::lstat((bundle.path + "/" + kData).c_str(), &tampered), 0);
        RecordPlace place{home, ::geteuid(), true};
        auto lie = loadRecord(place, bundle.path, folderStatus);
        ASSERT_TRUE(lie);
        lie->remember(kData, tampered, sealed(bundle, kData));
        ASSERT_TRUE(saveRecord(place, *lie));

        c.change(recordPath(bundle), bundle.path);
        BundleInfo checked = c.movedTo.empty() ? bundle : reread(folder / c.movedTo);
        auto result = freshCheck(checked);
        if (c.believed)
            EXPECT_TRUE(result) << result.error().description();
        else
            expectModified(result, kData);
    }
}

// The file a running process executes (a program that calls the runtime itself) is read at every
// check: not even a record its owner wrote spares it.
TEST_F(RecordTest, TheFileAProcessExecutesIsReadAtEveryCheck) {
    const std::string tool = "Contents/Executables/Tool";
    BundleInfo bundle = signedBundle(dir.path());
    SealRecords first(later);
    ASSERT_TRUE(check(bundle, first));
    rewriteKeepingTimes(bundle.path + "/" + tool, "#!/bin/sh\necho TOOL\n");
    struct stat folderStatus {}, tampered {};
    ASSERT_EQ(::stat(bundle.path.c_str(), &folderStatus), 0);
    ASSERT_EQ(::lstat((bundle.path + "/" + tool).c_str(), &tampered), 0);
    RecordPlace place{home, ::geteuid(), true};
    auto lie = loadRecord(place, bundle.path, folderStatus);
    ASSERT_TRUE(lie);
    lie->remember(tool, tampered, sealed(bundle, tool));
    ASSERT_TRUE(saveRecord(place, *lie));

    SealRecords believing(later);
    EXPECT_TRUE(check(bundle, believing)) << "the lie is believed for a file nothing executes";
    SealRecords running(later);
    running.alwaysRead(tool);
    expectModified(check(bundle, running), tool);
    EXPECT_EQ(running.filesRead(), 1u);
}

// A check that found every file as recorded leaves the stored record alone, though it read the
// executable again; one that recorded a change stores it. A record written anew is another inode.
TEST_F(RecordTest, TheStoredRecordIsWrittenAgainOnlyWhenItChanged) {
    const std::string tool = "Contents/Executables/Tool";
    BundleInfo bundle = signedBundle(dir.path());
    auto recordInode = [&] {
        struct stat st {};
        return ::lstat(recordPath(bundle).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    auto checkRunning = [&] {
        SealRecords records(later);
        records.alwaysRead(tool);
        bool intact = static_cast<bool>(check(bundle, records));
        return std::make_pair(intact, records.filesRead());
    };
    EXPECT_EQ(checkRunning(), std::make_pair(true, std::size_t{4}));
    const ino_t first = recordInode();
    ASSERT_NE(first, ino_t{0});
    EXPECT_EQ(checkRunning(), std::make_pair(true, std::size_t{1})) << "the executable alone is read";
    EXPECT_EQ(recordInode(), first) << "a record that did not change was written again";

    testsupport::writeFile(bundle.path + "/Contents/Resources/more.txt", "more data\n");  // same bytes, another identity
    EXPECT_EQ(checkRunning(), std::make_pair(true, std::size_t{2}));
    const ino_t second = recordInode();
    EXPECT_NE(second, first) << "the new identity was not stored";
    EXPECT_EQ(checkRunning(), std::make_pair(true, std::size_t{1}));
    EXPECT_EQ(recordInode(), second);
}

// The same through the identity of a running process: its check reads the file /proc/PID/exe is.
TEST_F(RecordTest, ARunningProcessesIdentityReadsItsExecutableWhateverTheRecordSays) {
    const std::string tool = "Contents/Executables/Tool";
    std::string made = makeBundle(dir.path(), "Tool", "com.example.tool");
    fs::copy_file("/bin/sleep", made + "/" + tool, fs::copy_options::overwrite_existing);
    ASSERT_EQ(vindle({"--sign", made, "--identifier", "com.example.tool"}).status, 0);
    BundleInfo bundle = reread(made);
    SealRecords first(later);
    ASSERT_TRUE(check(bundle, first));
    // One byte of the section names changed: the program still runs, but is not the sealed one.
    std::string bytes = testsupport::readFile(bundle.path + "/" + tool);
    std::size_t at = bytes.rfind(".text");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] = 'T';
    rewriteKeepingTimes(bundle.path + "/" + tool, bytes);
    ASSERT_EQ(::chmod((bundle.path + "/" + tool).c_str(), 0755), 0);
    struct stat folderStatus {}, tampered {};
    ASSERT_EQ(::stat(bundle.path.c_str(), &folderStatus), 0);
    ASSERT_EQ(::lstat((bundle.path + "/" + tool).c_str(), &tampered), 0);
    RecordPlace place{home, ::geteuid(), true};
    auto lie = loadRecord(place, bundle.path, folderStatus);
    ASSERT_TRUE(lie);
    lie->remember(tool, tampered, sealed(bundle, tool));
    ASSERT_TRUE(saveRecord(place, *lie));

    auto onDisk = staticCodeIdentity(bundle.path);
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE((*onDisk)->checkSignature()) << "the lie is believed for a bundle nothing runs from";
    pid_t child = ::fork();
    if (child == 0) {
        ::execl((bundle.path + "/" + tool).c_str(), "Tool", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    std::optional<Status> running;
    for (int tries = 0; tries < 200 && !running; ++tries) {
        char exe[PATH_MAX] = {};
        std::string link = "/proc/" + std::to_string(child) + "/exe";
        if (::readlink(link.c_str(), exe, sizeof exe - 1) > 0 && std::string(exe).ends_with("/Tool")) {
            auto identity = dynamicCodeIdentity(child);
            if (identity) running = (*identity)->checkSignature();
            else running = failure(identity.error());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(running) << "the program did not start";
    expectModified(*running, tool);
}

// A user's own store speaks for the user's own bundles only: for root's bundle, the lie a user
// (here nobody) keeps is passed over.
TEST_F(RecordTest, ARecordInTheUsersStoreCountsOnlyForTheUsersOwnBundles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string nobodyHome = dir / "nobody";
    fs::create_directories(nobodyHome);
    ASSERT_EQ(::chown(nobodyHome.c_str(), 65534, 65534), 0);
    for (bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "nobody's bundle" : "root's bundle");
        std::string folder = dir / (owned ? "theirs" : "roots");
        fs::create_directories(folder);
        BundleInfo bundle = signedBundle(folder);
        rewriteKeepingTimes(bundle.path + "/" + kData, "SOME data\n");
        if (owned) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
        const Signature signature = signatures.at(bundle.path);
        std::string outcome = signingtest::runUnprivileged([&]() -> std::string {
            ::setenv("HOME", nobodyHome.c_str(), 1);
            struct stat folderStatus {}, tampered {};
            if (::stat(bundle.path.c_str(), &folderStatus) != 0 || ::lstat((bundle.path + "/" + kData).c_str(), &tampered) != 0)
                return "cannot examine the bundle";
            VerifiedRecord lie(bundle.path, folderStatus);
            lie.remember(kData, tampered, signature.seal.at(kData).string().str());
            if (!saveRecord(RecordPlace{nobodyHome, ::geteuid(), true}, lie)) return "cannot write the record";
            SealRecords records(later);
            auto result = checkSignature(bundle, signature, &records);
            return result ? "believed" : result.error().description();
        });
        EXPECT_EQ(outcome, owned ? "believed" : "the seal is broken: \"Contents/Resources/data.txt\" was modified");
    }
}

}  // namespace
}  // namespace veyla::codesigning
