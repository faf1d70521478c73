// The container check script, run with the system's ruby against containers the store made.
#include "support/StoreFixture.h"

namespace containertest {
namespace {

// Drives the Ruby script as a child process over containers that the store creates and the tests
// then damage by hand, and compares exit status and text. SetUp settles the script's path, check()
// runs it with the fixture's home as HOME, and whatever lies under that home at that moment
// decides the report. The first test matches the whole report literally, so wording, order and
// counts are all pinned there. Status 0 means a report was produced, 1 that the run failed, and 64
// that the command line was wrong.
class ContainerCheckTest : public StoreTest {
protected:
    void SetUp() override {
        // The base set-up has to come first: the home and the store that the tests use belong to
        // it.
        StoreTest::SetUp();
        script = std::string(NOLT_SOURCE_DIR) + "/Host/Tools/container_check/container_check.rb";
        if (access("/usr/bin/ruby", X_OK) != 0) GTEST_SKIP() << "ruby is not installed";
    }
    // The script path goes in front of the caller's arguments because ruby takes its first operand
    // as the program to run.
    testsupport::ProcessResult check(const std::vector<std::string>& args) {
        std::vector<std::string> all{script};
        all.insert(all.end(), args.begin(), args.end());
        testsupport::ProcessOptions options;
        options.argv0 = "ruby";
        options.env = {{"HOME", home}, {"SUDO_USER", std::nullopt}};
        return testsupport::runProcess("ruby", all, options);
    }
    std::string script;
};

TEST_F(ContainerCheckTest, ReportsEachContainerWithItsProblems) {
    ASSERT_TRUE(create("com.zarvo.Healthy"));
    auto two = create("com.zarvo.TwoEntries");
    ASSERT_TRUE(two);
    // The requirement is added to the ACL the container already has, which takes its size from 1
    // to 2 in the report below.
    two->setRequirementACL(two->requirementACL().containerACLByAddingCodeRequirement(std::make_shared<FakeRequirement>("always")));
    ASSERT_TRUE(two->saveAndReturnError());
    two.reset();
    ASSERT_TRUE(create("com.zarvo.NoData"));
    std::filesystem::remove_all(containerPath("com.zarvo.NoData") + "/Data");
    std::filesystem::create_directories(containerPath("com.zarvo.Bare"));
    // Broken gets its Data folder so that the metadata is its only problem, while Bare has neither
    // and must show both.
    std::filesystem::create_directories(containerPath("com.zarvo.Broken") + "/Data");
    testsupport::writeFile(containerPath("com.zarvo.Broken") + "/Container.plist", "bplist00 not what this script reads");
    passwd* me = getpwuid(getuid());
    ASSERT_TRUE(me);

    // The five names come out sorted, not in the order they were made. Bare, Broken and NoData
    // have problems, hence "5 containers, 3 with problems".
    auto run = check({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string("Containers of ") + me->pw_name + " in " + home + "/Library/Containers\n" +
                           "com.zarvo.Bare\n\tschema version: -\n\tACL size: -\n\tproblems:\n"
                           "\t\tmissing metadata (Container.plist)\n\t\tmissing \"Data\"\n"
                           "com.zarvo.Broken\n\tschema version: -\n\tACL size: -\n\tproblems:\n"
                           "\t\tunreadable metadata (Container.plist): it is not an XML property list\n"
                           "com.zarvo.Healthy\n\tschema version: 3\n\tACL size: 1\n\tproblems: none\n"
                           "com.zarvo.NoData\n\tschema version: 3\n\tACL size: 1\n\tproblems:\n\t\tmissing \"Data\"\n"
                           "com.zarvo.TwoEntries\n\tschema version: 3\n\tACL size: 2\n\tproblems: none\n"
                           "5 containers, 3 with problems\n");

    // Torn XML is named as such.
    testsupport::writeFile(containerPath("com.zarvo.Broken") + "/Container.plist", "<plist><dict><key>x</dict></plist>");
    auto torn = check({"--stdout"});
    // The match stops at the opening bracket, since the text after it is the XML parser's own.
    EXPECT_NE(torn.out.find("\t\tunreadable metadata (Container.plist): it is not well-formed XML ("), std::string::npos) << torn.out;
    // The earlier content is put back so that the report written to a file can be compared with
    // the first run.
    testsupport::writeFile(containerPath("com.zarvo.Broken") + "/Container.plist", "bplist00 not what this script reads");

    // The same report into a file.
    auto toFile = check({temp / "report.txt"});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(testsupport::readFile(temp / "report.txt"), run.out);
}

TEST_F(ContainerCheckTest, ItemsOfAnotherOwnerAreListedWithoutFollowingLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    auto nobody = nobodyAccount();
    if (!nobody) GTEST_SKIP() << "no account nobody";
    ASSERT_TRUE(create());
    std::string documents = containerPath() + "/Data/Documents";
    testsupport::writeFile(documents + "/theirs.txt", "x");
    ASSERT_EQ(chown((documents + "/theirs.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // A link to a foreign file is the container's own item: only the link is looked at.
    EXPECT_EQ(symlink((documents + "/theirs.txt").c_str(), (documents + "/link").c_str()), 0);

    auto run = check({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The count of 1 is the proof for the link: root owns the link itself, and following it would
    // have listed a second item.
    EXPECT_NE(run.out.find("\tproblems:\n\t\t1 item not owned by root:\n\t\t    Data/Documents/theirs.txt (owner nobody)\n"),
              std::string::npos)
        << run.out;
}

TEST_F(ContainerCheckTest, AHomeWithoutContainersAndBadCommandLines) {
    // No container was created, and the absent folder is reported as a normal result with status
    // 0.
    auto run = check({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(home + "/Library/Containers\nno containers folder\n"), std::string::npos) << run.out;

    auto unknown = check({"--for-user", "no-such-user-here", "--stdout"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "container_check.rb: no user named \"no-such-user-here\"\n");
    EXPECT_EQ(unknown.out, "");

    // In turn: no destination at all, two destinations, an option without its value, and an
    // unknown option.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--stdout", "file"}, {"--for-user"}, {"--bogus", "--stdout"}}) {
        auto bad = check(args);
        EXPECT_EQ(bad.status, 64);
        EXPECT_NE(bad.err.find("usage: container_check.rb"), std::string::npos) << bad.err;
    }
    // The command line is well formed here, so the missing parent folder gives status 1 and not
    // 64.
    auto unwritable = check({temp / "no/such/folder/report.txt"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_TRUE(unwritable.err.starts_with("container_check.rb: cannot write ")) << unwritable.err;
}

}  // namespace
}  // namespace containertest
