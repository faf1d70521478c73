// The application specification through the real nolt and the real host: the failures each form
// can meet, with their messages and statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "ToolHome.h"

namespace {

using toolhome::ToolHome;
using toolhome::usageErrorText;

// Each specification is put after "container path", and status, output and error text are compared
// exactly. Status 64 goes with an incomplete specification, 65 with a name or bundle identifier
// that leads to no application, and 69 with a path or pid whose code identity cannot be loaded.
TEST(ResolverEndToEnd, EachFailureOfASpecificationEndsWithItsMessageAndStatus) {
    ToolHome home;
    // With a real Scrivlo in place, "scrivlo" and "--name" fail because of how the words are read,
    // not because the home holds no application.
    home.makeBundle("Scrivlo", "com.zarvo.Scrivlo");
    // A folder named like a bundle without the bundle's files.
    std::filesystem::create_directories(home.path("Applications/Hollow.app"));
    const std::string hollow = home.path("Applications/Hollow.app");
    struct Case {
        std::vector<std::string> spec;
        int status;
        std::string err;
    };
    // The pid cases show how text becomes a number: "abc" reads as 0, a leading blank and trailing
    // letters are passed over, and 99999999999 is held at 2147483647, the largest signed 32-bit
    // value. The message prints the pid as unsigned, so -5 appears as 4294967296 - 5 = 4294967291.
    const Case cases[] = {
        {{}, 64, usageErrorText("missing application specification")},
        {{"-b"}, 64, usageErrorText("bundle identifier not specified")},
        {{"-bundle"}, 64, usageErrorText("bundle identifier not specified")},
        {{"--bundle"}, 64, usageErrorText("bundle identifier not specified")},
        {{"-f"}, 64, usageErrorText("application path not specified")},
        {{"--file"}, 64, usageErrorText("application path not specified")},
        {{"-pid"}, 64, usageErrorText("process identifier not specified")},
        {{"-p"}, 64, usageErrorText("process identifier not specified")},
        {{"--container-path"}, 64, usageErrorText("container path not specified")},
        {{"--bundle", "com.zarvo.Nothing", "surplus"}, 65, "nolt: unable to resolve application path for bundle \"com.zarvo.Nothing\"\n"},
        {{"Nothing"}, 65, "nolt: unable to resolve path for application \"Nothing\"\n"},
        // Names are exact and case-sensitive; an unknown dashed word is a name too.
        {{"scrivlo"}, 65, "nolt: unable to resolve path for application \"scrivlo\"\n"},
        {{"--name", "Scrivlo"}, 65, "nolt: unable to resolve path for application \"--name\"\n"},
        {{"Hollow"}, 69, "nolt: unable to load code identity for " + hollow + ": " +
                             "not an application bundle: Contents/Info.plist is missing\n"},
        {{"-f", "/tmp"}, 69, "nolt: unable to load code identity for /tmp: not an application bundle: the name does not end in \".app\"\n"},
        {{"-p", "abc"}, 69, "nolt: unable to load code identity of pid 0: No such process\n"},
        {{"--pid", "-5"}, 69, "nolt: unable to load code identity of pid 4294967291: No such process\n"},
        {{"--pid", "99999999999"}, 69, "nolt: unable to load code identity of pid 2147483647: No such process\n"},
        {{"--pid", " 2147483646junk"}, 69, "nolt: unable to load code identity of pid 2147483646: No such process\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"container", "path"};
        args.insert(args.end(), c.spec.begin(), c.spec.end());
        // The checks below are shared by the whole table, so the trace tells which specification a
        // failure belongs to.
        SCOPED_TRACE(testing::PrintToString(c.spec));
        auto r = home.nolt(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// No Gone.app is created, so loading fails with 69, and the message must repeat the relative path
// without the home in front of it.
TEST(ResolverEndToEnd, ARelativeFilePathIsReportedAsTyped) {
    ToolHome home;
    auto r = home.nolt({"container", "path", "-f", "Applications/Gone.app"}, home.home());
    EXPECT_EQ(r.status, 69);
    EXPECT_EQ(r.err, "nolt: unable to load code identity for Applications/Gone.app: No such file or directory\n");
}

}  // namespace
