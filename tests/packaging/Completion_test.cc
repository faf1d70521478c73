// The bash completion, driven as bash drives it: the function is called with COMP_WORDS and
// COMP_CWORD set, and the test reads COMPREPLY.
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string kCompletion = NOLT_SOURCE_DIR "/packaging/completion/nolt.bash";
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

using Answers = std::set<std::string>;

class BashCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
        makeApplication("ZqAlpha", "org.zq.alpha");
        makeApplication("ZqBeta", "org.zq.beta");
        // A folder whose name does not end in ".app" and a file whose name does are not offered.
        fs::create_directories(home_ / "Applications/ZqNotes");
        testsupport::writeFile(home_ / "Applications/ZqFile.app", "");
        fs::create_directories(home_ / "Applications/ZqGamma.app.old/Contents");
        testsupport::writeFile(home_ / "entitlements.plist", "<plist/>\n");
        fs::create_directories(home_ / "entries");
    }

    void makeApplication(const std::string& name, const std::string& identifier) {
        const std::string contents = home_ / ("Applications/" + name + ".app/Contents");
        fs::create_directories(contents + "/Executables");
        testsupport::writeFile(contents + "/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                               "\t<key>BundleExecutable</key>\n\t<string>" + name + "</string>\n"
                               "\t<key>BundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
                               "</dict>\n</plist>\n");
    }

    // The answers for a command line; the last word is the one being completed ("" after a space).
    Answers complete(const std::string& line) {
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words.push_back(word);
        if (line.empty() || line.back() == ' ') words.emplace_back();
        // The one file completes both commands, each with its own function.
        const std::string function = words.front() == "veyla-access" ? "_veyla_access" : "_nolt";
        const std::string script =
            "function=" + function + "\n"
            "source " + kBashCompletion + " && source \"$1\" || exit 2\n"
            "shift\n"
            "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
            "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
            "$function \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        std::vector<std::string> args{"-c", script, "bash", kCompletion};
        args.insert(args.end(), words.begin(), words.end());
        testsupport::ProcessOptions options;
        options.env["HOME"] = home_.path();
        auto bash = testsupport::runProcess("/bin/bash", args, options);
        EXPECT_EQ(bash.status, 0) << line << ": " << bash.err;
        Answers answers;
        std::istringstream lines(bash.out);
        for (std::string answer; std::getline(lines, answer);)
            if (!answer.empty()) answers.insert(answer);
        return answers;
    }

    testsupport::TempDir home_;
};

