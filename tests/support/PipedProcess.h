// A child process of the end-to-end tests with pipes on its standard input and output, so a test can
// look at it while it runs and end it by closing its input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// A child process with a pipe on its standard input and output.
class PipedProcess {
public:
    PipedProcess(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argStrings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStrings = environment;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~PipedProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) close(input_);
        if (output_ >= 0) close(output_);
    }
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;
    pid_t pid() const { return pid_; }
    std::string pidText() const { return std::to_string(pid_); }

    // The first line the process writes, waiting at most timeoutMs.
    std::string firstLine(int timeoutMs = 20000) {
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1 || read(output_, &c, 1) != 1) break;
            line += c;
        }
        return line;
    }
    // What the process writes until needle has appeared (or timeoutMs passed without more output).
    std::string readUntil(const std::string& needle, int timeoutMs = 20000) {
        char buffer[4096];
        while (seen_.find(needle) == std::string::npos) {
            pollfd p{output_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) break;
            ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0) break;
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        return seen_;
    }
    // Sends it signal and waits for it: its exit status, or -1.
    int endWith(int signal) {
        kill(pid_, signal);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Ends its input and waits for it: its exit status, or -1.
    int finish() {
        close(input_);
        input_ = -1;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    std::string seen_;
};

}  // namespace testsupport
