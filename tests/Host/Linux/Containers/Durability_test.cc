// Saves that are cut short leave the previous metadata whole; concurrent changes lose nothing.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "support/StoreFixture.h"

namespace containertest {
namespace {

using DurabilityTest = StoreTest;

// Each text is over 200 characters long, so the count sets how much a save must write. Tag and
// index make every text distinct, so that two versions, or two entries of one version, can't be
// mistaken for each other.
VeylaContainerACL aclOf(std::size_t count, const std::string& tag) {
    std::vector<CodeRequirementRef> requirements;
    for (std::size_t i = 0; i < count; ++i)
        requirements.push_back(std::make_shared<FakeRequirement>(veyla::format("identifier \"%@-%zu-%@\"", tag, i, std::string(200, 'r'))));
    return VeylaContainerACL(std::move(requirements));
}

// Texts come out in the ACL's own order, so comparing two of these lists checks order as well as
// content.
std::vector<std::string> textsOf(const VeylaContainerACL& acl) {
    std::vector<std::string> texts;
    for (const auto& requirement : acl) texts.push_back(requirement->text());
    return texts;
}

TEST_F(DurabilityTest, OnlyASaveThatChangesTheMetadataReplacesTheFile) {
    auto container = create();
    ASSERT_TRUE(container);
    const std::string file = containerPath() + "/Container.plist";
    // Tells whether the path still names the same file: a rewrite in place would keep the inode
    // number, while another file put there brings its own.
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        return st.st_ino;
    };
    const ino_t first = inode();
    // A rebuild that ends where it began, and a second save of the same state.
    container->resetVersion();
    ASSERT_TRUE(container->upgradeAndReturnError().has_value());
    ASSERT_TRUE(container->saveAndReturnError().has_value());
    EXPECT_EQ(inode(), first);

    container->setSandboxProfileData(Data{'p'});
    ASSERT_TRUE(container->saveAndReturnError().has_value());
    EXPECT_NE(inode(), first);
    // A container holds its lock while it lives, so it is let go before the same identity is
    // opened again.
    container.reset();
    auto reopened = store->containerForCodeIdentity(app());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(textsOf((*reopened)->requirementACL()), std::vector<std::string>{"identifier \"com.zarvo.Scrivlo\""});
    // The file holds the profile: changed content is never taken for unchanged.
    EXPECT_NE(testsupport::readFile(file).find("<key>SandboxProfileData</key>"), std::string::npos);
}

TEST_F(DurabilityTest, ASaveOnAFullDiskFailsAndLeavesThePreviousMetadata) {
    std::string mountedHome = temp / "small";
    TmpfsMount mount(mountedHome, "256k");
    if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Both HOME and the fixture's own idea of it move to the small mount before create(), so that
    // the container is made there.
    setenv("HOME", mountedHome.c_str(), 1);
    home = mountedHome;

    auto container = create();
    ASSERT_TRUE(container);
    // The disk is filled only after create() has stored the small metadata that must survive. The
    // save below could not fit even on the empty mount: 2000 texts of over 200 characters pass
    // 400,000 bytes, and 256k is 262,144.
    fillFileSystem(mountedHome + "/filler");
    container->setRequirementACL(aclOf(2000, "big"));
    container->setSandboxProfileData(Data(64 * 1024, 7));
    auto saved = container->saveAndReturnError();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().domain, QuPOSIXErrorDomain);
    EXPECT_EQ(saved.error().code, ENOSPC) << saved.error().localizedDescription;
    container.reset();

    // Opening with containerForCodeIdentity would take the lock and clear leftover temporary
    // files, and the directory check below would then prove nothing.
    auto reopened = store->initWithPath(containerPath());
    ASSERT_TRUE(reopened) << reopened.error().localizedDescription;
    EXPECT_EQ(textsOf((*reopened)->requirementACL()), std::vector<std::string>{"identifier \"com.zarvo.Scrivlo\""});
    // No temporary file is left beside the metadata.
    for (const auto& entry : std::filesystem::directory_iterator(containerPath()))
        EXPECT_TRUE(entry.path().filename() == "Container.plist" || entry.path().filename() == "Data") << entry.path();
}

TEST_F(DurabilityTest, ASaveKilledHalfwayLeavesMetadataThatOpensWithOneWholeVersion) {
    auto container = create();
    ASSERT_TRUE(container);
    container->setRequirementACL(aclOf(1500, "A"));
    ASSERT_TRUE(container->saveAndReturnError());
    // Released before the forks: a child would otherwise inherit the locked descriptor.
    container.reset();
    // Version A is already on disk, so a child killed before its first save finishes still leaves
    // one of these two lists.
    const auto a = textsOf(aclOf(1500, "A"));
    const auto b = textsOf(aclOf(1500, "B"));

    for (int round = 0; round < 8; ++round) {
        // Output still buffered at the fork would be copied into the child and could be printed
        // twice.
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // Saves the two versions in turn until killed.
            for (int i = 0;; ++i) {
                // Declared inside the loop, so every turn gives up the container and opens it
                // afresh. The versions alternate, B on even turns and A on odd ones, because a
                // save that changes nothing would not replace the file.
                auto opened = store->containerForCodeIdentity(app());
                if (!opened) _exit(3);
                (*opened)->setRequirementACL(aclOf(1500, i % 2 ? "A" : "B"));
                (void)(*opened)->saveAndReturnError();
            }
        }
        // This must stop the test before the kill below: a failed fork returns -1, and kill(-1,
        // SIGKILL) would signal every process this user may signal.
        ASSERT_GT(child, 0);
        // The wait grows from 30 ms in round 0 to 149 ms in round 7, so that the kills land at
        // different points of a save.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // A child that left through _exit(3) was not cut short while saving, so its round would
        // show nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself with " << status;

        auto reopened = store->initWithPath(containerPath());
        ASSERT_TRUE(reopened) << "round " << round << ": " << reopened.error().localizedDescription;
        auto texts = textsOf((*reopened)->requirementACL());
        EXPECT_TRUE(texts == a || texts == b) << "round " << round << ": a torn ACL of " << texts.size();
    }
    // The next holder of the lock clears temporary files that killed saves left.
    EXPECT_TRUE(store->containerForCodeIdentity(app()));
    for (const auto& entry : std::filesystem::directory_iterator(containerPath()))
        EXPECT_TRUE(entry.path().filename() == "Container.plist" || entry.path().filename() == "Data") << entry.path();
}

