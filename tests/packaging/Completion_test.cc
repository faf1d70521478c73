// The bash completion, driven as bash drives it: the function is called with COMP_WORDS and
// COMP_CWORD set, and the test reads COMPREPLY.
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// NOLT_SOURCE_DIR is a string literal the build supplies, joined here with the next one, so the
// tests load the completion of the source tree and not an installed copy.
const std::string kCompletion = NOLT_SOURCE_DIR "/packaging/completion/nolt.bash";
const std::string kBashCompletion = "/usr/share/bash-completion/bash_completion";

using Answers = std::set<std::string>;

// Each test gets a temporary home with applications of its own, and complete() starts bash with
// HOME set to it. Nothing is kept between calls: every call is a new bash that loads the
// completion again.
class BashCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running, so no test meets a home without
        // its applications.
        if (!fs::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
        // Both names and both identifiers share a beginning, "Zq" and "org.zq.", so one prefix can
        // ask for both or for one. The exact comparisons hold as long as no other application the
        // completion finds begins that way.
        makeApplication("ZqAlpha", "org.zq.alpha");
        makeApplication("ZqBeta", "org.zq.beta");
        // A folder whose name does not end in ".app" and a file whose name does are not offered.
        fs::create_directories(home_ / "Applications/ZqNotes");
        testsupport::writeFile(home_ / "Applications/ZqFile.app", "");
        // This name holds ".app" and the folder even has a Contents, but ".app" is not its ending,
        // so "Zq" must not offer it.
        fs::create_directories(home_ / "Applications/ZqGamma.app.old/Contents");
        // This file and the folder below share the beginning "ent": completing "/ent" tells
        // whether files are offered or only folders, and "/entit" fits the file alone.
        testsupport::writeFile(home_ / "entitlements.plist", "<plist/>\n");
        fs::create_directories(home_ / "entries");
    }

    // The name and the identifier go into the XML as they are, so they must not hold "&" or "<";
    // blanks and quotes are fine. The Executables folder stays empty until a test puts a program
    // there.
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
        // The line is split at blanks with no regard to quotes, so no word of a case, nor the path
        // of the temporary home used in some, may hold a blank. Names with blanks are tested
        // through the interactive shell further down.
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words.push_back(word);
        // A blank at the end means that a new word is begun. "nolt container " becomes "nolt",
        // "container" and "", so COMP_CWORD is 2 and the sub-commands are asked for; without the
        // empty word, "container" itself would be completed.
        if (line.empty() || line.back() == ' ') words.emplace_back();
        // The one file completes both commands, each with its own function.
        const std::string function = words.front() == "veyla-access" ? "_veyla_access" : "_nolt";
        // The completion file arrives as $1 and is shifted away, which leaves the words of the
        // line as "$@". The function gets the command, the current word and the word before it, as
        // bash passes them. A file that cannot be loaded ends the script with 2; otherwise the
        // status is that of the last printf, so the function's own status is not seen.
        const std::string script =
            "function=" + function + "\n"
            "source " + kBashCompletion + " && source \"$1\" || exit 2\n"
            "shift\n"
            "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
            "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
            "$function \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        // After "-c" and the script, "bash" becomes $0, so the completion file is $1.
        std::vector<std::string> args{"-c", script, "bash", kCompletion};
        args.insert(args.end(), words.begin(), words.end());
        testsupport::ProcessOptions options;
        options.env["HOME"] = home_.path();
        auto bash = testsupport::runProcess("/bin/bash", args, options);
        // This is EXPECT and not ASSERT because ASSERT returns without a value, which a function
        // returning Answers does not allow.
        EXPECT_EQ(bash.status, 0) << line << ": " << bash.err;
        Answers answers;
        std::istringstream lines(bash.out);
        // With an empty COMPREPLY, printf still prints one newline; dropping empty lines turns
        // that into the empty set which some cases expect. As the answers form a set, their order
        // and repeats do not count.
        for (std::string answer; std::getline(lines, answer);)
            if (!answer.empty()) answers.insert(answer);
        return answers;
    }

    testsupport::TempDir home_;
};

