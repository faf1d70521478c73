// The task facility: a child process described by its launch path, arguments and output handles,
// then launched, waited for, asked about and signalled.
//
// A child is started without a shell (posix_spawn of the launch path itself, no search along PATH),
// so each argument reaches it as one word whatever it holds. Each child is the leader of a process
// group of its own, whose id is the child's process id: the whole group can be signalled at once.
// Standard input is inherited; standard output and standard error go to the handles given, or are
// inherited when none is given; no other descriptor reaches the child.
//
// A task may be used from several threads: one waits for it while another asks whether it is
// running or signals it. The child is reaped only under the task's lock, so a signal sent through
// the task never reaches a process that has reused the child's id.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileHandle.h"

namespace nolt {

// A failure the task facility reports: a name (what kind of failure) and a reason.
struct TaskFailure {
    std::string name;
    std::string reason;
};
using TaskResult = std::expected<void, TaskFailure>;

// Failure names of the task facility.
inline constexpr const char* QuInvalidArgumentException = "QuInvalidArgumentException";
inline constexpr const char* QuInternalInconsistencyException = "QuInternalInconsistencyException";

class Task {
public:
    enum class TerminationReason { exit, uncaughtSignal };

    Task() = default;
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const std::string& launchPath() const { return launchPath_; }
    void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
    // None means no arguments list (the child gets no arguments); set before launch.
    const std::optional<std::vector<std::string>>& arguments() const { return arguments_; }
    void setArguments(std::optional<std::vector<std::string>> arguments) { arguments_ = std::move(arguments); }
    const std::shared_ptr<FileHandle>& standardOutput() const { return standardOutput_; }
    void setStandardOutput(std::shared_ptr<FileHandle> handle) { standardOutput_ = std::move(handle); }
    const std::shared_ptr<FileHandle>& standardError() const { return standardError_; }
    void setStandardError(std::shared_ptr<FileHandle> handle) { standardError_ = std::move(handle); }

    // Starts the child. Fails with QuInvalidArgumentException when the launch path cannot be run
    // (missing, not executable: the reason says which) or the task was launched before.
    TaskResult launch();
    // Blocks until the child has exited. Fails when the task was never launched.
    TaskResult waitUntilExit();
    // True from launch until the child is seen to have exited. Does not block.
    bool isRunning() const;
    // Sends SIGTERM to the child, if it has been launched and not yet reaped.
    void terminate();
    // Sends sig to the child's process group if it may still have members: the child not yet
    // reaped, or, after that, any process left in the group. True when the signal was sent.
    bool signalProcessGroup(int sig);
    // The child's process id; 0 before launch.
    pid_t processIdentifier() const;
    // The exit code, or the number of the signal that ended the child; 0 until it has exited.
    int terminationStatus() const;
    TerminationReason terminationReason() const;

private:
    void recordWaitStatus(int status);

    std::string launchPath_;
    std::optional<std::vector<std::string>> arguments_;
    std::shared_ptr<FileHandle> standardOutput_;
    std::shared_ptr<FileHandle> standardError_;

    mutable std::mutex mutex_;
    pid_t pid_ = 0;
    bool launched_ = false;
    bool reaped_ = false;
    int terminationStatus_ = 0;
    TerminationReason terminationReason_ = TerminationReason::exit;
};

}  // namespace nolt
