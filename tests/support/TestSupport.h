// Helpers shared by the test programs: temporary folders and running real binaries as children.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;      // exit status, or -1 when the child did not exit normally
    int signal = 0;       // the signal that ended it, if any
};

struct ProcessOptions {
    // argv[0] as the child sees it; the program path when empty.
    std::string argv0;
    // Variables to set (or, with a nullopt value, to remove) on top of the parent's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Start from an empty environment instead of the parent's.
    bool clearEnvironment = false;
    std::string stdinText;
    std::string workingDirectory;
    // Seconds before the child is killed; the test then fails with status -1.
    int timeoutSeconds = 120;
};

// Runs program with args, waits for it, and returns what it printed and how it ended. With argv0
// and no slash in program, the program is searched along PATH as execvp does.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
// Rewrites a file in place with other bytes of the same length and sets its times back, as
// `touch -d` would: only the change time, which no one can set, tells it apart. Throws on failure.
void rewriteKeepingTimes(const std::string& path, const std::string& bytes);

// While it lives, this process writes no file past bytes (RLIMIT_FSIZE): a write that would fails
// with EFBIG (SIGXFSZ is ignored meanwhile), so a write can be made to fail halfway.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long savedCurrent_ = 0;
    void (*savedHandler_)(int) = nullptr;
};

// The path of a binary built by the project (NOLT_TEST_<NAME>_PATH), or "" when it is not built.
std::string builtBinary(const std::string& upperName);

}  // namespace testsupport