TEST_F(BashCompletion, CommandsSubCommandsAndOptions) {
    // The cases compare whole sets, so one answer too many fails as one too few does. They also
    // cover the global options before the command, as in "nolt -p -l con", and "--plist", which is
    // no longer offered to "entitlement check" once it is given.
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
    // The word before decides what is offered: identifiers after "--bundle" or "-b", otherwise
    // names. For repair "all" stands beside the names, and "a" does not bring "ZqAlpha", as case
    // counts.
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
    // The same "--" gets three different answers: at the start, after an application and a path,
    // and after "--denials". An application given by "--bundle" counts like one given by name, so
    // a path follows either. The argument of "--since" is free text, with nothing to offer.
    const struct {
        std::string line;
        Answers answers;
    } cases[] = {
        {"veyla-access Zq", {"ZqAlpha", "ZqBeta"}},
        {"veyla-access --", {"--denials", "--file", "--bundle", "--pid", "--help"}},
        {"veyla-access --bundle org.zq.a", {"org.zq.alpha"}},
        {"veyla-access ZqAlpha " + h + "/entit", {h + "/entitlements.plist"}},
        {"veyla-access --bundle org.zq.alpha " + h + "/entit", {h + "/entitlements.plist"}},
        {"veyla-access ZqAlpha /tmp --", {"--read", "--write", "--execute", "--make", "--remove", "--connect"}},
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
    // The program is copied and not linked: for a link the kernel would name the target,
    // /bin/sleep, as the running executable, which lies in no bundle.
    fs::copy_file("/bin/sleep", executable);
    pid_t application = 0;
    // Sixty seconds outlast both completions below, which need the program running.
    char* argv[] = {const_cast<char*>("ZqAlpha"), const_cast<char*>("60"), nullptr};
    // posix_spawn returns the error number itself. The test must end here on failure: with
    // application still 0, the kill below would signal the test's own process group.
    ASSERT_EQ(posix_spawn(&application, executable.c_str(), nullptr, nullptr, argv, environ), 0);

    const Answers pids = complete("nolt sandbox check --pid ");
    const Answers ours = complete("nolt sandbox check --pid " + std::to_string(application));
    // Both answers are already taken, so the program can go before they are judged, and no failed
    // expectation leaves it running.
    kill(application, SIGKILL);
    waitpid(application, nullptr, 0);

    // Other applications may be running on the machine, so the full list is only searched for
    // known pids.
    EXPECT_TRUE(pids.contains(std::to_string(application)));
    EXPECT_FALSE(pids.contains(std::to_string(getpid()))) << "the test program is no application";
    EXPECT_FALSE(pids.contains("1"));
    EXPECT_EQ(ours, Answers{std::to_string(application)});
}

// What a user gets in an interactive bash on a terminal: the line typed with a Tab, then Enter. The
// rc file loads the completion and puts in place of nolt a function that prints each argument it is
// given in brackets, so the output shows how the completed line was split into words.
std::string typeIntoInteractiveBash(const std::string& home, const std::string& typed) {
    const std::string rc = home + "/bashrc";
    // PS1 is set to a known text because the reading below waits for "$ " as the sign that bash is
    // ready.
    testsupport::writeFile(rc, "source " + kBashCompletion + "\nsource " + kCompletion +
                                   "\nnolt() { printf 'ARGS'; printf '<%s>' \"$@\"; printf '\\n'; }\nPS1='$ '\n");
    // O_NOCTTY keeps the new terminal from becoming the test program's own, and O_CLOEXEC closes
    // this end in the bash started below.
    int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Failures come back as text, which the caller's comparison then shows in place of the
    // expected "ARGS<...>".
    if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) return "no terminal";
    // ptsname returns a pointer to a buffer it may reuse, so the name is copied before the fork.
    const std::string terminal = ptsname(controller);
    pid_t child = fork();
    if (child == 0) {
        // A new session has no controlling terminal, which TIOCSCTTY needs; with one, bash has job
        // control and line editing as for a user.
        setsid();
        int fd = open(terminal.c_str(), O_RDWR);
        if (fd < 0) _exit(126);
        ioctl(fd, TIOCSCTTY, 0);
        winsize size{};
        size.ws_row = 24;
        // A wide terminal keeps the typed line, with its long completions, from wrapping, which
        // would mix redrawing into the output.
        size.ws_col = 200;
        ioctl(fd, TIOCSWINSZ, &size);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
        setenv("HOME", home.c_str(), 1);
        // A dumb terminal and an empty INPUTRC keep control sequences and the user's own readline
        // settings out of the result.
        setenv("TERM", "dumb", 1);
        setenv("INPUTRC", "/dev/null", 1);
        execl("/bin/bash", "bash", "--noprofile", "--rcfile", rc.c_str(), "-i", nullptr);
        // Reached only if bash could not be started; _exit leaves the test program's exit handlers
        // and buffered output alone in this copy of it.
        _exit(127);
    }
    std::string output;
    // Appends to output until the text is found, the time is up or the terminal is closed. The
    // text is sought in all output so far, not just the new part; an empty text means reading for
    // the whole time.
    auto readFor = [&](std::chrono::milliseconds limit, const std::string& until) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end && (until.empty() || output.find(until) == std::string::npos)) {
            pollfd p{controller, POLLIN, 0};
            // The short wait lets the loop look at the time limit again even when nothing arrives.
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(controller, buffer, sizeof buffer);
            // On Linux the read fails once the last program on the terminal has closed it, so the
            // end of bash ends the wait early.
            if (n <= 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    };
    // Keys sent before the prompt would reach the terminal before readline reads from it, and the
    // Tab would not complete.
    readFor(std::chrono::seconds(10), "$ ");
    (void)!write(controller, typed.data(), typed.size());
    (void)!write(controller, "\t", 1);
    // The completion's answer: until the terminal has been quiet for a moment after it.
    for (std::size_t seen = 0, rounds = 0; rounds < 30; ++rounds) {
        // Each round reads for 150 ms, 30 rounds at most. With sizes of 40, 90 and 90 after three
        // rounds, the third adds nothing and ends the wait. The first round never ends it, since
        // the answer may still be on its way.
        readFor(std::chrono::milliseconds(150), "");
        if (rounds > 0 && output.size() == seen) break;
        seen = output.size();
    }
    (void)!write(controller, "\r", 1);
    readFor(std::chrono::seconds(10), "ARGS<");
    // "ARGS<" may arrive before the rest of its line; this waits for the next prompt so that the
    // line is whole.
    readFor(std::chrono::milliseconds(300), "\n$ ");
    (void)!write(controller, "exit\r", 5);
    readFor(std::chrono::seconds(2), "");
    // If bash has already exited, its pid stays reserved until the waitpid below, so the signal
    // cannot hit another process.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(controller);
    const auto args = output.find("ARGS<");
    if (args == std::string::npos) return "no run of nolt in: " + output;
    // The terminal turns "\n" into "\r\n", so the line ends at either. If no line end came, the
    // count is larger than what is left and substr takes the rest.
    return output.substr(args, output.find_first_of("\r\n", args) - args);
}

