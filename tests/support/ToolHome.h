// End-to-end fixture: a temporary home folder with Applications/ and Library/Containers, bundles
// signed there by the real signing tool, and the real nolt run with that home.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace toolhome {

struct BundleOptions {
    // Signing identifier; the bundle identifier when empty.
    std::optional<std::string> identifier;
    // Team; an ad-hoc signature without one.
    std::optional<std::string> team = "ZARVOTEAM1";
    // Designated requirement text; the signing tool's default when empty.
    std::optional<std::string> requirement;
    // Entitlements property list text; none when empty.
    std::optional<std::string> entitlements;
    bool sign = true;
    // The program to install as the main executable; the example application (or, when that is
    // not built, a script that exits with 0) when empty.
    std::optional<std::string> executable;
    // The main executable's own text (a script), in place of a program to copy.
    std::optional<std::string> script;
    // Marked for the launcher ("VeylaLauncher" = true in its Info.plist).
    bool launcher = false;
    // More files of the bundle, by path inside it, made before it is signed.
    std::map<std::string, std::string> files;
};

class ToolHome {
public:
    ToolHome();

    const std::string& home() const { return home_; }
    std::string path(const std::string& relative) const { return home_ + "/" + relative; }
    std::string applications() const { return path("Applications"); }
    std::string containers() const { return path("Library/Containers"); }

    // Makes NAME.app in the home's Applications folder (or in folder) and signs it; returns its path.
    std::string makeBundle(const std::string& name, const std::string& bundleIdentifier, const BundleOptions& options = {},
                           const std::string& folder = "");

    // Signs the bundle (again) with the real signing tool; throws when it fails.
    void sign(const std::string& bundle, const std::string& identifier, const std::optional<std::string>& entitlements,
              const std::optional<std::string>& team = "ZARVOTEAM1", const std::optional<std::string>& requirement = std::nullopt) const;

    // Runs nolt with this home.
    testsupport::ProcessResult nolt(const std::vector<std::string>& args, const std::string& workingDirectory = "") const;
    // Starts the bundle's executable once in this home so that it takes on its sandbox (which records
    // it as its container's owner) and exits right after; returns the exit status.
    int takeOnSandbox(const std::string& bundle) const;

    // Gives the home, and everything in it, to the unprivileged account "nobody" (run as root only),
    // so that permission checks apply to the runs of asNobody. False when nobody cannot reach it (the
    // temporary folder lies below a folder closed to others).
    bool handToNobody();
    // Runs program with args as "nobody", with this home; the program's arguments follow it.
    testsupport::ProcessResult asNobody(const std::string& program, const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {}) const;

private:
    testsupport::TempDir dir_;
    std::string home_;
};

// True when the tests may switch to the account "nobody": they run as root and setpriv is there.
bool canRunAsNobody();

// A child process that runs while the object lives: killed and reaped when it goes.
class RunningProcess {
public:
    RunningProcess(const std::string& program, const std::vector<std::string>& args);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// The usage text that follows a usage error's message.
std::string usageText();

// The error stream of a usage error with that message.
std::string usageErrorText(const std::string& message);

// Makes parent folders as needed, then writes the file.
void writeFileMakingFolders(const std::string& path, const std::string& contents);

// One run of nolt in a case table: its words, and the exact output, error text and status.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Runs every case in the home and checks all three results of each.
void expectCases(const ToolHome& home, const std::vector<Case>& cases);

}  // namespace toolhome
