// The real nolt run as root in a home that belongs to an unprivileged user ("nobody"), as an
// administrator would run it, with that user free to plant links and special files in the home:
// nothing the store makes or replaces may end up root's, and no link may lead it out of the home.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/ToolHome.h"

namespace {

namespace fs = std::filesystem;
using toolhome::ToolHome;

// Uses lstat, so a symbolic link is described by its own owner and mode and not by those of its
// target. When the call fails the failure is recorded and the zeroed struct comes back, whose
// owner id 0 is root's, so an ownership check on it fails as well.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Fixture for runs of nolt as root in a home handed over to nobody. Tests plant links in that home
// that point into the outside folder, then look at both places: the home must stay the user's, and
// the outside folder must stay as it was.
class RootInUserHome : public ::testing::Test {
protected:
    // The order matters: Library is removed before the home is handed over, so a container folder
    // that a test finds later was made after the handover, and its owner says something about the
    // run that made it.
    void SetUp() override {
        if (!toolhome::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to act for the user nobody";
        app = home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
        fs::remove_all(home.path("Library"));
        if (!home.handToNobody()) GTEST_SKIP() << "the user nobody cannot reach the temporary home";
        // Copied because getpwnam returns storage that a later call may overwrite. The string
        // members of the copy still point there, so only the numeric ids are used.
        user = *getpwnam("nobody");
        container = home.path("Library/Containers/com.zarvo.Scrivlo");
        // A place the user cannot reach, as root's own files are.
        fs::create_directories(outside.path() + "/private");
        // Mode 0700 on the outer folder shuts other users out of everything below it, whatever the
        // mode of the private folder. Root is not held back by it, so a followed link would really
        // reach the folder and show in the checks.
        chmod(outside.path().c_str(), 0700);
    }
    // Everything below path (path included) belongs to the user.
    void expectTreeOwnedByUser(const std::string& path) {
        // The iterator below yields only what lies under path, so path itself needs its own check.
        // The iterator does not descend into linked folders either.
        EXPECT_EQ(statOf(path).st_uid, user.pw_uid) << path;
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            struct stat st = statOf(entry.path());
            EXPECT_EQ(st.st_uid, user.pw_uid) << entry.path();
            EXPECT_EQ(st.st_gid, user.pw_gid) << entry.path();
        }
    }
    // Runs the same binary as home.nolt does, but as nobody, to show that what root left behind is
    // still usable by its owner.
    testsupport::ProcessResult asUser(const std::vector<std::string>& args) const {
        return home.asNobody(testsupport::builtBinary("NOLT"), args);
    }

    ToolHome home;
    testsupport::TempDir outside;
    passwd user{};
    std::string app, container;
};

TEST_F(RootInUserHome, WhatTheStoreMakesOrReplacesStaysTheUsers) {
    auto created = home.nolt({"container", "create", "Scrivlo"});
    ASSERT_EQ(created.status, 0) << created.err;
    expectTreeOwnedByUser(home.path("Library"));
    // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits,
    // so a stray special bit would fail the comparison too.
    EXPECT_EQ(statOf(home.path("Library/Containers")).st_mode & 07777, 0755u);
    EXPECT_EQ(statOf(container).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(container + "/Container.plist").st_mode & 07777, 0644u);

    // The user's own mode and group survive root's replacing save.
    ASSERT_EQ(chmod((container + "/Container.plist").c_str(), 0640), 0);
    // Adding a rule makes nolt save the plist again. The file was set to 0640 because a new one
    // gets 0644: a save that lost the old mode would show up as 0644 below.
    ASSERT_EQ(home.nolt({"container", "acl", "add", "Scrivlo", "always"}).status, 0);
    struct stat st = statOf(container + "/Container.plist");
    EXPECT_EQ(st.st_uid, user.pw_uid);
    EXPECT_EQ(st.st_gid, user.pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // And the user goes on working with it.
    auto own = asUser({"container", "acl", "add", "Scrivlo", "team ZARVOTEAM1"});
    // With mode 0640, a plist left in root's hands would be closed to nobody even for reading, so
    // this run fails if the ownership was lost. The text is compared before the status so that a
    // failure shows nolt's message.
    EXPECT_EQ(own.err, "");
    EXPECT_EQ(own.status, 0);
    auto migrated = home.nolt({"container", "migrate", "Scrivlo"});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    expectTreeOwnedByUser(home.path("Library"));
}

TEST_F(RootInUserHome, CreateRefusesALinkOnTheWayToTheContainer) {
    const std::string privateFolder = outside.path() + "/private";
    struct Case {
        const char* name;
        std::string link;     // planted by the user, pointing at the private folder
        std::string message;  // what nolt says
    } cases[] = {
        {"the containers folder", "Library/Containers",
         home.path("Library/Containers") + " is a symbolic link, which is not followed here"},
        {"the container folder", "Library/Containers/com.zarvo.Scrivlo",
         container + " is a symbolic link, which is not followed here"},
        {"the home's Library", "Library", home.path("Library") + " is a symbolic link, which is not followed here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link planted by the previous case as a link, without touching the private
        // folder behind it.
        fs::remove_all(home.path("Library"));
        // Makes the folders above the link but not the link's own place, which symlink needs free.
        // For "Library/Containers" that is Library; for "Library" it is the home, which already
        // exists.
        fs::create_directories(fs::path(home.path(c.link)).parent_path());
        ASSERT_EQ(symlink(privateFolder.c_str(), home.path(c.link).c_str()), 0);
        auto r = home.nolt({"container", "create", "Scrivlo"});
        EXPECT_EQ(r.out, "");
        // The message names the path element that is the link, not the container that was asked
        // for: with Library linked, it ends in the path of Library.
        EXPECT_EQ(r.err, "nolt: unable to create container for " + app + ": " + c.message + "\n");
        EXPECT_EQ(r.status, 71);
        // Nothing was ever put into this folder, so a single entry would prove that nolt wrote
        // through the link.
        EXPECT_TRUE(fs::is_empty(privateFolder)) << "nothing is written through the link";
    }
}

}  // namespace

namespace {

TEST_F(RootInUserHome, AContainerPlistThatIsNoRegularFileIsRefusedAndLeftAlone) {
    ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    const std::string metadata = container + "/Container.plist";
    // Root's file, outside the home, that a link would lead to.
    const std::string secret = outside.path() + "/private/secret.plist";
    // The file behind the link is a valid copy of the metadata. A nolt that followed the link
    // would succeed, so the error can only come from refusing the link, not from unreadable
    // contents.
    fs::copy_file(metadata, secret);
    const std::string secretText = testsupport::readFile(secret);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"a link to a file outside", [&] { EXPECT_EQ(symlink(secret.c_str(), metadata.c_str()), 0); },
         metadata + " is a symbolic link, which is not followed here"},
        {"a FIFO nobody writes to", [&] { mkfifo(metadata.c_str(), 0644); }, metadata + " is not a regular file (a FIFO)"},
        {"a link to an endless device", [&] { EXPECT_EQ(symlink("/dev/zero", metadata.c_str()), 0); },
         metadata + " is a symbolic link, which is not followed here"},
        {"a folder", [&] { mkdir(metadata.c_str(), 0755); }, metadata + " is not a regular file (a folder)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the real plist on the first pass and the previous case's file, link or folder
        // after that; a link goes without its target.
        fs::remove_all(metadata);
        c.plant();
        const auto type = fs::symlink_status(metadata).type();
        // The first command only reads, the second would also save. Both have to stop at the read
        // with the same message, so that the save never replaces what was planted.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"container", "acl", "list", "Scrivlo"},
                                                     std::vector<std::string>{"container", "acl", "add", "Scrivlo", "always"}}) {
            // A plain blocking open of the FIFO would wait for a writer, and reading /dev/zero to
            // its end would never finish. If the file type were not checked first, this call would
            // hang rather than fail.
            auto r = home.nolt(args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "nolt: unable to read container for " + app + ": " + c.reason + "\n");
            EXPECT_EQ(r.status, 71);
        }
        EXPECT_EQ(fs::symlink_status(metadata).type(), type) << "what is there stays";
        EXPECT_EQ(testsupport::readFile(secret), secretText);
    }
}

