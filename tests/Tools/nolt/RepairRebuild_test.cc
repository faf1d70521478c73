// The profile rebuild of container repair in-process, on the real store, with a host that moves the
// home's Library aside and puts a link to another tree in its place right after the repair's save, as
// a user watching Container.plist can: the application must still be handed the container folder
// that the repair holds locked, not whatever the container's path leads to now.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "FakeHost.h"
#include "Interfaces/Host.h"
#include "Linux/LinuxHost.h"
#include "Repair.h"
#include "support/ForwardingStore.h"
#include "support/ToolHome.h"

namespace {

namespace fs = std::filesystem;

// A changeable container of the real store whose save runs a hook once it has saved.
class HookedContainer : public testsupport::ForwardingContainer {
public:
    HookedContainer(std::shared_ptr<veyla::VeylaMutableContainer> real, std::function<void()> afterSave)
        : ForwardingContainer(std::move(real)), afterSave_(std::move(afterSave)) {}
    veyla::Status saveAndReturnError() override {
        auto saved = real()->saveAndReturnError();
        afterSave_();
        return saved;
    }

private:
    std::function<void()> afterSave_;
};

// The real store, whose changeable containers are hooked.
class HookedStore : public testsupport::ForwardingStore {
public:
    HookedStore(std::shared_ptr<veyla::ContainerStore> real, std::function<void()> afterSave)
        : ForwardingStore(std::move(real)), afterSave_(std::move(afterSave)) {}

protected:
    std::shared_ptr<veyla::VeylaMutableContainer> wrap(std::shared_ptr<veyla::VeylaMutableContainer> container) override {
        return std::make_shared<HookedContainer>(std::move(container), afterSave_);
    }

private:
    std::function<void()> afterSave_;
};

// Records what it is asked to start, each handed-down descriptor as the folder it is open on, and
// reports an exit with 0.
class RecordingProcesses : public veyla::ProcessService {
public:
    // Starts no program. The descriptors are examined during the call because the caller may close
    // them once it returns, and a number alone would then no longer tell which folder was open.
    veyla::Result<int> runDetached(const veyla::DetachedProgram& program) override {
        started.push_back(program);
        for (int fd : program.descriptors) {
            struct stat st {};
            // An ASSERT would not compile here, because it returns without a value from a function
            // that must return a Result. If fstat fails, the zeroed entry is still stored, so
            // handedDown keeps one entry per descriptor.
            EXPECT_EQ(fstat(fd, &st), 0);
            handedDown.push_back(st);
        }
        return 0;
    }
    std::vector<veyla::DetachedProgram> started;
    std::vector<struct stat> handedDown;
};

TEST(RepairRebuild, TheApplicationGetsTheLockedContainerEvenWhenItsPathWasSwappedAfterTheSave) {
    toolhome::ToolHome home;
    const std::string app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
    ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    struct stat original {};
    // Device and inode are noted before the swap, because afterwards the same path leads to the
    // decoy.
    ASSERT_EQ(stat(container.c_str(), &original), 0);
    // The tree the swapped-in link leads to, with a folder where the container was.
    testsupport::TempDir elsewhere;
    // The decoy repeats the part of the container's path below Library. After the swap the
    // container's old path therefore still leads to a folder, so a lookup by path would succeed
    // and yield the wrong one.
    const std::string decoy = elsewhere / "Containers/com.zarvo.Scrivlo";
    fs::create_directories(decoy);
    struct stat decoyStat {};
    ASSERT_EQ(stat(decoy.c_str(), &decoyStat), 0);

    // getenv gives null for an unset variable, from which a std::string must not be built, hence
    // the fallback.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.home().c_str(), 1);
    veyla::Host host = veyla::makeLinuxHost();
    bool swapped = false;
    // The argument is evaluated before the assignment, so the hooked store wraps the real one and
    // not itself. The hook refers to locals of this test, which all outlive the repair.
    host.containers = std::make_shared<HookedStore>(host.containers, [&] {
        // The rename comes first because the link takes the name it frees. The moved container
        // keeps its inode, and descriptors already open on it stay valid.
        fs::rename(home.path("Library"), home.path("Library.moved"));
        fs::create_directory_symlink(elsewhere.path(), home.path("Library"));
        swapped = true;
    });
    auto processes = std::make_shared<RecordingProcesses>();
    host.processes = processes;
    veyla::setCurrentHost(host);
    auto identity = host.codeIdentity->codeIdentityOfApplicationAtURL(app);
    ASSERT_TRUE(identity.has_value());

    auto outcome = fakehost::capture([&] { nolt::repairContainerAtPath(container, **identity); });
    setenv("HOME", savedHome.c_str(), 1);

    // If the hook had not run, the path would still lead to the original container and the checks
    // below would pass without proving anything.
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(outcome.out.ends_with("   Rebuilding sandbox profile...\n   Repair completed.\n")) << outcome.out;
    ASSERT_EQ(processes->started.size(), 1u);
    EXPECT_EQ(processes->started[0].command, std::vector<std::string>{app + "/Contents/Executables/Scrivlo"});
    EXPECT_EQ(processes->started[0].environment, std::vector<std::string>{"VEYLA_EXIT_AFTER_INIT="});
    // The entries are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(processes->handedDown.size(), 1u);
    const struct stat& handed = processes->handedDown[0];
    // Inode numbers are unique only within one file system, so a folder is identified by device
    // and inode together.
    EXPECT_FALSE(handed.st_dev == decoyStat.st_dev && handed.st_ino == decoyStat.st_ino) << "the folder the link leads to";
    EXPECT_TRUE(handed.st_dev == original.st_dev && handed.st_ino == original.st_ino) << "not the locked container";
}

// The bundle's ".app" is the user's link, flipped to a bundle whose Info.plist is a FIFO once the
// identity was made: the repair, holding the container, must neither open the FIFO (which would
// keep it waiting for a writer for good) nor print "(null)" for the identifier it cannot read.
TEST(RepairRebuild, ALinkFlippedToAFifoNeitherHoldsTheRepairNorHidesWhatCouldNotBeRead) {
    toolhome::ToolHome home;
    testsupport::TempDir elsewhere;
    const std::string real = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo", {}, elsewhere / "real");
    const std::string app = home.applications() + "/Scrivlo.app";
    fs::create_directory_symlink(real, app);
    ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    const std::string decoy = elsewhere / "decoy/Scrivlo.app";
    fs::create_directories(decoy + "/Contents");
    ASSERT_EQ(mkfifo((decoy + "/Contents/Info.plist").c_str(), 0644), 0);
    const std::string container = home.containers() + "/com.zarvo.Scrivlo";
    const std::string report = elsewhere / "report";

    // In a child, so that a repair blocked on the FIFO can be ended.
    pid_t child = fork();
    if (child == 0) {
        setenv("HOME", home.home().c_str(), 1);
        veyla::Host host = veyla::makeLinuxHost();
        host.processes = std::make_shared<RecordingProcesses>();
        veyla::setCurrentHost(host);
        auto identity = host.codeIdentity->codeIdentityOfApplicationAtURL(app);
        if (!identity) _exit(2);
        fs::remove(app);
        fs::create_directory_symlink(decoy, app);
        auto outcome = fakehost::capture([&] { nolt::repairContainerAtPath(container, **identity); });
        testsupport::writeFile(report, outcome.out);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the repair waited on the FIFO";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = testsupport::readFile(report);
    EXPECT_TRUE(out.ends_with("   Rebuilding sandbox profile...\n"
                              "   Failed to rebuild sandbox profile for the bundle at " + app +
                              ": its identifier cannot be read from " + app + "/Contents/Info.plist\n"))
        << out;
    EXPECT_EQ(out.find("(null)"), std::string::npos) << out;
}

}  // namespace
