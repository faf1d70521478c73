// The container lifecycle commands in-process, with a fake host: output, status and what each
// command changed in the store, for the main paths and every failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "Commands.h"
#include "FakeHost.h"

namespace {

using fakehost::FakeWorld;

const std::string kApp = fakehost::kScrivloPath;
const std::string kContainer = fakehost::kScrivloContainer;

// One row of a table. The last two members have defaults, so a row may stop after the status.
struct Case {
    const char* name;
    // Changes the standard world before it is installed and the command runs.
    std::function<void(FakeWorld&)> setUp;
    nolt::WordList words;
    std::string out;
    std::string err;
    // Empty where the command succeeds, which includes "up-to-date" although that text goes to
    // standard error. Failing rows hold the number.
    std::optional<int> status;
    // Looks at the world after the run, for effects that the printed text does not show.
    std::function<void(FakeWorld&)> check = [](FakeWorld&) {};
    bool absolutePaths = false;
};

// Runs command on each case in a fresh world holding Scrivlo with a container at schema 3 of 3.
void runCases(void (*command)(nolt::WordList&), const std::vector<Case>& cases) {
    fakehost::runCommandCases<Case>(
        command, cases,
        [](FakeWorld& world, const Case& c) {
            fakehost::addScrivlo(world, {"identifier \"com.zarvo.Scrivlo\" and team \"T1\""});
            c.setUp(world);
            nolt::setDisplayAbsolutePaths(c.absolutePaths);
        },
        [](FakeWorld& world, const Case& c) {
            nolt::setDisplayAbsolutePaths(false);
            c.check(world);
        });
}

// Serves as an empty setUp, and also as an empty check in rows that must fill that place to reach
// absolutePaths behind it.
auto nothing = [](FakeWorld&) {};
// Removes the container only. The application stays, so its name still resolves and the command
// gets as far as looking for the container.
auto noContainer = [](FakeWorld& w) { w.containers.clear(); };
// The error also carries the container's path, but the expected messages show only the application
// and the text "Input/output error".
auto unreadable = [](FakeWorld& w) { w.openError = fakehost::posixError(EIO, "Input/output error", kContainer); };

TEST(ContainerCommands, Path) {
    // The words start after "container path", as the command function is called directly. A name
    // that does not resolve ends with 65, a store that has no location for the code with 71.
    runCases(nolt::containerPathCommand,
             {
                 {"inside the home", nothing, {"Scrivlo", "surplus"}, "~/Library/Containers/com.zarvo.Scrivlo\n", "", {}},
                 {"absolute with -p", nothing, {"Scrivlo"}, kContainer + "\n", "", {}, nothing, true},
                 // The path is what the store reports; no container needs to exist.
                 {"no container yet", noContainer, {"Scrivlo"}, "~/Library/Containers/com.zarvo.Scrivlo\n", "", {}},
                 {"no location",
                  [](FakeWorld& w) { w.containerURLError = veyla::Error::osStatus(-3, "no location for that code"); },
                  {"Scrivlo"}, "", "nolt: cannot resolve container for " + kApp + ": no location for that code\n", 71},
                 {"unresolvable application", nothing, {"Nothing"}, "",
                  "nolt: unable to resolve path for application \"Nothing\"\n", 65},
             });
}

TEST(ContainerCommands, Create) {
    // The first row starts without a container, because the standard world already has one and
    // would give "already exists" with 72.
    runCases(nolt::containerCreateCommand,
             {
                 {"a new container", noContainer, {"Scrivlo", "surplus"},
                  "created container ~/Library/Containers/com.zarvo.Scrivlo for " + kApp + " (version 3)\n", "", {},
                  [](FakeWorld& w) { EXPECT_TRUE(w.containers.contains("com.zarvo.Scrivlo")); }},
                 {"absolute with -p", noContainer, {"Scrivlo"},
                  "created container " + kContainer + " for " + kApp + " (version 3)\n", "", {}, nothing, true},
                 {"already there", nothing, {"Scrivlo"}, "", "nolt: container for " + kApp + " already exists\n", 72},
                 {"the store fails",
                  [](FakeWorld& w) {
                      // Without this the row would start with a container, which is the "already
                      // exists" case. Clearing it leaves createError as the only reason to fail,
                      // and the check then confirms that nothing was added.
                      w.containers.clear();
                      w.createError = fakehost::posixError(ENOSPC, "No space left on device");
                  },
                  {"Scrivlo"}, "", "nolt: unable to create container for " + kApp + ": No space left on device\n", 71,
                  [](FakeWorld& w) { EXPECT_FALSE(w.containers.contains("com.zarvo.Scrivlo")); }},
             });
}

TEST(ContainerCommands, Upgrade) {
    // The version decides what happens: at 3 the command must not ask for an upgrade at all, below
    // 3 it asks for one and names both versions.
    runCases(nolt::containerUpgradeCommand,
             {
                 {"up to date", nothing, {"Scrivlo"}, "", "nolt: container ~/Library/Containers/com.zarvo.Scrivlo is up-to-date\n",
                  {}, [](FakeWorld& w) { EXPECT_EQ(w.containers["com.zarvo.Scrivlo"]->upgrades, 0); }},
                 {"an old schema", [](FakeWorld& w) { w.containers["com.zarvo.Scrivlo"]->version = 1; }, {"Scrivlo"},
                  "upgraded container ~/Library/Containers/com.zarvo.Scrivlo from version 1 to version 3\n", "", {},
                  [](FakeWorld& w) {
                      // One call covers the whole way from 1 to 3; the command does not ask once
                      // for each version.
                      EXPECT_EQ(w.containers["com.zarvo.Scrivlo"]->upgrades, 1);
                      EXPECT_EQ(w.containers["com.zarvo.Scrivlo"]->saves, 0);  // the store keeps an upgrade itself
                  }},
                 {"the upgrade fails",
                  [](FakeWorld& w) {
                      // The version has to be below 3. At 3 the command reports "up-to-date"
                      // without calling upgrade, and upgradeError would never come into play.
                      w.containers["com.zarvo.Scrivlo"]->version = 2;
                      w.containers["com.zarvo.Scrivlo"]->upgradeError = fakehost::posixError(EROFS, "Read-only file system");
                  },
                  {"Scrivlo"}, "", "nolt: upgrade failed: Read-only file system\n", 71},
                 {"no container", noContainer, {"Scrivlo"}, "", "nolt: " + kApp + " has no container\n", 72},
                 {"an unreadable container", unreadable, {"Scrivlo"}, "",
                  "nolt: unable to read container for " + kApp + ": Input/output error\n", 71},
             });
}

TEST(ContainerCommands, Migrate) {
    // The second row has the store report that opening made the container. The command then prints
    // the same success line but asks for no migration, so the counter stays at 0, against 1 for a
    // container that existed before.
    runCases(nolt::containerMigrateCommand,
             {
                 {"an existing container", nothing, {"Scrivlo", "surplus"},
                  "migration successful for container ~/Library/Containers/com.zarvo.Scrivlo\n", "", {},
                  [](FakeWorld& w) { EXPECT_EQ(w.containers["com.zarvo.Scrivlo"]->migrations, 1); }},
                 {"a container the opening call made", [](FakeWorld& w) { w.openReportsNewlyCreated = true; }, {"Scrivlo"},
                  "migration successful for container ~/Library/Containers/com.zarvo.Scrivlo\n", "", {},
                  [](FakeWorld& w) { EXPECT_EQ(w.containers["com.zarvo.Scrivlo"]->migrations, 0); }},
                 {"the migration fails",
                  [](FakeWorld& w) {
                      // The text of the store's error follows "migration failed: " unchanged, and
                      // the status is 71.
                      w.containers["com.zarvo.Scrivlo"]->migrateError = fakehost::posixError(EXDEV, "Invalid cross-device link");
                  },
                  {"Scrivlo"}, "", "nolt: migration failed: Invalid cross-device link\n", 71},
                 {"no container", noContainer, {"Scrivlo"}, "", "nolt: " + kApp + " has no container\n", 72},
                 {"an unreadable container", unreadable, {"Scrivlo"}, "",
                  "nolt: unable to read container for " + kApp + ": Input/output error\n", 71},
             });
}

TEST(ContainerCommands, AProcessWithoutALocationIsNamedByItsSigningIdentifier) {
    // Other rows name the application by its path. This process has an identity without one, so
    // the message falls back to the identifier.
    runCases(nolt::containerUpgradeCommand,
             {
                 {"no container",
                  [](FakeWorld& w) {
                      // Only the identifier is filled in. The world holds a container for Scrivlo
                      // alone, so none is found for this identity and nothing needs to be cleared.
                      auto identity = std::make_shared<fakehost::FakeIdentity>();
                      identity->identifier = "com.zarvo.Daemon";
                      // The key has to match the number given after "--pid" in the words below.
                      w.processes[321] = identity;
                  },
                  {"--pid", "321"}, "", "nolt: com.zarvo.Daemon has no container\n", 72},
             });
}

}  // namespace
