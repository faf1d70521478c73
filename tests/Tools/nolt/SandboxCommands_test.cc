// "sandbox check" and "symlink list" in-process, with a sandbox library and a path alias service
// scripted by the test: the faults a real process or home cannot be made to show on cue (a process
// that ends between the two questions, a library that fills the whole buffer, a service that gives
// no redirector or an empty answer).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Commands.h"
#include "FakeHost.h"

namespace {

using fakehost::capture;
using fakehost::FakeWorld;

// Expected output is built from this path, because the command names the application by it in its
// lines and in its error messages.
const std::string kApp = fakehost::kScrivloPath;
// The world maps this number to the application, and the scripted library expects to be asked
// about this same number.
constexpr pid_t kPid = 4242;

// Answers both sandbox questions from fields a case sets beforehand, and counts the calls. Left at
// its defaults, the path query fails with ENOTSUP, which the command takes as running without
// Veyla rather than as an error, so it goes on to the second question.
class ScriptedSandboxLibrary : public veyla::SandboxLibrary {
public:
    int pathResult = -1;
    int pathErrno = ENOTSUP;
    std::string pathBytes;  // copied into the buffer as they are, up to its size
    int checkResult = 0;
    int checkErrno = 0;
    int pathCalls = 0, checkCalls = 0;
    std::size_t sizeGiven = 0;

    // No NUL is added, so a case decides whether the path ends inside the buffer. errno is set
    // last, since the expectation and the copy before it could change it.
    int sandbox_container_path_for_pid(pid_t pid, char* buffer, std::size_t size) override {
        ++pathCalls;
        sizeGiven = size;
        EXPECT_EQ(pid, kPid);
        std::memcpy(buffer, pathBytes.data(), std::min(size, pathBytes.size()));
        errno = pathErrno;
        return pathResult;
    }
    // The null operation and filter type 0 are part of what is tested: the command must ask about
    // the sandbox as a whole, not about one operation.
    int sandbox_check(pid_t pid, const char* operation, int filterType) override {
        ++checkCalls;
        EXPECT_EQ(pid, kPid);
        EXPECT_EQ(operation, nullptr);
        EXPECT_EQ(filterType, 0);
        errno = checkErrno;
        return checkResult;
    }
};

struct CheckCase {
    const char* name;
    std::function<void(ScriptedSandboxLibrary&)> setUp;
    nolt::WordList words;
    std::string out;
    std::string err;
    // Empty when the command comes back without an exit status, as the successful cases do.
    std::optional<int> status;
    int pathCalls, checkCalls;
};

TEST(SandboxCheck, EachAnswerOfTheLibraryAndEachFailure) {
    // Fixes the home that paths are shortened against, so the container below it is expected as
    // ~/Library/Containers/com.zarvo.Scrivlo.
    setenv("HOME", "/home/tester", 1);
    // These two lines come before any question to the library, so they are expected even in cases
    // that then fail.
    const std::string head = kApp + ":\n\tnot signed with Veyla entitlements\n";
    const std::string pid = std::to_string(kPid);
    const std::string container = "/home/tester/Library/Containers/com.zarvo.Scrivlo";
    const std::vector<CheckCase> cases = {
        {"no process: the library is not asked", [](auto&) {}, {"Scrivlo"}, head, "", std::nullopt, 0, 0},
        {"running with Veyla",
         [&](auto& l) {
             l.pathResult = 0;
             l.pathErrno = 0;
             // The path ends at the first NUL, so "leftover" must not show up in the output.
             l.pathBytes = container + '\0' + "leftover";
         },
         {"--pid", pid}, head + "\trunning with Veyla enabled\n\tcontainer path is ~/Library/Containers/com.zarvo.Scrivlo\n", "",
         std::nullopt, 1, 0},
        {"a buffer filled to its end holds a cut path",
         [](auto& l) {
             l.pathResult = 0;
             l.pathErrno = 0;
             // 2001 bytes against a buffer of 1024: the copy stops at 1024 and leaves no NUL. The
             // command must report ENAMETOOLONG even though the query itself returned 0.
             l.pathBytes = "/" + std::string(2000, 'x');
         },
         {"--pid", pid}, head, "nolt: failed to get container path for " + kApp + ": " + std::strerror(ENAMETOOLONG) + "\n", 71, 1, 0},
        {"the process ended before the first question",
         [](auto& l) { l.pathErrno = ESRCH; },
         {"--pid", pid}, head, "nolt: failed to get container path for " + kApp + ": No such process\n", 71, 1, 0},
        {"the path query is refused",
         [](auto& l) { l.pathErrno = EPERM; },
         {"--pid", pid}, head, "nolt: failed to get container path for " + kApp + ": Operation not permitted\n", 71, 1, 0},
        {"the process ended between the two questions",
         [](auto& l) {
             // The path query keeps its ENOTSUP default, so the "running without" line is already
             // printed when the second question fails.
             l.checkResult = -1;
             l.checkErrno = ESRCH;
         },
         {"--pid", pid}, head + "\trunning without Veyla enabled\n",
         "nolt: cannot get sandbox status of " + kApp + ": No such process\n", 71, 1, 1},
        {"a positive answer counts as not running with Veyla",
         [](auto& l) {
             // Neither 0 nor -1: the command must not print a container path, and moves on to the
             // check.
             l.pathResult = 3;
             l.pathErrno = 0;
             l.checkResult = 1;
         },
         {"--pid", pid}, head + "\trunning without Veyla enabled\n\trunning in a sandbox\n", "", std::nullopt, 1, 1},
        {"only 1 means sandboxed", [](auto& l) { l.checkResult = 2; }, {"--pid", pid},
         head + "\trunning without Veyla enabled\n\trunning unsandboxed\n", "", std::nullopt, 1, 1},
    };
    // Declared outside both lambdas so that the second can read the counts of the library the
    // first made for the same case. A new one for each case starts the counts at zero.
    std::shared_ptr<ScriptedSandboxLibrary> library;
    fakehost::runCommandCases<CheckCase>(
        nolt::sandboxCheckCommand, cases,
        [&](FakeWorld& world, const CheckCase& c) {
            world.processes[kPid] = fakehost::addScrivlo(world, {});
            library = std::make_shared<ScriptedSandboxLibrary>();
            c.setUp(*library);
            world.host.sandbox = library;
        },
        [&](FakeWorld&, const CheckCase& c) {
            EXPECT_EQ(library->pathCalls, c.pathCalls);
            EXPECT_EQ(library->checkCalls, c.checkCalls);
            // Without a path query the size was never recorded and is still 0.
            if (c.pathCalls) {
                EXPECT_EQ(library->sizeGiven, 1024u);
            }
        });
}

class ScriptedRedirector : public veyla::VeylaFolderRedirector {
public:
    std::vector<std::string> folders;
    std::map<std::string, std::string> resolutions;
    // Mutable because the counted method is const.
    mutable int resolutionCalls = 0;
    std::vector<std::string> redirectedFolderPaths() const override { return folders; }
    std::map<std::string, std::string> resolvedRedirectedFolders() const override {
        ++resolutionCalls;
        return resolutions;
    }
};

class ScriptedRedirectorService : public veyla::FolderRedirectorService {
public:
    veyla::Result<std::shared_ptr<veyla::VeylaFolderRedirector>> answer;
    // Kept as a list so that one comparison proves both the user asked about and that there was a
    // single request.
    std::vector<uid_t> uidsAsked;
    veyla::Result<std::shared_ptr<veyla::VeylaFolderRedirector>> folderRedirectorForUID(uid_t uid) override {
        uidsAsked.push_back(uid);
        return answer;
    }
};

// Runs the listing in a new world whose service gives this answer, and checks that it was asked
// once, for the current user.
fakehost::Outcome listWith(veyla::Result<std::shared_ptr<veyla::VeylaFolderRedirector>> answer) {
    setenv("HOME", "/home/tester", 1);
    FakeWorld world;
    auto service = std::make_shared<ScriptedRedirectorService>();
    service->answer = std::move(answer);
    world.host.folderRedirector = service;
    world.install();
    nolt::WordList words;
    auto outcome = capture([&] { nolt::symlinkListCommand(words); });
    EXPECT_EQ(service->uidsAsked, std::vector<uid_t>{getuid()});
    return outcome;
}

TEST(SymlinkList, NoRedirectorAnEmptyAnswerAndFoldersShownAlike) {
    auto failed = listWith(std::unexpected(fakehost::posixError(EACCES, "cannot read the folder list")));
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "nolt: failed to get path alias info: cannot read the folder list\n");
    EXPECT_EQ(failed.status, 65);

