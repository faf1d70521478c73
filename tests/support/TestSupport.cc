/*
 * Gives tests scratch folders, child processes with captured output, plain file access and a
 * lowered file size limit. The core is runProcess, which prepares arguments and environment,
 * forks, then feeds input and collects both output streams in a single poll loop under a deadline
 * before it reaps the child. TempDir and FileSizeLimit undo their work in their destructors, while
 * the file helpers report failed writes by throwing. The size limit, the ignored signals and the
 * environment belong to the whole process, so they also reach children started meanwhile.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

// An empty TMPDIR counts as unset. mkdtemp replaces the six X in the string itself, so templ holds
// the real name afterwards, and the folder is open to its owner only.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/nolt-test-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

// Every call takes an error code, because a destructor must not throw; what cannot be removed is
// left behind.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave folders without search permission behind; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator steps on, which is when it opens this folder, so a closed
        // folder can be entered after all. Links are passed over because permissions would change
        // their target, perhaps outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2];
    // Close-on-exec keeps the spare pipe ends out of the new program; the copies dup2 makes on 0,
    // 1 and 2 do not carry the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");

    std::vector<std::string> envStrings;
    if (!options.clearEnvironment) {
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            // Named variables are dropped here and added back below only if they have a value.
            // With HOME="/x" and LANG=nullopt the child gets one HOME, "/x", and no LANG.
            if (!options.env.contains(name)) envStrings.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.env)
        if (value) envStrings.push_back(name + "=" + *value);

    std::vector<char*> argv;
    std::string argv0 = options.argv0.empty() ? program : options.argv0;
    argv.push_back(argv0.data());
    // exec wants writable char pointers, so the arguments are copied. The pointers lead into these
    // strings, which must not change or move until the fork.
    std::vector<std::string> argsCopy = args;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Makes the child leader of its own process group, so that a timeout can also kill the
        // processes it started.
        setpgid(0, 0);
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        if (program.find('/') == std::string::npos) {
            // execvp looks up PATH in environ, so the search follows the environment meant for the
            // child, not the parent's.
            environ = envp.data();
            execvp(program.c_str(), argv.data());
        } else {
            execve(program.c_str(), argv.data(), envp.data());
        }
        std::fprintf(stderr, "exec %s: %s\n", program.c_str(), std::strerror(errno));
        // Like a shell, 127 says the program could not be run and 126 above that its working
        // directory could not be entered. _exit skips the exit handlers and buffers copied from
        // the parent.
        _exit(127);
    }
    close(inPipe[0]);
    // Were the parent to keep the write ends, the reads below would never see the end of the
    // output and the loop would run until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);

    ProcessResult result;
    std::size_t written = 0;
    int inFd = inPipe[1];
    if (options.stdinText.empty()) {
        // With no input the child sees end of file at once instead of waiting for some.
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of a large text could stall while the child itself waits for its output
        // to be read.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    // A child may exit without reading its input; the write then fails with EPIPE instead of
    // killing the test program.
    signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int outFd = outPipe[0], errFd = errPipe[0];
    bool timedOut = false;
    // Ends when both streams reach end of file, which needs every holder of the write ends to
    // close them, including processes the child left behind.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, options.stdinText.data() + written, options.stdinText.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == options.stdinText.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& into = fds[i].fd == outFd ? result.out : result.err;
            if (got > 0) {
                into.append(buf, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    if (timedOut) {
        // The negative pid reaches the whole group; the second call covers a child that has not
        // yet made its group.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        if (outFd >= 0) close(outFd);
        if (errFd >= 0) close(errFd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        result.status = -1;
        result.signal = SIGKILL;
        result.err += "\n[test support: child killed after timeout]\n";
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// A missing file gives "", the same as an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path);
}

void rewriteKeepingTimes(const std::string& path, const std::string& bytes) {
    // The times must be read before the write, which changes them. writeFile truncates the
    // existing file, so its inode stays the same as well.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("cannot stat " + path);
    if (static_cast<off_t>(bytes.size()) != before.st_size) throw std::runtime_error("not the length of " + path);
    writeFile(path, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the times of " + path);
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot read the file size limit");
    savedCurrent_ = limit.rlim_cur;
    // Ignored before the limit drops, since the signal's default action ends the process. Only the
    // soft limit is lowered, because raising a hard limit again takes privilege.
    savedHandler_ = signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("cannot set the file size limit");
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = savedCurrent_;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    signal(SIGXFSZ, savedHandler_);
}

// A name that is unknown or has no path compiled in gives "", which makeBundle takes as a sign to
// install a stub script.
std::string builtBinary(const std::string& upperName) {
#ifdef NOLT_TEST_NOLT_PATH
    if (upperName == "NOLT") return NOLT_TEST_NOLT_PATH;
#endif
#ifdef NOLT_TEST_VINDLE_PATH
    if (upperName == "VINDLE") return NOLT_TEST_VINDLE_PATH;
#endif
#ifdef NOLT_TEST_CRANDLE_PATH
    if (upperName == "CRANDLE") return NOLT_TEST_CRANDLE_PATH;
#endif
#ifdef NOLT_TEST_SCRIVLO_PATH
    if (upperName == "SCRIVLO") return NOLT_TEST_SCRIVLO_PATH;
#endif
    return {};
}

}  // namespace testsupport
