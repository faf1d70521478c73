/*
 * Builds a throwaway home folder with application bundles in it and runs the built tools against
 * it. makeBundle lays out a bundle and hands it to sign, which runs the signing tool; nolt,
 * takeOnSandbox and asNobody then start programs with HOME set to that folder through
 * testsupport::runProcess. For permission tests, canRunAsNobody is asked first, handToNobody then
 * gives the finished home away, and asNobody runs programs in it. RunningProcess stands apart and
 * keeps one child alive beside the test.
 */
#include "support/ToolHome.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace toolhome {

namespace fs = std::filesystem;

// home_ is built from dir_, so dir_ has to stay declared before it in the class.
ToolHome::ToolHome() : home_(dir_ / "home") {
    fs::create_directories(applications());
    fs::create_directories(containers());
}

void writeFileMakingFolders(const std::string& path, const std::string& contents) {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::writeFile(path, contents);
}

std::string ToolHome::makeBundle(const std::string& name, const std::string& bundleIdentifier,
                                 const BundleOptions& options, const std::string& folder) {
    const std::string bundle = (folder.empty() ? applications() : folder) + "/" + name + ".app";
    writeFileMakingFolders(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "\t<key>BundleExecutable</key>\n\t<string>" + name + "</string>\n"
                           "\t<key>BundleIdentifier</key>\n\t<string>" + bundleIdentifier + "</string>\n"
                           "\t<key>BundleName</key>\n\t<string>" + name + "</string>\n"
                           "\t<key>BundleVersion</key>\n\t<string>1.0</string>\n" +
                               (options.launcher ? "\t<key>VeylaLauncher</key>\n\t<true/>\n" : "") + "</dict>\n</plist>\n");
    const std::string executable = bundle + "/Contents/Executables/" + name;
    // The example application when it is built: it takes on the sandbox like a real one.
    const std::string example = options.executable.value_or(testsupport::builtBinary("SCRIVLO"));
    // The script wins over a program to copy. Next comes options.executable, then the built
    // example, and with neither a stub that exits with 0.
    if (options.script) {
        writeFileMakingFolders(executable, *options.script);
    } else if (!example.empty()) {
        fs::create_directories(fs::path(executable).parent_path());
        fs::copy_file(example, executable, fs::copy_options::overwrite_existing);
    } else {
        writeFileMakingFolders(executable, "#!/bin/sh\nexit 0\n");
    }
    // Adds up to 0755. A script written as a plain file has no execute bits, and the bits for
    // others let the account nobody run it.
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    writeFileMakingFolders(bundle + "/Contents/Resources/README.txt", name + "\n");
    // Written after the standard files, so an entry such as "Contents/Info.plist" replaces the one
    // made above.
    for (const auto& [relative, text] : options.files) writeFileMakingFolders(bundle + "/" + relative, text);
    // Comes last, so that the signing tool sees the finished bundle.
    if (options.sign) sign(bundle, options.identifier.value_or(bundleIdentifier), options.entitlements, options.team, options.requirement);
    return bundle;
}

// Options without a value are left off the command line, leaving the choice to the tool. If the
// tool is not built its path is "", the exec fails with status 127, and this throws.
void ToolHome::sign(const std::string& bundle, const std::string& identifier, const std::optional<std::string>& entitlements,
                    const std::optional<std::string>& team, const std::optional<std::string>& requirement) const {
    std::vector<std::string> args{"--sign", bundle, "--identifier", identifier};
    if (team) args.insert(args.end(), {"--team", *team});
    if (requirement) args.insert(args.end(), {"--requirement", *requirement});
    if (entitlements) {
        // Kept beside the home, not in it, so neither the bundle nor the home gains a file.
        // Scrivlo.app gets Scrivlo.app.entitlements, overwritten when it is signed again.
        const std::string file = dir_ / (fs::path(bundle).filename().string() + ".entitlements");
        testsupport::writeFile(file, *entitlements);
        args.insert(args.end(), {"--entitlements", file});
    }
    auto signing = testsupport::runProcess(testsupport::builtBinary("VINDLE"), args);
    if (signing.status != 0) throw std::runtime_error("signing " + bundle + " failed: " + signing.err);
}