// Covers links at the source of the move, the home's Caches, and at its destination inside the
// container. Each case must fail with nothing moved, and the last run shows that the links alone
// were the obstacle.
TEST_F(RootInUserHome, MigrationFollowsNoLinkAtEitherEnd) {
    ASSERT_EQ(home.nolt({"container", "create", "Scrivlo"}).status, 0);
    const std::string privateFolder = outside.path() + "/private";
    const std::string data = container + "/Data/Library";
    const std::string userCaches = home.path("Library/Caches/com.zarvo.Scrivlo");
    struct Case {
        const char* name;
        std::string link;  // replaced by a link to the private folder
        std::string message;
    } cases[] = {
        {"the container's Caches", data + "/Caches", data + "/Caches is a symbolic link, which is not followed here"},
        {"the container's Library", data, data + " is a symbolic link, which is not followed here"},
        {"the home's Caches", home.path("Library/Caches"),
         home.path("Library/Caches") + " is a symbolic link, which is not followed here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user's own cache, and root's file named as the application's cache would be.
        fs::remove_all(home.path("Library/Caches"));
        toolhome::writeFileMakingFolders(userCaches + "/cache.db", "user's cache");
        // This name is bait at both ends: with the home's Caches linked it stands where the cache
        // to move is looked for, and with the container's Caches linked it stands where the cache
        // would be put.
        testsupport::writeFile(privateFolder + "/com.zarvo.Scrivlo", "root's file");
        // The real folder is only set aside, contents included, so the link can take its name and
        // the case can be undone.
        fs::rename(c.link, c.link + ".real");
        ASSERT_EQ(symlink(privateFolder.c_str(), c.link.c_str()), 0);

        auto r = home.nolt({"container", "migrate", "Scrivlo"});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nolt: migration failed: " + c.message + "\n");
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(testsupport::readFile(privateFolder + "/com.zarvo.Scrivlo"), "root's file");
        // False while the bait is still a plain file; true if the user's cache folder had been
        // moved over it.
        EXPECT_FALSE(fs::exists(privateFolder + "/com.zarvo.Scrivlo/cache.db"));
        EXPECT_FALSE(fs::exists(data + ".real/Caches/com.zarvo.Scrivlo")) << "nothing of root's was moved in";

        // The link must go first, since a folder cannot be renamed onto a symbolic link. This
        // removes the link only, not the private folder.
        fs::remove(c.link);
        fs::rename(c.link + ".real", c.link);
        fs::remove(privateFolder + "/com.zarvo.Scrivlo");
    }
    // Without links, the same migration moves the user's cache in.
    auto r = home.nolt({"container", "migrate", "Scrivlo"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // This is the cache written in the last pass and put back with the home's Caches, so it also
    // shows that the refused run had not lost it.
    EXPECT_EQ(testsupport::readFile(data + "/Caches/com.zarvo.Scrivlo/cache.db"), "user's cache");
}

}  // namespace
