// The folder redirector and the local users of the identity service.
#include "Linux/Accounts/LinuxFolderRedirector.h"
#include "Linux/Accounts/LocalUsers.h"
#include "PropertyList/PropertyList.h"
#include "support/StoreFixture.h"

namespace containertest {
namespace {

using FolderRedirectorTest = StoreTest;

TEST_F(FolderRedirectorTest, TheFiveHomeFoldersAndTheListedOnesWithTheTargetsOfLinks) {
    // Desktop is a link to a link; Downloads a real folder; Movies a dangling link; Music is
    // missing; Pictures is caught in a loop of links, and Notes dangles through that loop.
    std::filesystem::create_directories(temp / "disk/desk");
    // Desktop takes two steps, first to desk-link and then to disk/desk, so reading only one link
    // would give the wrong target.
    EXPECT_EQ(symlink((temp / "disk/desk").c_str(), (temp / "desk-link").c_str()), 0);
    EXPECT_EQ(symlink((temp / "desk-link").c_str(), (home + "/Desktop").c_str()), 0);
    mkdir((home + "/Downloads").c_str(), 0755);
    // A relative target counts from the folder that holds the link, so this one means gone/away
    // beneath home, which does not exist.
    EXPECT_EQ(symlink("gone/away", (home + "/Movies").c_str()), 0);
    EXPECT_EQ(symlink("Pictures", (home + "/PictureLoop").c_str()), 0);
    EXPECT_EQ(symlink("PictureLoop", (home + "/Pictures").c_str()), 0);
    EXPECT_EQ(symlink("PictureLoop/sub", (home + "/Notes").c_str()), 0);
    std::filesystem::create_directories(home + "/Library/Veyla");
    std::filesystem::create_directories(home + "/Projects");
    EXPECT_EQ(symlink("Projects", (home + "/Work").c_str()), 0);
    // Three ways to write an entry: from "~", as an absolute path with a "." to fold away, and as
    // a bare name, which is taken from home.
    ASSERT_TRUE(plist::writeXMLPropertyListAtomically(Value(Array{Value("~/Work"), Value(temp / "disk/./desk"), Value("Notes")}),
                                                      home + "/Library/Veyla/RedirectedFolders.plist"));

    auto service = makeLinuxFolderRedirectorService();
    auto redirector = service->folderRedirectorForUID(getuid());
    ASSERT_TRUE(redirector) << redirector.error().localizedDescription;
    // The five fixed folders come first and the listed ones follow in the order of the list. Music
    // is missing and still included: the paths are named whether or not anything is there.
    std::vector<std::string> expected = {home + "/Desktop", home + "/Downloads", home + "/Movies", home + "/Music",
                                         home + "/Pictures", home + "/Work", temp / "disk/desk", home + "/Notes"};
    EXPECT_EQ((*redirector)->redirectedFolderPaths(), expected);
    // The temporary folder may itself lie behind a link, so the expected targets are built from
    // its canonical path.
    std::string realTemp = std::filesystem::canonical(temp.path());
    // Only links with a target that can be worked out appear. Movies does, although its target is
    // missing. Downloads and disk/desk are real folders, Music is not there, and Pictures and
    // Notes run into the loop, so none of these has an entry.
    std::map<std::string, std::string> resolved = {
        {home + "/Desktop", realTemp + "/disk/desk"},
        {home + "/Movies", std::filesystem::canonical(home).string() + "/gone/away"},
        {home + "/Work", std::filesystem::canonical(home).string() + "/Projects"},
    };
    EXPECT_EQ((*redirector)->resolvedRedirectedFolders(), resolved);
}

TEST_F(FolderRedirectorTest, ABadListAndAnUnknownUserAreErrors) {
    auto service = makeLinuxFolderRedirectorService();
    std::filesystem::create_directories(home + "/Library/Veyla");
    std::string list = home + "/Library/Veyla/RedirectedFolders.plist";
    // Three ways to be wrong: no property list at all, a dictionary where an array belongs, and an
    // array with a number after a good path. The last shows that one bad entry rejects the whole
    // list and is not skipped.
    for (const std::string& contents : {std::string("not a plist"),
                                        plist::writeXMLPropertyList(Value(Dictionary{{"a", Value("b")}})).value(),
                                        plist::writeXMLPropertyList(Value(Array{Value("/ok"), Value(5)})).value()}) {
        testsupport::writeFile(list, contents);
        auto redirector = service->folderRedirectorForUID(getuid());
        ASSERT_FALSE(redirector) << contents;
        EXPECT_FALSE(redirector.error().localizedDescription.empty());
    }
    // A link is not followed to the list, even to a good one.
    std::filesystem::remove(list);
    // The list behind the link is a valid one, so the error below can only come from the link.
    testsupport::writeFile(temp / "elsewhere.plist", plist::writeXMLPropertyList(Value(Array{Value("/ok")})).value());
    std::filesystem::create_symlink(temp / "elsewhere.plist", list);
    auto linked = service->folderRedirectorForUID(getuid());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().localizedDescription, list + " is a symbolic link, which is not followed here");

