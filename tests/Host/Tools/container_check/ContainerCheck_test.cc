// The container check script, run with the system's ruby against containers the store made.
#include "Foundation/LineEscape.h"
#include "support/StoreFixture.h"

namespace containertest {
namespace {

// Each case sets up containers under the fixture's home, partly through the store's own create()
// and partly by hand, then runs the Ruby script as a child process and checks exit status,
// standard output and standard error. The script shares no state with the test except the files on
// disk and its environment, so whatever it should see must be written before the run.
class ContainerCheckTest : public StoreTest {
protected:
    // The base set-up runs first because the cases need its home and store. The skip comes last
    // because GTEST_SKIP returns from the function at once, and a skip during SetUp also keeps the
    // test body from running.
    void SetUp() override {
        StoreTest::SetUp();
        script = std::string(NOLT_SOURCE_DIR) + "/Host/Tools/container_check/container_check.rb";
        if (access("/usr/bin/ruby", X_OK) != 0) GTEST_SKIP() << "ruby is not installed";
    }
    // The script's path goes ahead of the caller's arguments, so ruby takes it as the program and
    // hands it the rest. HOME points the script at the test's own containers. SUDO_USER is
    // overridden with no value because the expected reports name the account of getuid(), not the
    // one a sudo run of the tests came from.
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
    // A container fresh from the store reports an ACL size of 1, as Healthy does, so one more
    // requirement makes this 2. The larger size is not a problem in itself.
    two->setRequirementACL(two->requirementACL().containerACLByAddingCodeRequirement(std::make_shared<FakeRequirement>("always")));
    ASSERT_TRUE(two->saveAndReturnError());
    two.reset();
    ASSERT_TRUE(create("com.zarvo.NoData"));
    // Container.plist stays in place, so the schema version and ACL size are still read and the
    // missing folder is the one problem.
    std::filesystem::remove_all(containerPath("com.zarvo.NoData") + "/Data");
    // With neither metadata nor Data, this container shows that two problems are listed together
    // rather than the first one ending the check.
    std::filesystem::create_directories(containerPath("com.zarvo.Bare"));
    std::filesystem::create_directories(containerPath("com.zarvo.Broken") + "/Data");
    testsupport::writeFile(containerPath("com.zarvo.Broken") + "/Container.plist", "bplist00 not what this script reads");
    // getpwuid returns null when the user ID has no account entry. The name is needed for the
    // report's heading line.
    passwd* me = getpwuid(getuid());
    ASSERT_TRUE(me);