TEST_F(BashCompletion, CommandsSubCommandsAndOptions) {
    const struct {
        std::string line;
        Answers answers;
    } cases[] = {
        {"nolt ", {"container", "sandbox", "symlink", "entitlement", "diagnose", "help", "-p", "-l"}},
        {"nolt -p -l con", {"container"}},
        {"nolt container ", {"acl", "path", "create", "upgrade", "migrate", "repair"}},
        {"nolt container acl v", {"validate", "verify"}},
        {"nolt -p container acl ", {"add", "update", "list", "validate", "verify", "unrestrict"}},
        {"nolt sandbox ", {"check"}},
        {"nolt symlink ", {"list"}},
        {"nolt entitlement ", {"check"}},
        {"nolt entitlement check --", {"--file", "--bundle", "--pid", "--container-path", "--plist", "--plist-in"}},
        {"nolt entitlement check --plist --", {"--file", "--bundle", "--pid", "--container-path", "--plist-in"}},
        {"nolt container path --", {"--file", "--bundle", "--pid", "--container-path"}},
        {"nolt diagnose --no-", {"--no-compress", "--no-disclaimer", "--no-reveal", "--no-verbose"}},
        {"nolt diagnose --no-reveal --no-verbose a", {"app"}},
        // Nothing follows a complete command.
        {"nolt container path ZqAlpha ", {}},
        {"nolt symlink list ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.answers) << c.line;
}

TEST_F(BashCompletion, ApplicationNamesAndBundleIdentifiersFromTheApplicationFolders) {
    const struct {
        std::string line;
        Answers answers;
    } cases[] = {
        {"nolt container path Zq", {"ZqAlpha", "ZqBeta"}},
        {"nolt -p container acl add ZqA", {"ZqAlpha"}},
        {"nolt container repair Zq", {"ZqAlpha", "ZqBeta"}},
        {"nolt container repair a", {"all"}},
        {"nolt diagnose --no-verbose app ZqB", {"ZqBeta"}},
        {"nolt entitlement check --plist Zq", {"ZqAlpha", "ZqBeta"}},
        {"nolt container create --bundle org.zq.", {"org.zq.alpha", "org.zq.beta"}},
        {"nolt sandbox check -b org.zq.b", {"org.zq.beta"}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.answers) << c.line;
}

TEST_F(BashCompletion, TheAccessToolsApplicationsPathsAndOptions) {
    const std::string h = home_.path();
    const struct {
        std::string line;
        Answers answers;
    } cases[] = {
        {"veyla-access Zq", {"ZqAlpha", "ZqBeta"}},
        {"veyla-access --", {"--denials", "--file", "--bundle", "--pid", "--help"}},
        {"veyla-access --bundle org.zq.a", {"org.zq.alpha"}},
        {"veyla-access ZqAlpha " + h + "/entit", {h + "/entitlements.plist"}},
        {"veyla-access --bundle org.zq.alpha " + h + "/entit", {h + "/entitlements.plist"}},
        {"veyla-access ZqAlpha /tmp --", {"--read", "--write", "--execute", "--make", "--remove"}},
        {"veyla-access --denials --", {"--since", "--log", "--follow", "--enable-audit", "--file", "--bundle", "--pid"}},
        {"veyla-access --denials --follow ZqB", {"ZqBeta"}},
        {"veyla-access --denials --log " + h + "/entit", {h + "/entitlements.plist"}},
        {"veyla-access --denials --since ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.answers) << c.line;
}

TEST_F(BashCompletion, FilePathsForFileAndPlistIn) {
    const std::string h = home_.path();
    EXPECT_EQ(complete("nolt entitlement check --plist-in " + h + "/ent"),
              (Answers{h + "/entitlements.plist", h + "/entries"}));
    EXPECT_EQ(complete("nolt entitlement check --plist --plist-in " + h + "/entit"), (Answers{h + "/entitlements.plist"}));
    // An application is a folder: "--file" offers folders only.
    EXPECT_EQ(complete("nolt container path --file " + h + "/ent"), (Answers{h + "/entries"}));
    EXPECT_EQ(complete("nolt container path --file " + h + "/Applications/ZqA"), (Answers{h + "/Applications/ZqAlpha.app"}));
}

TEST_F(BashCompletion, PidsOfRunningApplicationsOnly) {
    // A running application: a program started from inside a bundle.
    const std::string executable = home_ / "Applications/ZqAlpha.app/Contents/Executables/ZqAlpha";
    fs::copy_file("/bin/sleep", executable);
    pid_t application = 0;
    char* argv[] = {const_cast<char*>("ZqAlpha"), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(posix_spawn(&application, executable.c_str(), nullptr, nullptr, argv, environ), 0);

    const Answers pids = complete("nolt sandbox check --pid ");
    const Answers ours = complete("nolt sandbox check --pid " + std::to_string(application));
    kill(application, SIGKILL);
    waitpid(application, nullptr, 0);

    EXPECT_TRUE(pids.contains(std::to_string(application)));
    EXPECT_FALSE(pids.contains(std::to_string(getpid()))) << "the test program is no application";
    EXPECT_FALSE(pids.contains("1"));
    EXPECT_EQ(ours, Answers{std::to_string(application)});
}

}  // namespace

namespace {

// The zsh completion, with the completion system's builtins it calls (compadd, _files) replaced by
// functions that print what they are given: the test checks what the completion offers, not zsh.
class ZshCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/bin/zsh") && !fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
        const std::string contents = home_ / "Applications/ZqAlpha.app/Contents";
        fs::create_directories(contents);
        fs::create_directories(home_ / "Applications/ZqNotes");
        testsupport::writeFile(contents + "/Info.plist",
                               "<plist version=\"1.0\">\n<dict>\n\t<key>BundleIdentifier</key>\n"
                               "\t<string>org.zq.alpha</string>\n</dict>\n</plist>\n");
    }

    Answers complete(const std::string& line) {
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words.push_back(word);
        if (line.back() == ' ') words.emplace_back();
        const std::string script =
            "compadd() { local a=0 x; for x in \"$@\"; do\n"
            "  if [[ $x == -a ]]; then a=1; elif (( a )); then print -l -- ${(P)x}; a=0\n"
            "  elif [[ $x != -- ]]; then print -r -- $x; fi; done; }\n"
            "_files() { print -r -- \"FILES $*\"; }\n"
            "local completion=$1; shift\n"
            "words=(\"$@\"); CURRENT=$#; PREFIX=${words[-1]}\n"
            "source $completion\n";
        std::vector<std::string> args{"-f", "-c", script, "zsh", NOLT_SOURCE_DIR "/packaging/completion/_nolt"};
        args.insert(args.end(), words.begin(), words.end());
        testsupport::ProcessOptions options;
        options.env["HOME"] = home_.path();
        options.argv0 = "zsh";
        auto zsh = testsupport::runProcess("zsh", args, options);
        EXPECT_EQ(zsh.status, 0) << line << ": " << zsh.err;
        EXPECT_EQ(zsh.err, "") << line;
        Answers answers;
        std::istringstream lines(zsh.out);
        for (std::string answer; std::getline(lines, answer);) answers.insert(answer);
        return answers;
    }

    testsupport::TempDir home_;
};

TEST_F(ZshCompletion, OffersWhatTheBashCompletionOffers) {
    const struct {
        std::string line;
        Answers answers;
    } cases[] = {
        {"nolt ", {"container", "sandbox", "symlink", "entitlement", "diagnose", "help", "-p", "-l"}},
        {"nolt -p container acl ", {"add", "update", "list", "validate", "verify", "unrestrict"}},
        {"nolt container path ", {"ZqAlpha"}},
        {"nolt container repair ", {"all", "ZqAlpha"}},
        {"nolt container acl add --bundle ", {"org.zq.alpha"}},
        {"nolt container path --file ", {"FILES -/"}},
        {"nolt entitlement check --plist --plist-in ", {"FILES "}},
        {"nolt entitlement check --", {"--file", "--bundle", "--pid", "--container-path", "--plist", "--plist-in"}},
        {"nolt diagnose --no-reveal ", {"--no-compress", "--no-disclaimer", "--no-reveal", "--no-verbose", "app"}},
        {"nolt diagnose app ", {"ZqAlpha"}},
        {"nolt symlink ", {"list"}},
        {"veyla-access ", {"ZqAlpha"}},
        {"veyla-access --", {"--denials", "--file", "--bundle", "--pid", "--help"}},
        {"veyla-access --bundle ", {"org.zq.alpha"}},
        {"veyla-access ZqAlpha ", {"FILES "}},
        {"veyla-access ZqAlpha /tmp --", {"--read", "--write", "--execute", "--make", "--remove"}},
        {"veyla-access --denials --", {"--since", "--log", "--follow", "--enable-audit", "--file", "--bundle", "--pid"}},
        {"veyla-access --denials --log ", {"FILES "}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.answers) << c.line;
}

}  // namespace