    // This removes the link and not the file it leads to. With no list left, the redirector must
    // succeed again, as a missing list is no error.
    std::filesystem::remove(list);
    EXPECT_TRUE(service->folderRedirectorForUID(getuid()));
    // A home that does not exist has the five folders and no list.
    auto missing = veyla::accounts::folderRedirectorForHome(temp / "no-such-home");
    ASSERT_TRUE(missing) << missing.error().localizedDescription;
    EXPECT_EQ((*missing)->redirectedFolderPaths().size(), 5u);

    // The id is above INT_MAX (2147483647) but fits an unsigned 32-bit uid_t. The message must
    // show it as the same positive number, not wrapped to a negative one.
    auto unknown = service->folderRedirectorForUID(static_cast<uid_t>(3999999999u));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().localizedDescription, "no user account with id 3999999999: No such file or directory");
}

TEST(LocalUsersTest, TheRangeComesFromLoginDefsWithDefaults) {
    struct Case {
        const char* text;
        uid_t min, max;
    };
    // Commented lines and text after a number are ignored, and SYS_UID_MIN is not taken for
    // UID_MIN. In the last case "x" leaves the default minimum of 1000, "-5" is passed over, and
    // 0x10000 is read as hexadecimal, giving 65536.
    const Case cases[] = {
        {"", 1000, 60000},
        {"UID_MIN\t\t\t 500\nUID_MAX 29999\n", 500, 29999},
        {"# UID_MIN 1\nUID_MIN 2000 # comment\nSYS_UID_MIN 100\n", 2000, 60000},
        {"UID_MIN x\nUID_MAX -5\nUID_MAX 0x10000\n", 1000, 65536},
    };
    for (const auto& c : cases) {
        auto range = accounts::uidRangeFromLoginDefs(c.text);
        EXPECT_EQ(range.min, c.min) << c.text;
        EXPECT_EQ(range.max, c.max) << c.text;
    }
}

TEST(LocalUsersTest, OnlyAccountsInTheRangeAreLocalUsers) {
    testsupport::TempDir temp;
    testsupport::writeFile(temp / "passwd",
                           "root:x:0:0:root:/root:/bin/bash\n"
                           "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                           "bob:x:60000:100::/srv/bob:/bin/sh\n");
    // Both ends of the range belong to it: alice has exactly 1000 and bob exactly 60000. root lies
    // below it and nobody above. bob's empty comment field must not shift the fields after it.
    auto users = accounts::localUsersInPasswdFile(temp / "passwd", {1000, 60000});
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ((*users)[0].name, "alice");
    EXPECT_EQ((*users)[0].homeDirectory, "/home/alice");
    EXPECT_EQ((*users)[1].name, "bob");
    EXPECT_EQ((*users)[1].gid, 100u);
    // A file that cannot be read is an error, not an empty list of users.
    EXPECT_FALSE(accounts::localUsersInPasswdFile(temp / "missing", {}));

    // The system's own database, through the service: every entry lies in the system's range.
    auto range = accounts::uidRangeFromLoginDefs(testsupport::readFile("/etc/login.defs"));
    auto local = makeLinuxIdentityService()->localUsers();
    ASSERT_TRUE(local);
    // A machine without local users passes as well, since the loop then has nothing to check.
    for (const auto& user : *local) {
        EXPECT_GE(user.uid, range.min) << user.name;
        EXPECT_LE(user.uid, range.max) << user.name;
    }
}

}  // namespace
}  // namespace containertest
