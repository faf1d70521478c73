// The child-task runner: platform tools run as children with their output kept, each run recorded,
// and the registry of running children with which finishing ends whatever is left.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "NOLTDiagnostic.h"

namespace nolt {

std::string NOLTDiagnostic::commandText(const std::string& launchPath, const Arguments& arguments) const {
    if (!arguments) return launchPath;
    std::string text = launchPath + " ";
    for (std::size_t i = 0; i < arguments->size(); ++i) {
        if (i) text += ' ';
        text += (*arguments)[i];
    }
    return text;
}

void NOLTDiagnostic::reportTaskFailure(const TaskFailure& failure, const std::string& launchPath) {
    veyla::log("Error '%@' while attempting to run '%@': %@'", failure.name, launchPath, failure.reason);
    _recordEvent("Error '%@' while attempting to run '%@': %@'", failure.name, launchPath, failure.reason);
}

void NOLTDiagnostic::addOutputOfTask(const std::string& launchPath, Arguments arguments) {
    addOutputOfTask(launchPath, std::move(arguments), diagnosticLogHandle());
}

void NOLTDiagnostic::addOutputOfTask(const std::string& launchPath, Arguments arguments,
                                     const std::shared_ptr<FileHandle>& handle) {
    _runTask(ToolsAdditions::taskWithLaunchPath(launchPath, std::move(arguments), handle, handle));
}

void NOLTDiagnostic::addOutputOfTask(const std::string& launchPath, Arguments arguments, const std::string& toFile,
                                     double taskDuration) {
    std::string command = commandText(launchPath, arguments);
    if (shouldShowVerboseOutput()) veyla::log("Executing '%@'...", command);
    _recordEvent("Executing '%@'", command);

    std::string outputPath = veyla::appendingPathComponent(_diagnosticPath, toFile);
    std::shared_ptr<FileHandle> output;
    bundleGate_.whileOpen([&] { output = ToolsAdditions::fileHandleForUpdatingCreatingNecessaryItems(outputPath); });
    if (!output) {
        _recordEvent("Can't create '%@' to store output", outputPath);
        return;
    }
    std::shared_ptr<Task> task = ToolsAdditions::taskWithLaunchPath(launchPath, std::move(arguments), output, output);

    TaskResult run = [&]() -> TaskResult {
        if (TaskResult launched = task->launch(); !launched) return launched;
        _registerChildTask(task);
        if (taskDuration != kNOLTDiagnosticNoTaskTimeLimit) {
            // The run lasts the whole duration, even when the child ends sooner.
            if (taskDuration > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::fmin(taskDuration, 1e9)));
            if (task->isRunning()) task->terminate();
        }
        TaskResult waited = task->waitUntilExit();
        _unregisterChildTask(task);
        if (!waited) return waited;
        if (int status = task->terminationStatus(); status != 0)
            _recordEvent("'%@' exited with status '%i'", command, status);
        return {};
    }();
    if (!run) reportTaskFailure(run.error(), launchPath);

    output->closeFile();
    _recordEvent("End of '%@'", command);
}

std::int32_t NOLTDiagnostic::_runTask(const std::shared_ptr<Task>& task) {
    std::string command = commandText(task->launchPath(), task->arguments());
    std::int32_t status = 0;
    // The end is recorded whatever happens, also when a failure of another kind passes on.
    struct EndRecord {
        NOLTDiagnostic& diagnostic;
        const std::string& command;
        ~EndRecord() { diagnostic._recordEvent("End of '%@'", command); }
    } end{*this, command};

    if (shouldShowVerboseOutput()) veyla::log("Executing '%@'...", command);
    _recordEvent("Executing '%@'", command);
    TaskResult run = [&]() -> TaskResult {
        if (TaskResult launched = task->launch(); !launched) return launched;
        _registerChildTask(task);
        TaskResult waited = task->waitUntilExit();
        _unregisterChildTask(task);
        if (!waited) return waited;
        status = task->terminationStatus();
        if (status != 0) _recordEvent("'%@' exited with status '%i'", task->launchPath(), status);
        return {};
    }();
    if (!run) reportTaskFailure(run.error(), task->launchPath());
    return status;
}

void NOLTDiagnostic::_registerChildTask(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(childTaskRegistryLock_);
    _childTaskRegistry.insert(task);
}

void NOLTDiagnostic::_unregisterChildTask(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(childTaskRegistryLock_);
    _childTaskRegistry.erase(task);
}

void NOLTDiagnostic::_terminateAllChildTasks() {
    std::lock_guard lock(childTaskRegistryLock_);
    for (const std::shared_ptr<Task>& task : _childTaskRegistry) {
        task->terminate();
        // The group is killed whether or not the child is still seen running: a child that ended at
        // once on SIGTERM may have left children of its own in the group. A group with no process
        // left is not signalled.
        task->signalProcessGroup(SIGKILL);
    }
}

std::size_t NOLTDiagnostic::registeredChildTaskCount() const {
    std::lock_guard lock(childTaskRegistryLock_);
    return _childTaskRegistry.size();
}

}  // namespace nolt