// Only HOME is replaced; all other variables come from the test program. An empty workingDirectory
// keeps the current one.
testsupport::ProcessResult ToolHome::nolt(const std::vector<std::string>& args, const std::string& workingDirectory) const {
    testsupport::ProcessOptions options;
    options.env["HOME"] = home_;
    options.workingDirectory = workingDirectory;
    return testsupport::runProcess(testsupport::builtBinary("NOLT"), args, options);
}

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// Points into storage that the next account lookup may overwrite, so use it at once. Null when
// there is no such account.
const passwd* nobody() { return getpwnam("nobody"); }
}  // namespace

bool canRunAsNobody() { return geteuid() == 0 && nobody() && access(kSetpriv, X_OK) == 0; }

// Call it once the home is filled: what root creates there afterwards belongs to root again.
bool ToolHome::handToNobody() {
    const passwd* account = nobody();
    if (!account) throw std::runtime_error("no account nobody");
    // The temporary folder is private to its maker; others may pass through it to the home.
    fs::permissions(fs::path(home_).parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto give = [account](const fs::path& path) {
        // lchown changes a symbolic link itself, where chown would give away its target, perhaps a
        // file outside the home.
        if (lchown(path.c_str(), account->pw_uid, account->pw_gid) != 0) throw std::runtime_error("cannot chown " + path.string());
    };
    // The iteration below yields only what lies inside the home, so the home itself is given
    // first.
    give(home_);
    for (const auto& entry : fs::recursive_directory_iterator(home_)) give(entry.path());
    // Tried as nobody, because root would pass the check anyway. It fails when a folder above the
    // temporary one is closed to others.
    return asNobody("/usr/bin/test", {"-w", home_}).status == 0;
}

// Needs the account to exist, which canRunAsNobody checks. The command reads setpriv, ids, "--",
// env, HOME and further variables, then the program: setpriv drops root and its extra groups
// before env sets the variables. A HOME in env comes later and so wins.
testsupport::ProcessResult ToolHome::asNobody(const std::string& program, const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env) const {
    const passwd* account = nobody();
    std::vector<std::string> all{"--reuid=" + std::to_string(account->pw_uid), "--regid=" + std::to_string(account->pw_gid),
                                 "--clear-groups", "--", "/usr/bin/env", "HOME=" + home_};
    for (const auto& [name, value] : env) all.push_back(name + "=" + value);
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::runProcess(kSetpriv, all);
}

RunningProcess::RunningProcess(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    // The child shares the test's environment, standard streams and process group, and the program
    // is not searched along PATH. On failure the constructor throws, so no destructor runs.
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + program);
    pid_ = child;
}

RunningProcess::~RunningProcess() {
    if (pid_ <= 0) return;
    // SIGKILL cannot be caught, so the wait ends. A test must not reap the child itself, or the
    // number could by then belong to another process.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

// The expected text is read from the source tree on each call, so a change to nolt's usage has to
// be made there too.
std::string usageText() {
    return "usage: nolt [-p] [-l] <command> [args]\n\n" +
           testsupport::readFile(std::string(NOLT_SOURCE_DIR) + "/tests/Tools/nolt/usage_text.txt");
}

std::string usageErrorText(const std::string& message) { return "nolt: " + message + "\n" + usageText(); }

int ToolHome::takeOnSandbox(const std::string& bundle) const {
    testsupport::ProcessOptions launch;
    launch.env["HOME"] = home();
    launch.env["VEYLA_EXIT_AFTER_INIT"] = "";
    // makeBundle names the executable after the bundle.
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    // The path must end in ".app" without a slash after it: "/h/Applications/Scrivlo.app" gives
    // "Scrivlo.app", then "Scrivlo".
    name.resize(name.size() - 4);  // ".app"
    return testsupport::runProcess(bundle + "/Contents/Executables/" + name, {}, launch).status;
}

// Cases run in order in one home, so a later one sees what earlier ones changed. A mismatch does
// not stop the rest, and the trace names the case it came from.
void expectCases(const ToolHome& home, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = home.nolt(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace toolhome
