// Faults around the real nolt: killed at random points while it saves a container, a full disk under
// the save, and a home folder that goes away while it runs. Whatever happens, the metadata opens
// with the old content or the new, the status is a documented one, and nothing is made anew where
// the home was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TmpfsMount.h"
#include "support/ToolHome.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using toolhome::ToolHome;

// Rounds of each loop; NOLT_FAULT_ROUNDS asks for more (docs/reliability.md cites a long run).
int rounds(int fallback) {
    const char* asked = std::getenv("NOLT_FAULT_ROUNDS");
    return asked && std::atoi(asked) > 0 ? std::atoi(asked) : fallback;
}

// Starts nolt with args and HOME=home; returns its pid.
pid_t startNolt(const std::string& home, const std::vector<std::string>& args) {
    const std::string program = testsupport::builtBinary("NOLT");
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText{"HOME=" + home, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// The requirements "container acl list" prints, one per line after the heading.
std::vector<std::string> listedACL(const testsupport::ProcessResult& r) {
    std::vector<std::string> lines;
    std::size_t at = r.out.find('\n');
    while (at != std::string::npos && at + 1 < r.out.size()) {
        std::size_t next = r.out.find('\n', at + 1);
        std::string line = r.out.substr(at + 1, next - at - 1);
        if (line.starts_with("\t")) lines.push_back(line.substr(1));
        at = next;
    }
    return lines;
}

const std::set<int> kDocumentedStatuses = {0, 1, 64, 65, 69, 70, 71, 72, 78};

class FaultsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
        container = home.containers() + "/com.zarvo.Scrivlo";
        ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    }
    ToolHome home;
    std::string app, container;
};

// Each round adds one requirement and is killed at a random moment within about one run's time;
// the ACL read back afterwards is the one before the round or that one plus the new entry.
TEST_F(FaultsEndToEnd, KilledAtRandomPointsOfSavingTheMetadataAlwaysOpensWithOldOrNewContent) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(home.nolt({"container", "acl", "add", "Scrivlo", "identifier \"timing\""}).status, 0);
    const auto oneRun = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(std::random_device{}());
    // The timed run includes reading its output; the spawned ones do not, so half of it spans them.
    std::uniform_int_distribution<long> delay(0, oneRun.count() / 2);

    auto before = listedACL(home.nolt({"container", "acl", "list", "Scrivlo"}));
    ASSERT_EQ(before.size(), 2u);
    // Killed before its save took effect, killed after it, or not killed at all.
    int killedOld = 0, killedNew = 0, finished = 0;
    const int total = rounds(40);
    for (int i = 0; i < total; ++i) {
        const std::string entry = "identifier \"round-" + std::to_string(i) + "-" + std::string(2000, 'x') + "\"";
        pid_t child = startNolt(home.home(), {"container", "acl", "add", "Scrivlo", entry});
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);

        auto listed = home.nolt({"container", "acl", "list", "Scrivlo"});
        ASSERT_EQ(listed.status, 0) << "round " << i << ": the metadata does not open: " << listed.err;
        auto now = listedACL(listed);
        auto grown = before;
        grown.push_back(entry);
        ASSERT_TRUE(now == before || now == grown) << "round " << i << ": " << now.size() << " entries, " << before.size()
                                                   << " before";
        if (!WIFSIGNALED(status)) ++finished;
        else if (now == before) ++killedOld;
        else ++killedNew;
        before = now;
    }
    // A later run clears what killed saves left beside the metadata.
    ASSERT_EQ(home.nolt({"container", "acl", "add", "Scrivlo", "identifier \"last\""}).status, 0);
    for (const auto& item : fs::directory_iterator(container))
        EXPECT_TRUE(item.path().filename() == "Container.plist" || item.path().filename() == "Data") << item.path();
    std::cout << "[ rounds   ] " << killedOld << " killed before the save took effect, " << killedNew
              << " killed after it, " << finished << " finished first\n";
}

using testsupport::TmpfsMount;

TEST_F(FaultsEndToEnd, AFullDiskFailsTheSaveWithItsReasonAndKeepsTheMetadata) {
    testsupport::TempDir dir;
    const std::string small = dir / "home";
    TmpfsMount disk(small, "512k");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    auto run = [&](const std::vector<std::string>& args) {
        return testsupport::runProcess(testsupport::builtBinary("NOLT"), args, {.env = {{"HOME", small}}});
    };
    ASSERT_EQ(run({"container", "create", "--file", app}).status, 0);
    const std::string metadata = small + "/Library/Containers/com.zarvo.Scrivlo/Container.plist";
    const std::string before = testsupport::readFile(metadata);
    // Fill what is left, then ask for a save larger than any slack.
    {
        std::string block(4096, 'f');
        std::FILE* f = std::fopen((small + "/filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    auto added = run({"container", "acl", "add", "--file", app, "identifier \"" + std::string(64 * 1024, 'y') + "\""});
    EXPECT_EQ(added.status, 71);
    EXPECT_EQ(added.out, "");
    EXPECT_NE(added.err.find("No space left on device"), std::string::npos) << added.err.substr(0, 400);
    EXPECT_EQ(testsupport::readFile(metadata), before);
    for (const auto& item : fs::directory_iterator(fs::path(metadata).parent_path()))
        EXPECT_TRUE(item.path().filename() == "Container.plist" || item.path().filename() == "Data") << item.path();
    // Once there is room again the same save goes through.
    fs::remove(small + "/filler");
    EXPECT_EQ(run({"container", "acl", "add", "--file", app, "identifier \"fits\""}).status, 0);
}

// The home is removed at a random moment while nolt works in it: nolt ends with a documented
// status (never a signal), and never makes the home again.
TEST_F(FaultsEndToEnd, AHomeThatVanishesMidRunEndsInADocumentedStatusAndIsNotMadeAgain) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(0, 12000);
    const std::vector<std::vector<std::string>> commands = {
        {"container", "acl", "add", "--file", app, "identifier \"vanishing\""},
        {"container", "create", "--file", app},
        {"container", "acl", "list", "--file", app},
        {"container", "path", "--file", app},
    };
    const int total = rounds(24);
    for (int i = 0; i < total; ++i) {
        testsupport::TempDir dir;
        const std::string vanishing = dir / "home";
        fs::create_directories(vanishing);
        const auto& command = commands[static_cast<std::size_t>(i) % commands.size()];
        if (command[1] != "create") {
            ASSERT_EQ(testsupport::runProcess(testsupport::builtBinary("NOLT"), {"container", "create", "--file", app},
                                              {.env = {{"HOME", vanishing}}})
                          .status,
                      0);
        }
        pid_t child = startNolt(vanishing, command);
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        // The child may make entries while they are removed: remove until nothing is left.
        for (int tries = 0; tries < 100; ++tries) {
            std::error_code ignored;
            fs::remove_all(vanishing, ignored);
            if (!fs::exists(fs::symlink_status(vanishing))) break;
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << command[1] << ": ended by signal " << WTERMSIG(status);
        EXPECT_TRUE(kDocumentedStatuses.contains(WEXITSTATUS(status))) << command[1] << ": " << WEXITSTATUS(status);
        EXPECT_FALSE(fs::exists(fs::symlink_status(vanishing))) << command[1] << ": the home was made again";
    }
}

}  // namespace