    // A success that holds a null pointer: there is no error to describe, hence "(null)", but the
    // exit status is the same as for a failure.
    auto none = listWith(std::shared_ptr<veyla::VeylaFolderRedirector>());
    EXPECT_EQ(none.err, "nolt: failed to get path alias info: (null)\n");
    EXPECT_EQ(none.status, 65);

    auto empty = std::make_shared<ScriptedRedirector>();
    auto nothing = listWith(std::shared_ptr<veyla::VeylaFolderRedirector>(empty));
    EXPECT_EQ(nothing.out, "") << "no heading and no closing line";
    EXPECT_EQ(nothing.err, "");
    EXPECT_EQ(nothing.status, std::nullopt);
    // With no folders to show, the resolutions must not even be asked for.
    EXPECT_EQ(empty->resolutionCalls, 0);

    // One folder given twice is one line.
    auto twice = std::make_shared<ScriptedRedirector>();
    twice->folders = {"/home/tester/Desktop", "/srv/shared", "/home/tester/Desktop"};
    twice->resolutions = {{"/home/tester/Desktop", "/home/tester/Elsewhere"}};
    auto listed = listWith(std::shared_ptr<veyla::VeylaFolderRedirector>(twice));
    // /srv/shared comes first although it was given second and its full path sorts after /home;
    // this fits sorting by the shortened text, where "/" comes before "~". The 9 characters of
    // ~/Desktop are padded to the 11 of /srv/shared before the arrow, and a folder without a
    // resolution gets no arrow.
    EXPECT_EQ(listed.out,
              "Symlinks honored in the following paths:\n"
              "\t/srv/shared\n"
              "\t~/Desktop   -> ~/Elsewhere\n"
              "\n");
    EXPECT_EQ(listed.status, std::nullopt);
}

}  // namespace
