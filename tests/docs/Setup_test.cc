// scripts/setup as a user who is not root and has no sudo that works: it installs nothing, names
// what is missing and how to install it, and fails; every option counts wherever it stands. The
// package database, the user id and sudo are stand-ins on PATH, so the test runs the same on any
// machine, whatever it has installed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

const std::string kSetup = NOLT_SOURCE_DIR "/scripts/setup";

class SetupWithoutRoot : public ::testing::Test {
protected:
    // installed: the packages the stand-in package database reports as installed ("*" for all).
    testsupport::ProcessResult setup(const std::vector<std::string>& args, const std::string& installed) {
        const std::string bin = dir / "bin";
        std::filesystem::create_directories(bin);
        tool(bin + "/id", "#!/bin/sh\n[ \"$1\" = -u ] && echo 1000 && exit 0\nexec /usr/bin/id \"$@\"\n");
        tool(bin + "/sudo", "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
        tool(bin + "/apt-get", "#!/bin/sh\necho \"apt-get ran: $*\"\nexit 0\n");
        tool(bin + "/dpkg-query",
             "#!/bin/sh\nfor p; do :; done\ncase ' " + installed + " ' in *' * '*|*\" $p \"*) printf 'install ok installed';; esac\n");
        testsupport::ProcessOptions options;
        options.env["PATH"] = bin + ":/usr/bin:/bin";
        options.stdinText = "";  // no terminal for sudo to ask a password on
        std::vector<std::string> all{kSetup};
        all.insert(all.end(), args.begin(), args.end());
        return testsupport::runProcess("/bin/bash", all, options);
    }
    void tool(const std::string& path, const std::string& text) {
        testsupport::writeFile(path, text);
        chmod(path.c_str(), 0755);
    }
    testsupport::TempDir dir;
};

TEST_F(SetupWithoutRoot, NamesTheMissingPackagesAndTheCommandAndFails) {
    auto run = setup({}, "cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libexpat1-dev nettle-dev libzip-dev "
                         "zlib1g-dev libseccomp-dev libutf8proc-dev");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "") << "nothing is installed";
    EXPECT_EQ(run.err,
              "scripts/setup: missing packages: ruby unzip\n"
              "scripts/setup: not root, and no sudo that works here: install them as root with\n"
              "    apt-get install --no-install-recommends ruby unzip\n");

    auto all = setup({"--tests"}, "*");
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out + all.err, "");
}

// "--fuzz" after another option once added nothing.
TEST_F(SetupWithoutRoot, EveryOptionCountsWhereverItStands) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--tests", "--fuzz"}, {"--fuzz", "--tests"}, {"--bench", "--packages", "--fuzz"}}) {
        auto run = setup(args, "cmake");
        SCOPED_TRACE(args.front());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(" clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(" cmake "), std::string::npos) << "an installed package is not named";
    }
    auto both = setup({"--tests", "--bench"}, "cmake");
    EXPECT_NE(both.err.find(" scdoc man-db"), std::string::npos) << both.err;
    EXPECT_NE(both.err.find(" python3-matplotlib"), std::string::npos) << both.err;
    // python3 is named by both options, and once in each line.
    const std::string missing = both.err.substr(0, both.err.find('\n'));
    EXPECT_EQ(missing.find(" python3 ", missing.find(" python3 ") + 1), std::string::npos) << missing;
    auto bad = setup({"--tests", "--bogus"}, "*");
    EXPECT_EQ(bad.status, 64);
    EXPECT_EQ(bad.err, "usage: scripts/setup [--tests] [--packages] [--bench] [--fuzz]\n");
}

}  // namespace