TEST_F(DurabilityTest, TwentyProcessesAddingToOneACLAtOnceLoseNoUpdate) {
    auto container = create();
    ASSERT_TRUE(container);
    container.reset();
    constexpr int kWriters = 20;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int i = 0; i < kWriters; ++i) {
        pid_t child = fork();
        if (child == 0) {
            // The read below ends only when no process has the write end open. Each child must
            // drop its inherited copy, or it would hold back itself and the others even after the
            // parent closes its own.
            close(gate[1]);
            char c;
            // All start together when the gate closes.
            while (read(gate[0], &c, 1) > 0) {
            }
            auto opened = store->containerForCodeIdentity(app());
            if (!opened) _exit(2);
            auto acl = (*opened)->requirementACL();
            // Widen the window between read and write: without the lock, updates would be lost.
            usleep(2000);
            (*opened)->setRequirementACL(acl.containerACLByAddingCodeRequirement(
                std::make_shared<FakeRequirement>(veyla::format("identifier \"writer-%d\"", i))));
            // _exit runs no destructors, so the lock is held until the process ends and its
            // descriptors close. It also keeps the child from running the rest of the test.
            _exit((*opened)->saveAndReturnError() ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The raw status is printed: 512 stands for exit code 2, the container did not open, and
        // 768 for 3, the save failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto reopened = store->initWithPath(containerPath());
    ASSERT_TRUE(reopened);
    auto texts = textsOf((*reopened)->requirementACL());
    std::set<std::string> unique(texts.begin(), texts.end());
    // The 20 added requirements and the one from create() make 21. The set must have the same
    // size, as a duplicate could otherwise make up for a lost entry.
    EXPECT_EQ(texts.size(), kWriters + 1u);
    EXPECT_EQ(unique.size(), kWriters + 1u);
    for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(unique.contains(veyla::format("identifier \"writer-%d\"", i))) << i;
}

}  // namespace
}  // namespace containertest

namespace containertest {
namespace {

TEST_F(DurabilityTest, AnotherProcessWaitsForTheLockUnlessItsParentHoldsIt) {
    ASSERT_TRUE(create());
    // The waiter is forked before the lock is taken: a child forked later would share the holder's
    // locked descriptor and so wait for itself.
    int gate[2], ready[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    pid_t waiter = fork();
    if (waiter == 0) {
        close(gate[1]);
        char c;
        // The waiter needs a real byte, not just the end of the pipe, so it gives up if the parent
        // dies before taking the lock.
        if (read(gate[0], &c, 1) != 1) _exit(2);
        auto opened = store->containerForCodeIdentity(app());
        c = opened ? 'y' : 'n';
        _exit(write(ready[1], &c, 1) == 1 ? 0 : 1);
    }
    close(gate[0]);
    // With the parent's copy closed, a waiter that dies without answering ends the pipe: poll
    // wakes at once and the read below returns 0 instead of 1.
    close(ready[1]);

    auto held = store->containerForCodeIdentity(app());
    ASSERT_TRUE(held);
    // A child of the holder that asks to work under its parent's lock gets the container at once.
    int underParent = runInChild(std::nullopt, [&]() -> int {
        // Should the child wait for the lock after all, SIGALRM ends it after 20 seconds, and the
        // test fails instead of hanging.
        alarm(20);
        auto opened = store->containerForCodeIdentity(app(), containers::kAcceptLockHeldByParent);
        return opened ? 0 : 1;
    });
    EXPECT_EQ(underParent, 0);

    // Sent only once the lock is held, so the waiter cannot get in first.
    ASSERT_EQ(write(gate[1], "g", 1), 1);
    pollfd poll{ready[0], POLLIN, 0};
    // Zero means that 300 ms passed without an answer; a waiter that ignored the lock would have
    // written its byte by then.
    EXPECT_EQ(::poll(&poll, 1, 300), 0) << "the waiter got the container while the lock was held";
    held->reset();
    EXPECT_EQ(::poll(&poll, 1, 10000), 1);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    close(gate[1]);
    // If the waiter is still blocked, this keeps waitpid from hanging. If it has exited, it is not
    // yet reaped, so its pid cannot belong to another process.
    kill(waiter, SIGKILL);
    int status = 0;
    waitpid(waiter, &status, 0);
}

}  // namespace
}  // namespace containertest