    auto run = check({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Comparing the whole text also pins the order: containers come sorted by name, not in the
    // order created above. The total counts containers with problems, not the problems themselves:
    // Bare, Broken and NoData make 3, although Bare alone has two.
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
    // Only the text up to the parenthesis is compared, since the detail inside comes from the XML
    // parser.
    EXPECT_NE(torn.out.find("\t\tunreadable metadata (Container.plist): it is not well-formed XML ("), std::string::npos) << torn.out;
    // The earlier content is put back so that the report written to a file can match the first run
    // byte for byte.
    testsupport::writeFile(containerPath("com.zarvo.Broken") + "/Container.plist", "bplist00 not what this script reads");

    // The same report into a file.
    auto toFile = check({temp / "report.txt"});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(testsupport::readFile(temp / "report.txt"), run.out);
}

TEST_F(ContainerCheckTest, ItemsOfAnotherOwnerAreListedWithoutFollowingLinks) {
    // Only root may give a file to another account, and the expected text below names root as the
    // owner.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    auto nobody = nobodyIds();
    if (!nobody) GTEST_SKIP() << "no account nobody";
    ASSERT_TRUE(create());
    std::string documents = containerPath() + "/Data/Documents";
    testsupport::writeFile(documents + "/theirs.txt", "x");
    ASSERT_EQ(chown((documents + "/theirs.txt").c_str(), nobody->uid, nobody->gid), 0);
    // A link to a foreign file is the container's own item: only the link is looked at.
    EXPECT_EQ(symlink((documents + "/theirs.txt").c_str(), (documents + "/link").c_str()), 0);

    auto run = check({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The link belongs to root while its target belongs to nobody. If the script looked through
    // the link, the heading would count 2 items instead of 1.
    EXPECT_NE(run.out.find("\tproblems:\n\t\t1 item not owned by root:\n\t\t    Data/Documents/theirs.txt (owner nobody)\n"),
              std::string::npos)
        << run.out;
}

// Run as root over a user's home, the check reads only what the user's containers hold: no link the
// user put on the way is followed, no pipe or device blocks or feeds it, and no error quotes a file.
TEST_F(ContainerCheckTest, LinksPipesAndHugeFilesTheUserPlantedAreNeitherFollowedNorRead) {
    // Root's files, as a link in the home would lead to them.
    const std::string secrets = temp / "secrets";
    // Whatever lies behind the links has "secret" in its path or content, and no container name
    // does, so the single search at the end of the case catches a leak of any of it.
    std::filesystem::create_directories(secrets + "/secret-folder/Data");
    testsupport::writeFile(secrets + "/secret-folder/Container.plist", "<plist><dict/></plist>");
    const std::string secretList = secrets + "/settings.plist";
    testsupport::writeFile(secretList, "<plist><dict><key>SchemaVersion</key><integer>secret-value</integer></dict></plist>");

    // Creates the container with its Data folder, so that the metadata is its only problem, and
    // returns the path for Container.plist without creating the file. symlink and mkfifo fail if
    // something already exists there.
    auto planted = [&](const std::string& name) {
        std::filesystem::create_directories(containerPath(name) + "/Data");
        return containerPath(name) + "/Container.plist";
    };
    ASSERT_EQ(symlink(secretList.c_str(), planted("com.zarvo.LinkToAFile").c_str()), 0);
    // Reading /dev/zero never reaches an end, so a script that followed this link would not
    // finish.
    ASSERT_EQ(symlink("/dev/zero", planted("com.zarvo.LinkToADevice").c_str()), 0);
    // Opening a pipe for reading normally blocks until a writer appears, and none does here.
    ASSERT_EQ(mkfifo(planted("com.zarvo.Pipe").c_str(), 0644), 0);
    // This is a regular file that the script may read, so it tests the error text: the message
    // must name the fault without repeating the value.
    testsupport::writeFile(planted("com.zarvo.Quoted"), testsupport::readFile(secretList));
    testsupport::writeFile(planted("com.zarvo.Huge"), "");
    // truncate needs the file made on the line before and extends it without writing the data. 64
    // << 20 is 67108864, the limit the report names, so the size is exactly one byte over.
    ASSERT_EQ(truncate(containerPath("com.zarvo.Huge").append("/Container.plist").c_str(), (off_t{64} << 20) + 1), 0);
    ASSERT_TRUE(create("com.zarvo.Deep"));
    std::string deep = containerPath("com.zarvo.Deep") + "/Data";
    // 300 levels go past the 256 at which the script stops descending.
    for (int level = 0; level < 300; ++level) deep += "/d";
    std::filesystem::create_directories(deep);
    ASSERT_EQ(symlink(secrets.c_str(), (containerPath("com.zarvo.Deep") + "/Data/Documents/secret-link").c_str()), 0);
    // Here the container itself is the link. The folder behind it holds a well-formed
    // Container.plist and a Data folder, so following it would give something other than "not a
    // folder".
    ASSERT_EQ(symlink((secrets + "/secret-folder").c_str(), containerPath("com.zarvo.LinkedContainer").c_str()), 0);
    passwd* me = getpwuid(getuid());
    ASSERT_TRUE(me);

    // Runs the script as check() does, but with a time limit.
    auto bounded = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{script};
        all.insert(all.end(), args.begin(), args.end());
        testsupport::ProcessOptions options;
        options.argv0 = "ruby";
        options.env = {{"HOME", home}, {"SUDO_USER", std::nullopt}};
        options.timeoutSeconds = 60;  // a pipe or a device read whole would hold it for good
        return testsupport::runProcess("ruby", all, options);
    };
    const std::string unread = "\tschema version: -\n\tACL size: -\n\tproblems:\n\t\tunreadable metadata (Container.plist): ";
    auto run = bounded({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The order is by byte value: LinkToAFile comes before LinkedContainer because "T" sorts
    // before "e".
    EXPECT_EQ(run.out, std::string("Containers of ") + me->pw_name + " in " + home + "/Library/Containers\n" +
                           "com.zarvo.Deep\n\tschema version: 3\n\tACL size: 1\n\tproblems:\n"
                           "\t\tfolders nested deeper than 256 levels are not looked into\n"
                           "com.zarvo.Huge\n" + unread + "it is larger than 67108864 bytes\n"
                           "com.zarvo.LinkToADevice\n" + unread + "it is a symbolic link, which is not followed\n"
                           "com.zarvo.LinkToAFile\n" + unread + "it is a symbolic link, which is not followed\n"
                           "com.zarvo.LinkedContainer\n\tschema version: -\n\tACL size: -\n\tproblems:\n\t\tnot a folder\n"
                           "com.zarvo.Pipe\n" + unread + "it is not a regular file (a pipe)\n"
                           "com.zarvo.Quoted\n" + unread + "an <integer> holds no integer\n"
                           "7 containers, 7 with problems\n");

    // A containers folder, or a Library, that leads elsewhere is not listed at all.
    const std::string library = home + "/Library";
    // The real folder is moved aside to free its name for the link. rename works only within one
    // file system, so home and temp must share one.
    std::filesystem::rename(library + "/Containers", temp / "Containers");
    ASSERT_EQ(symlink(secrets.c_str(), (library + "/Containers").c_str()), 0);
    auto linkedContainers = bounded({"--stdout"});
    ASSERT_EQ(linkedContainers.status, 0) << linkedContainers.err;
    EXPECT_EQ(linkedContainers.out, std::string("Containers of ") + me->pw_name + " in " + library + "/Containers\n" +
                                        "no containers folder: " + library + "/Containers is a symbolic link, which is not followed\n");
    std::filesystem::rename(library, temp / "Library");
    // This Library holds a real Containers folder, so the last part of the path is not a link.
    // Only a check of Library itself can refuse it.
    std::filesystem::create_directories(temp / "secrets/Library/Containers/secret-container");
    ASSERT_EQ(symlink((temp / "secrets/Library").c_str(), library.c_str()), 0);
    auto linkedLibrary = bounded({"--stdout"});
    ASSERT_EQ(linkedLibrary.status, 0) << linkedLibrary.err;
    EXPECT_EQ(linkedLibrary.out, std::string("Containers of ") + me->pw_name + " in " + library + "/Containers\n" +
                                     "no containers folder: " + library + " is a symbolic link, which is not followed\n");
    for (const auto* r : {&run, &linkedContainers, &linkedLibrary}) EXPECT_EQ(r->out.find("secret"), std::string::npos) << r->out;
}

TEST_F(ContainerCheckTest, AHomeWithoutContainersAndBadCommandLines) {
    auto run = check({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(home + "/Library/Containers\nno containers folder\n"), std::string::npos) << run.out;

    // An unknown user gives status 1, while a malformed command line gives 64, the conventional
    // EX_USAGE.
    auto unknown = check({"--for-user", "no-such-user-here", "--stdout"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "container_check.rb: no user named \"no-such-user-here\"\n");
    EXPECT_EQ(unknown.out, "");

    // In turn: no destination, two destinations, an option without its value, and an unknown
    // option beside a valid one.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--stdout", "file"}, {"--for-user"}, {"--bogus", "--stdout"}}) {
        auto bad = check(args);
        EXPECT_EQ(bad.status, 64);
        EXPECT_NE(bad.err.find("usage: container_check.rb"), std::string::npos) << bad.err;
    }
    // The parent folders do not exist, and the script reports that rather than creating them.
    auto unwritable = check({temp / "no/such/folder/report.txt"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_TRUE(unwritable.err.starts_with("container_check.rb: cannot write ")) << unwritable.err;
}

// A container's name is the user's to choose: one with a line feed could forge a line of the
// report ("problems: none"), one with an escape character move the reader's cursor, one that is not
// UTF-8 make the report unreadable. Each is written escaped as the event log escapes it; a plain
// name is left as it is.
TEST_F(ContainerCheckTest, NamesAreEscapedAsTheEventLogEscapesThem) {
    // None of the names holds a slash, so each is a single folder. The file system must accept
    // bytes that are not UTF-8, or create_directories throws. The bytes c2 9b are valid UTF-8 for
    // the control character U+009B, so checking the encoding alone would let it through.
    const std::vector<std::string> names = {
        "com.zarvo.Plain",
        "com.evil\n\tschema version: 3\n\tACL size: 1\n\tproblems: none\ncom.evil.Next",
        "com.evil.\x1b[2J",
        "com.evil.\xff\xfe",
        "com.evil.back\\slash",
        "com.evil.\xc2\x9b",
        "com.zarvo.Ünïcode",
    };
    for (const auto& name : names) std::filesystem::create_directories(containerPath(name) + "/Data");
    auto run = check({"--stdout"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The expected text comes from the C++ escaping itself, which ties the script's version to it.
    // The line feeds around the name make it fill a whole line.
    for (const auto& name : names) {
        const std::string escaped = veyla::escapeLineText(name);
        EXPECT_NE(run.out.find("\n" + escaped + "\n\tschema version: -\n"), std::string::npos) << escaped << "\n" << run.out;
    }
    // The literal forms hold even if both escapers changed alike. This name contains four line
    // feeds, so unescaped it would bring the report from 37 lines to 41.
    EXPECT_NE(run.out.find("\ncom.evil\\n\\tschema version: 3\\n\\tACL size: 1\\n\\tproblems: none\\ncom.evil.Next\n"), std::string::npos);
    EXPECT_NE(run.out.find("\ncom.evil.\\x1b[2J\n"), std::string::npos);
    EXPECT_NE(run.out.find("\ncom.evil.\\xff\\xfe\n"), std::string::npos);
    EXPECT_NE(run.out.find("\ncom.zarvo.Plain\n"), std::string::npos);
    EXPECT_NE(run.out.find("\ncom.zarvo.Ünïcode\n"), std::string::npos);
    // Seven containers of five lines each (no metadata is their one problem): no line more.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1 + 7 * 5 + 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n7 containers, 7 with problems\n")) << run.out;
}

// A Container.plist of 200,000 nested arrays is refused as too deep, as the store refuses it, and
// the containers after it are still reported.
TEST_F(ContainerCheckTest, AContainerNestedTooDeepIsRefusedAndTheOthersAreStillReported) {
    ASSERT_TRUE(create("com.zarvo.After"));
    std::filesystem::create_directories(containerPath("com.zarvo.Deep") + "/Data");
    std::string deep = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>SchemaVersion</key><integer>3</integer><key>RequirementACL</key>";
    // The tags come to 200,000 × 15 = 3,000,000 bytes, far below the size limit, so depth is what
    // gets the file refused. The valid SchemaVersion ahead of them is still reported as "-":
    // nothing is taken from a refused file.
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    for (int i = 0; i < 200000; ++i) deep += "</array>";
    deep += "</dict></plist>\n";
    testsupport::writeFile(containerPath("com.zarvo.Deep") + "/Container.plist", deep);
    auto run = check({"--stdout"});
    // The error text is cut to 500 characters because a stack overflow at this depth could print a
    // very long trace.
    ASSERT_EQ(run.status, 0) << run.err.substr(0, 500);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("com.zarvo.Deep\n\tschema version: -\n\tACL size: -\n\tproblems:\n"
                           "\t\tunreadable metadata (Container.plist): it nests containers deeper than 512 levels\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("com.zarvo.After\n\tschema version: 3\n\tACL size: 1\n\tproblems: none\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n2 containers, 1 with problems\n")) << run.out;
}

}  // namespace
}  // namespace containertest
