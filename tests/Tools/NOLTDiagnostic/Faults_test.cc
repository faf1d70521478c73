// Faults during a diagnostic collection: the bundle's disk filling up during the harvest and during
// archiving, and a tool that floods its output and ignores SIGTERM. The collection and finishing
// must end, lose no file they reported as kept, and leave no child behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "support/TmpfsMount.h"
#include "DiagnosticHarvest/HarvestCopy.h"
#include "Foundation/OpenFolder.h"
#include "Interfaces/Host.h"
#include "Linux/LinuxHost.h"
#include "CollectorFixture.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nolt::NOLTDiagnostic;
using testsupport::readFile;
using testsupport::writeFile;

class NoUsers : public veyla::IdentityService {
public:
    veyla::Result<std::vector<veyla::LocalUser>> localUsers() override { return std::vector<veyla::LocalUser>{}; }
};

class SilentWorkspace : public veyla::Workspace {
public:
    std::optional<std::string> fullPathForApplication(const std::string&) override { return std::nullopt; }
    std::optional<std::string> absolutePathForAppBundleWithIdentifier(const std::string&) override { return std::nullopt; }
    void selectFile(const std::string&) override {}
    std::optional<std::string> bundleExecutablePath(const std::string&) override { return std::nullopt; }
    std::optional<std::string> bundleIdentifier(const std::string&) override { return std::nullopt; }
};

using testsupport::TmpfsMount;

std::string randomBytes(std::size_t size) {
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

class DiagnosticFaults : public diagnostictest::CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        installHost(std::make_shared<NoUsers>(), std::make_shared<SilentWorkspace>());
        fs::create_directories(settings.systemLogFolder);
        // The disks here are tiny: the margin kept free for others is left out unless a test sets it.
        settings.freeSpaceMargin = 0;
    }
};

// The bundle fits on the disk but its archive, with the margin kept free for others, does not: no
// archive is begun, the folder stays whole with what it reported as added, and both the log and the
// event log say why. Where it fits, the archive is written and the margin is still free.
TEST_F(DiagnosticFaults, AnArchiveIsWrittenOnlyWhenItAndTheMarginFit) {
    if (settings.crandlePath.empty()) GTEST_SKIP() << "crandle is not built";
    struct Case {
        const char* disk;
        std::size_t log;
        std::int64_t margin;
        bool archived;
    };
    const Case cases[] = {
        {"1m", 600 * 1024, 0, false},
        {"8m", 2560 * 1024, 4 << 20, false},
        {"8m", 1024 * 1024, 2 << 20, true},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.disk) + " disk, " + std::to_string(c.log) + " bytes, margin " + std::to_string(c.margin);
        TmpfsMount disk(out, c.disk);
        if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        const std::string log = randomBytes(c.log);
        writeFile(settings.systemLogFolder + "/system.log", log);
        settings.freeSpaceMargin = c.margin;
        auto diagnostic = collector();
        const std::string logged = collectAndArchive(*diagnostic);
        EXPECT_EQ(diagnostic->isCompressed(), c.archived) << label << "\n" << logged;
        struct statvfs left {};
        ASSERT_EQ(::statvfs(out.c_str(), &left), 0);
        EXPECT_GE(static_cast<std::int64_t>(left.f_bavail * left.f_frsize), c.margin) << label << ": the margin was taken";
        if (c.archived) {
            EXPECT_FALSE(fs::exists(bundle)) << label;
            EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << label;
        } else {
            EXPECT_NE(logged.find("Not compressing diagnostic: " + out + " has "), std::string::npos) << label << "\n" << logged;
            EXPECT_EQ(logged.find("crandle returned"), std::string::npos) << label << ": the archive was begun";
            EXPECT_NE(readFile(bundle + "/diagnostic_log.txt").find(": Not compressing diagnostic: " + out + " has "),
                      std::string::npos)
                << label;
            EXPECT_EQ(readFile(bundle + "/System Logs/system.log"), log) << label << ": the harvested file was damaged";
            for (const auto& item : fs::directory_iterator(out))
                EXPECT_EQ(item.path().string(), bundle) << label << ": left beside the bundle";
        }
    }
}