// A name with a blank, or a quote, completed and run as one word.
TEST_F(BashCompletion, ANameWithABlankIsOneWordOnTheCommandLineOfAnInteractiveShell) {
    makeApplication("Other App", "org.zq.other app");
    // This name also begins with "Zq", so the typed text below goes on to the apostrophe: one Tab
    // fills in a whole word only when a single name fits.
    makeApplication("Zq's \"Tool\"", "org.zq.tool");
    EXPECT_EQ(typeIntoInteractiveBash(home_.path(), "nolt container path Oth"), "ARGS<container><path><Other App>");
    EXPECT_EQ(typeIntoInteractiveBash(home_.path(), "nolt sandbox check Zq\\'"), "ARGS<sandbox><check><Zq's \"Tool\">");
    // The typed backslash makes the last blank part of the word, so the completion must go on from
    // "Other " and not begin a new word.
    EXPECT_EQ(typeIntoInteractiveBash(home_.path(), "nolt container repair Other\\ "), "ARGS<container><repair><Other App>");
    EXPECT_EQ(typeIntoInteractiveBash(home_.path(), "nolt container create --bundle org.zq.o"), "ARGS<container><create><--bundle><org.zq.other app>");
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
        // The list gives only an identifier, so the "ZqAlpha" expected below has to come from the
        // folder's name.
        testsupport::writeFile(contents + "/Info.plist",
                               "<plist version=\"1.0\">\n<dict>\n\t<key>BundleIdentifier</key>\n"
                               "\t<string>org.zq.alpha</string>\n</dict>\n</plist>\n");
    }

    Answers complete(const std::string& line) {
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words.push_back(word);
        // The line must not be empty, as back() has no meaning there; each case begins with a
        // command.
        if (line.back() == ' ') words.emplace_back();
        // For "nolt symlink " words holds three entries, the last empty, and CURRENT is 3, as zsh
        // counts from 1. Loading the file runs the completion, so all this must be set before.
        // After "-a" the replaced compadd prints the named array's elements, and it does not
        // filter by prefix as the real one does; the cases therefore end in a blank or in "--".
        const std::string script =
            "compadd() { local a=0 x; for x in \"$@\"; do\n"
            "  if [[ $x == -a ]]; then a=1; elif (( a )); then print -l -- ${(P)x}; a=0\n"
            "  elif [[ $x != -- ]]; then print -r -- $x; fi; done; }\n"
            "_files() { print -r -- \"FILES $*\"; }\n"
            "local completion=$1; shift\n"
            "words=(\"$@\"); CURRENT=$#; PREFIX=${words[-1]}\n"
            "source $completion\n";
        // With "-f" zsh reads none of the user's startup files, which could define functions or
        // print text of their own.
        std::vector<std::string> args{"-f", "-c", script, "zsh", NOLT_SOURCE_DIR "/packaging/completion/_nolt"};
        args.insert(args.end(), words.begin(), words.end());
        testsupport::ProcessOptions options;
        options.env["HOME"] = home_.path();
        // zsh picks its emulation by the name it is started under.
        options.argv0 = "zsh";
        auto zsh = testsupport::runProcess("zsh", args, options);
        EXPECT_EQ(zsh.status, 0) << line << ": " << zsh.err;
        // The status is that of the last command only, so an error earlier in the completion would
        // show nowhere but here.
        EXPECT_EQ(zsh.err, "") << line;
        Answers answers;
        std::istringstream lines(zsh.out);
        // Empty lines are kept, unlike in the bash fixture, so an empty candidate fails the
        // comparison.
        for (std::string answer; std::getline(lines, answer);) answers.insert(answer);
        return answers;
    }

    testsupport::TempDir home_;
};

TEST_F(ZshCompletion, OffersWhatTheBashCompletionOffers) {
    // "FILES -/" is a call of _files limited to folders, as "--file" takes an application; "FILES
    // " with its final blank is a call without arguments, which offers files too.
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
        {"veyla-access ZqAlpha /tmp --", {"--read", "--write", "--execute", "--make", "--remove", "--connect"}},
        {"veyla-access --denials --", {"--since", "--log", "--follow", "--enable-audit", "--file", "--bundle", "--pid"}},
        {"veyla-access --denials --log ", {"FILES "}},
    };
    for (const auto& c : cases) EXPECT_EQ(complete(c.line), c.answers) << c.line;
}

}  // namespace
