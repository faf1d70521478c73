// Finishing: children ended, the bundle opened to everyone, packed into its archive and removed, and
// the result revealed.
#include "DiagnosticHarvest/HarvestCopy.h"
#include "Foundation/Log.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Interfaces/Host.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"

namespace nolt {

namespace {

// Starts the task and waits for it; the failure of either is returned.
TaskResult runAndWait(Task& task) {
    TaskResult launched = task.launch();
    if (!launched) return launched;
    return task.waitUntilExit();
}

// Removes the bundle folder by descriptor, following no link: it has been open to everyone since the
// permission change, so anything may have been planted in it.
veyla::Status removeBundleFolder(const std::string& path) {
    const std::string standard = veyla::standardizePath(path);
    auto parent = veyla::OpenFolder::open(veyla::deletingLastPathComponent(standard));
    if (!parent) return std::unexpected(parent.error());
    return harvest::removeItem(*parent, veyla::lastPathComponent(standard));
}

}  // namespace

void NOLTDiagnostic::finish() {
    _terminateAllChildTasks();
    _fixPermissions();
    if (shouldCompressDiagnostic() && _compressDiagnostic()) {
        if (auto removed = removeBundleFolder(_diagnosticPath); !removed)
            veyla::log("Error cleaning up diagnostic bundle after compressing: %@", removed.error());
    }
    _isFinished = true;
}

// Opens the bundle to everyone by descriptor rather than with "chmod -R a=rwx": that walk changes
// what a name leads to when it gets there, and each folder it has already opened lets anyone swap a
// file beneath it for a link to, say, a system file, which root would then open to everyone.
void NOLTDiagnostic::_fixPermissions() {
    _recordEvent("Opening %@ to everyone", _diagnosticPath);
    const std::string standard = veyla::standardizePath(_diagnosticPath);
    auto parent = veyla::OpenFolder::open(veyla::deletingLastPathComponent(standard));
    veyla::Status opened = parent ? harvest::openToEveryone(*parent, veyla::lastPathComponent(standard))
                                  : veyla::Status(std::unexpected(parent.error()));
    if (!opened)
        _recordEvent("Could not open %@ to everyone -- (error: %d -- %@)", _diagnosticPath, opened.error().code,
                     opened.error().description());
}

bool NOLTDiagnostic::_compressDiagnostic() {
    if (shouldShowVerboseOutput()) veyla::log("Compressing diagnostic...");
    if (_diagnosticPath.empty()) return false;

    auto archiver = ToolsAdditions::taskWithLaunchPath(
        collectionSettings_.crandlePath, Arguments{{"-c", "-k", "-X", _diagnosticPath, _compressedDiagnosticPath}});
    if (TaskResult ran = runAndWait(*archiver); !ran) {
        veyla::log("Error '%@' while attempting to compress diagnostic: %@'", ran.error().name, ran.error().reason);
        return false;
    }
    if (int status = archiver->terminationStatus(); status != 0) {
        veyla::log("Error compressing diagnostic: crandle returned %i", status);
        return false;
    }
    _isCompressed = true;

    auto opener = ToolsAdditions::taskWithLaunchPath(collectionSettings_.chmodPath,
                                                     Arguments{{"a+r", _compressedDiagnosticPath}});
    if (shouldShowVerboseOutput()) veyla::log("Executing '/bin/chmod a+r %@'...", _compressedDiagnosticPath);
    if (TaskResult ran = runAndWait(*opener); !ran)
        veyla::log("Error '%@' while attempting to change permissions on diagnostic archive: %@'", ran.error().name,
                   ran.error().reason);
    else if (int status = opener->terminationStatus(); status != 0)
        veyla::log("Error changing permissions on diagnostic archive: chmod returned %i", status);
    // Once the archive tool has succeeded the archive counts as written.
    return true;
}

void NOLTDiagnostic::reveal() {
    if (!isFinished()) {
        veyla::log("*** Attempting to reveal a diagnostic that isn't finished yet");
        return;
    }
    const std::string& path = _isCompressed ? _compressedDiagnosticPath : _diagnosticPath;
    // The host's reveal never starts a file browser as root: it acts as the user who ran sudo.
    if (auto& workspace = veyla::currentHost().workspace) workspace->selectFile(path);
}

}  // namespace nolt