// The disk fills during the harvest: the copy that does not fit is recorded as not copied and is not
// left behind as a truncated file; the collection still ends.
TEST_F(DiagnosticFaults, AFullDiskDuringTheHarvestRecordsTheFailureAndLeavesNoTruncatedCopy) {
    TmpfsMount disk(out, "256k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    writeFile(settings.systemLogFolder + "/system.log", randomBytes(600 * 1024));
    writeFile(settings.systemLogFolder + "/kernel.log", "kernel\n");

    auto diagnostic = collector();
    const auto start = std::chrono::steady_clock::now();
    diagnostic->runDiagnostic();
    diagnostic->finish();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string events = readFile(bundle + "/diagnostic_log.txt");
    EXPECT_NE(events.find("Could not copy " + settings.systemLogFolder + "/system.log"), std::string::npos) << events;
    EXPECT_FALSE(fs::exists(bundle + "/System Logs/system.log")) << "a truncated copy was left in the bundle";
    EXPECT_EQ(readFile(bundle + "/System Logs/kernel.log"), "kernel\n");
    EXPECT_NE(events.find(": End of Veyla diagnostics\n"), std::string::npos) << events;
}

// A disk short of the free-space margin gets no copy and no event beyond the one saying so, and one
// that cannot hold a file and the margin refuses that file before writing: clean errors, never a
// disk filled to its last block.
TEST_F(DiagnosticFaults, ASmallDiskKeepsItsMarginAndGetsCleanErrors) {
    TmpfsMount disk(out, "4m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    writeFile(settings.systemLogFolder + "/system.log", randomBytes(3 << 20));
    writeFile(settings.systemLogFolder + "/kernel.log", "kernel\n");
    {
        nolt::NOLTDiagnosticSettings defaults;
        settings.freeSpaceMargin = defaults.freeSpaceMargin;
        auto diagnostic = collector();
        diagnostic->runDiagnostic();
        diagnostic->finish();
        // The event log keeps the margin too: its one line says why it holds nothing more.
        const std::string events = readFile(bundle + "/diagnostic_log.txt");
        static const std::regex kOneLine(
            "[0-9]+:[0-9]{2}:[0-9]{2}: Recording no further events: [0-9]+ bytes are free, less than the 67108864 kept free\n");
        EXPECT_TRUE(std::regex_match(events, kOneLine)) << events;
        EXPECT_FALSE(fs::exists(bundle + "/System Logs"));
        fs::remove_all(bundle);
    }
    settings.freeSpaceMargin = 2 << 20;
    auto diagnostic = collector();
    diagnostic->runDiagnostic();
    diagnostic->finish();
    const std::string events = readFile(bundle + "/diagnostic_log.txt");
    EXPECT_NE(events.find(": Could not copy " + settings.systemLogFolder + "/system.log to " + bundle +
                          "/System Logs/system.log -- (error: 28 -- not enough free space for "),
              std::string::npos)
        << events;
    EXPECT_FALSE(fs::exists(bundle + "/System Logs/system.log"));
    EXPECT_EQ(readFile(bundle + "/System Logs/kernel.log"), "kernel\n");
}

// The container check floods its output until the bundle's disk is full, then sleeps, ignoring
// SIGTERM: the pass moves on after the step limit and finishing ends the child.
TEST_F(DiagnosticFaults, AToolThatFloodsItsOutputAndIgnoresSIGTERMIsEndedByFinish) {
    TmpfsMount disk(out, "4m");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (a flood on a real disk has no end)";
    const std::string pidFile = dir / "flood.pid";
    const std::string script = dir / "flood.sh";
    writeFile(script, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pidFile + "'\nyes flood\nexec sleep 120\n");
    fs::permissions(script, fs::perms::owner_all);
    settings.containerCheckPath = script;
    settings.toolStepLimit = 1.0;

    auto diagnostic = collector();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    diagnostic->runDiagnostic();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (int i = 0; i < 100 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t flood = std::stoi(readFile(pidFile));
    EXPECT_EQ(::kill(flood, 0), 0) << "the child should still run before finishing";
    diagnostic->finish();
    (void)testing::internal::GetCapturedStderr();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(flood, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << "the child that ignores SIGTERM was not ended";
    for (int i = 0; i < 200 && diagnostic->registeredChildTaskCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(diagnostic->registeredChildTaskCount(), 0u);
    EXPECT_GT(fs::file_size(bundle + "/containers.txt"), 1024u * 1024u) << "the flood did not reach the bundle";
}

// While the bundle is removed, another process swaps its folders for links to a folder outside and
// plants links in what is left: the removal takes the links away, never what they lead to.
TEST_F(DiagnosticFaults, ATreeChangedDuringTheBundlesRemovalLeavesWhatLinksLeadToAlone) {
    const std::string victim = dir / "victim";
    fs::create_directories(victim + "/inner");
    for (int f = 0; f < 20; ++f) writeFile(victim + "/keep-" + std::to_string(f), "keep\n");
    writeFile(victim + "/inner/deep", "deep\n");
    auto victimTree = [&] {
        std::size_t n = 0;
        for (const auto& item : fs::recursive_directory_iterator(victim)) n += item.is_regular_file() ? 1 : 0;
        return n;
    };
    const std::size_t kept = victimTree();
    const int total = std::getenv("NOLT_FAULT_ROUNDS") ? std::atoi(std::getenv("NOLT_FAULT_ROUNDS")) : 12;
    int swapped = 0;
    for (int round = 0; round < total; ++round) {
        fs::create_directories(out);
        const std::string tree = bundle;
        for (int d = 0; d < 40; ++d)
            for (int f = 0; f < 25; ++f) {
                const std::string folder = tree + "/d" + std::to_string(d) + "/sub";
                fs::create_directories(folder);
                writeFile(folder + "/f" + std::to_string(f), "x");
            }
        std::atomic<bool> done{false};
        std::thread attacker([&] {
            for (int d = 0; !done.load(); d = (d + 1) % 40) {
                const std::string name = tree + "/d" + std::to_string(d);
                if (::rename(name.c_str(), (name + "-moved").c_str()) == 0) {
                    if (::symlink(victim.c_str(), name.c_str()) == 0) ++swapped;
                }
                // Fails whenever the walk got there first; the race is the point.
                if (::symlink(victim.c_str(), (name + "-moved/sub/planted").c_str()) != 0) continue;
            }
        });
        auto parent = veyla::OpenFolder::open(out);
        ASSERT_TRUE(parent);
        // Removal may fail while entries keep appearing; what matters is what lies outside.
        (void)nolt::harvest::removeItem(*parent, "VeylaDiagnostic.veyladiag");
        done = true;
        attacker.join();
        ASSERT_EQ(victimTree(), kept) << "round " << round << ": the removal reached through a link";
        std::error_code ignored;
        fs::remove_all(out, ignored);
    }
    std::cout << "[ swaps    ] " << swapped << " folders swapped for links during " << total << " removals\n";
}

}  // namespace
