/*
 * Builds small application bundles on disk, runs the signing tool on request and carries out work
 * without root's rights. A test makes a bundle first, whose property list goes through writePlist,
 * and then hands its path to the tool. Work that must meet real permission checks goes through a
 * forked child, which sends its text back over a pipe.
 */
#include "support/SigningFixtures.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PropertyList/PropertyList.h"

namespace signingtest {

void writePlist(const std::string& path, const veyla::Value& value) {
    testsupport::writeFile(path, veyla::plist::writeXMLPropertyList(value).value());
}

std::string makeBundle(const std::string& folder, const std::string& name, const std::string& bundleIdentifier) {
    std::string bundle = folder + "/" + name + ".app";
    // The empty entry makes the bundle folder itself, and parents come before children because
    // mkdir creates one level at a time. The enclosing folder must already exist.
    for (const char* sub : {"", "/Contents", "/Contents/Executables", "/Contents/Resources"})
        ::mkdir((bundle + sub).c_str(), 0755);
    writePlist(bundle + "/Contents/Info.plist",
               veyla::Value(veyla::Dictionary{{"BundleIdentifier", veyla::Value(bundleIdentifier)},
                                              {"BundleName", veyla::Value(name)},
                                              {"BundleExecutable", veyla::Value("Tool")},
                                              {"BundleVersion", veyla::Value("1.0")}}));
    testsupport::writeFile(bundle + "/Contents/Executables/Tool", "#!/bin/sh\necho tool\n");
    ::chmod((bundle + "/Contents/Executables/Tool").c_str(), 0755);
    testsupport::writeFile(bundle + "/Contents/Resources/data.txt", "some data\n");
    return bundle;
}

testsupport::ProcessResult vindle(const std::vector<std::string>& args) {
    std::string binary = testsupport::builtBinary("VINDLE");
    // A non-fatal check, since gtest's fatal ones cannot be used in a function that returns a
    // value.
    EXPECT_FALSE(binary.empty()) << "vindle is not built";
    return testsupport::runProcess(binary, args);
}

// Only the returned text crosses the pipe. A gtest expectation that fails inside work in the child
// does not fail the test in the parent, so work has to report problems in its text.
std::string runUnprivileged(const std::function<std::string()>& work) {
    if (::geteuid() != 0) return work();
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return "no account \"nobody\"";
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string result;
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            result = "could not drop privileges";
        else
            result = work();
        ssize_t written = ::write(fds[1], result.data(), result.size());
        ::_exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    // Reads to the end before waiting for the child. A text larger than the pipe holds would
    // otherwise block the child in write while the parent waits for it to exit.
    std::string result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

}  // namespace signingtest
