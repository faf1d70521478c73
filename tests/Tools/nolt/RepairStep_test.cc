// The repair step runner in-process: each outcome of a step whose first try fails with a permissions
// error, the calls made to the repair service, and the error information it prints.
#include "RepairStep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "FakeHost.h"

namespace {

using fakehost::capture;
using fakehost::FakeWorld;
using fakehost::posixError;

class RepairStepTest : public ::testing::Test {
protected:
    // The home's resolved path differs from the value of HOME, so a test can tell which of the two
    // the code hands on. googletest builds a new fixture for each test, so the world starts fresh.
    void SetUp() override {
        setenv("HOME", "/home/tester", 1);
        world.realPaths["/home/tester"] = "/real/home/tester";
        world.install();
    }
    FakeWorld world;
};

// The lines of a permission error on /c/x once the store has added its details.
const std::string kDetailedDeniedLines =
    "   Error Information: domain: QuPOSIXErrorDomain; code: 13\n"
    "      PermissionDetails: /c/x: owner 0 mode 0700\n"
    "      QuFilePathErrorKey: /c/x\n"
    "      kVeylaContainerErrorsHasPermissionsDataKey: YES\n";

TEST_F(RepairStepTest, EachOutcomeOfAStepPrintsItsLinesAndCallsTheServiceAsOftenAsItShould) {
    const veyla::Error denied = posixError(EACCES, "Permission denied", "/c/x");
    const veyla::Error busy = veyla::Error::osStatus(-5, "container busy");
    struct Case {
        const char* name;
        // An empty entry is a run that succeeds. The length of the list is also the limit on runs.
        std::vector<std::optional<veyla::Error>> attempts;  // result of each run of the operation
        std::vector<int> repairs;                            // results of doRepair, in order
        // Codes that the service declares beyond repair. For these the step reports the first
        // error without calling doRepair, as the EACCES case shows with its count of 0.
        std::set<long> nonRepairable;
        bool result;
        int operationRuns;
        int repairCalls;
        std::string out;
    };
    // A repair result of 1 counts as success; 4 and 6 are failures shown by number. The second
    // repair follows the retry whatever the retry gave, and the step is true only if both went
    // well. With {1, 6} and a retry that succeeds, the step is still false, and since no error is
    // left to describe, the information line shows domain (null) and code 0.
    const Case cases[] = {
        {"first try succeeds", {std::nullopt}, {}, {}, true, 1, 0, ""},
        {"not a permissions error",
         {busy},
         {},
         {},
         false,
         1,
         0,
         "   Failed to open container:\n   Error Information: domain: QuOSStatusErrorDomain; code: -5\n"},
        {"a permissions error the service cannot cure",
         {denied},
         {},
         {EACCES},
         false,
         1,
         0,
         "   Failed to open container:\n" + kDetailedDeniedLines},
        {"repair fails", {denied}, {4}, {}, false, 1, 1,
         "   Failed to open container after permission repair (result 4)\n" + kDetailedDeniedLines},
        {"repair, retry and second repair succeed", {denied, std::nullopt}, {1, 1}, {}, true, 2, 2, ""},
        {"retry fails, second repair succeeds",
         {denied, busy},
         {1, 1},
         {},
         false,
         2,
         2,
         "   Failed to open container after permission repair (success)\n"
         "   Error Information: domain: QuOSStatusErrorDomain; code: -5\n"},
        {"retry succeeds, second repair fails",
         {denied, std::nullopt},
         {1, 6},
         {},
         false,
         2,
         2,
         "    2nd container repair failed: result 6\n"
         "   Failed to open container after permission repair (result 6)\n"
         "   Error Information: domain: (null); code: 0\n"},
        {"retry and second repair fail",
         {denied, posixError(EACCES, "Permission denied", "/c/x")},
         {1, 6},
         {},
         false,
         2,
         2,
         "    2nd container repair failed: result 6\n"
         "   Failed to open container after permission repair (result 6)\n" +
             kDetailedDeniedLines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one world, so the scripted results are replaced and the counters cleared
        // before each; otherwise one case's calls would be counted in the next.
        world.repairResults.assign(c.repairs.begin(), c.repairs.end());
        world.nonRepairableCodes = c.nonRepairable;
        world.doRepairCalls = 0;
        world.repairClientNames.clear();
        int runs = 0;
        bool result = false;
        auto outcome = capture([&] {
            // The lambda's return type is spelled out because its two returns, a failure and an
            // empty status, give the compiler no common type to deduce.
            result = nolt::performRepairStep("com.zarvo.Scrivlo", "open container", [&]() -> veyla::Status {
                // Counts the run and picks its result. at() throws if the step runs the operation
                // more often than the case has results for.
                const auto& attempt = c.attempts.at(static_cast<std::size_t>(runs++));
                if (attempt) return veyla::failure(*attempt);
                return {};
            });
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(runs, c.operationRuns);
        EXPECT_EQ(world.doRepairCalls, c.repairCalls);
        // Both repairs of one step go through one client made for the step's container.
        EXPECT_EQ(world.repairClientNames,
                  c.repairCalls ? std::vector<std::string>{"com.zarvo.Scrivlo"} : std::vector<std::string>{});
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
        // An empty status means that the step did not end the program: it reports failure through
        // its return value and leaves the decision to its caller.
        EXPECT_FALSE(outcome.status);
    }
}

// Four errors are printed and one call to the store is expected: the second is already marked as
// detailed, the third has no path and the fourth is no error at all.
TEST_F(RepairStepTest, ErrorInformationAddsPermissionDetailsOnlyToErrorsThatNameAPathWithoutThem) {
    veyla::Error withURL = veyla::Error::osStatus(-1, "x");
    // The store must receive the path decoded from the URL, so %20 arrives as a space, while the
    // printed entry keeps the URL as it was.
    withURL.userInfo[veyla::QuURLErrorKey] = "file:///srv/a%20b/c";
    withURL.userInfo[veyla::QuFilePathErrorKey] = "/elsewhere";

    veyla::Error alreadyDetailed = posixError(EPERM, "Operation not permitted", "/c/y");
    // This flag alone holds back a second recording, although the error does name a path.
    alreadyDetailed.userInfo[veyla::kVeylaContainerErrorsHasPermissionsDataKey] = true;

    veyla::Error withoutPath = veyla::Error::osStatus(7, "seven");
    // Inserted out of alphabetical order on purpose of the expected text, which lists Alpha before
    // Count.
    withoutPath.userInfo["Count"] = 3;
    withoutPath.userInfo["Alpha"] = "first";

    auto outcome = capture([&] {
        nolt::printRepairErrorInformation(withURL);
        nolt::printRepairErrorInformation(alreadyDetailed);
        nolt::printRepairErrorInformation(withoutPath);
        nolt::printRepairErrorInformation(std::nullopt);
    });
    // The URL entry wins over the file path; the home folder is passed with its links resolved.
    EXPECT_EQ(world.recordPermissionsCalls, std::vector<std::string>{"/real/home/tester|/srv/a b/c"});
    EXPECT_EQ(outcome.out,
              "   Error Information: domain: QuOSStatusErrorDomain; code: -1\n"
              "      PermissionDetails: /srv/a b/c: owner 0 mode 0700\n"
              "      QuFilePathErrorKey: /elsewhere\n"
              "      QuURLErrorKey: file:///srv/a%20b/c\n"
              "      kVeylaContainerErrorsHasPermissionsDataKey: YES\n"
              "   Error Information: domain: QuPOSIXErrorDomain; code: 1\n"
              "      QuFilePathErrorKey: /c/y\n"
              "      kVeylaContainerErrorsHasPermissionsDataKey: YES\n"
              "   Error Information: domain: QuOSStatusErrorDomain; code: 7\n"
              "      Alpha: first\n"
              "      Count: 3\n"
              "   Error Information: domain: (null); code: 0\n");
}

}  // namespace
