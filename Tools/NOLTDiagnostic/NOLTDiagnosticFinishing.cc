// Finishing: children ended, late steps stopped, the bundle packed into its archive and removed, the
// result given to the administrator who ran sudo, and revealed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "DiagnosticHarvest/HarvestCopy.h"
#include "Foundation/AccountDatabase.h"
#include "Foundation/Log.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Interfaces/Host.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"

namespace nolt {

namespace {

// Removes the bundle folder by descriptor, following no link.
veyla::Status removeBundleFolder(const std::string& path) {
    const std::string standard = veyla::standardizePath(path);
    auto parent = veyla::OpenFolder::open(veyla::deletingLastPathComponent(standard));
    if (!parent) return std::unexpected(parent.error());
    return harvest::removeItem(*parent, veyla::lastPathComponent(standard));
}

// Waits until the task has exited or the deadline has passed; true when it exited.
bool exitedBy(Task& task, std::chrono::steady_clock::time_point deadline) {
    while (task.isRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

std::optional<veyla::FileOwner> NOLTDiagnostic::bundleOwner() {
    auto account = veyla::sudoAccountUnlessRoot();
    if (!account) return std::nullopt;
    return veyla::FileOwner{account->uid, account->gid};
}

void NOLTDiagnostic::finish() {
    _terminateAllChildTasks();
    // A harvest still copying stops at its next chunk; the steps that overran get a moment to see
    // their children's end and record it. Then the bundle is closed to every writer: nothing a late
    // step does reaches the bundle while it is archived, handed over or removed.
    harvestCancelled_ = true;
    if (!waitForSteps(collectionSettings_.lateStepWait))
        veyla::log("A collection step is still running; its further output is not kept");

    if (auto account = veyla::sudoAccountUnlessRoot())
        _recordEvent("Giving %@ to %@ (uid %@, gid %@)", _diagnosticPath, account->name,
                     static_cast<std::int64_t>(account->uid), static_cast<std::int64_t>(account->gid));
    else
        _recordEvent("Keeping %@ for root alone: SUDO_USER names no account other than root", _diagnosticPath);
    bundleGate_.close();

    if (shouldCompressDiagnostic() && _compressDiagnostic()) {
        if (auto removed = removeBundleFolder(_diagnosticPath); !removed)
            veyla::log("Error cleaning up diagnostic bundle after compressing: %@", removed.error());
    } else {
        _fixPermissions();
    }
    _isFinished = true;
}

// The folder is given by descriptor rather than with "chown -R": that walk changes what a name leads
// to when it gets there. It is root's and 0700 until its own owner changes last, so the new owner
// cannot write in it while the walk is inside.
void NOLTDiagnostic::_fixPermissions() {
    const std::string standard = veyla::standardizePath(_diagnosticPath);
    auto parent = veyla::OpenFolder::open(veyla::deletingLastPathComponent(standard));
    const std::string name = veyla::lastPathComponent(standard);
    veyla::Status given = parent ? veyla::Status() : veyla::Status(std::unexpected(parent.error()));
    if (given) {
        auto folder = parent->openFolder(name);
        if (!folder) given = std::unexpected(folder.error());
        else if (::fchmod(folder->fd(), S_IRWXU) != 0) given = std::unexpected(veyla::Error::posix(errno, {}, _diagnosticPath));
    }
    if (given) {
        if (auto owner = bundleOwner()) given = harvest::giveToOwner(*parent, name, *owner);
    }
    if (!given) veyla::log("Error handing over diagnostic bundle: %@", given.error());
}

bool NOLTDiagnostic::_compressDiagnostic() {
    if (shouldShowVerboseOutput()) veyla::log("Compressing diagnostic...");
    if (_diagnosticPath.empty()) return false;

    auto archiver = ToolsAdditions::taskWithLaunchPath(
        collectionSettings_.crandlePath, Arguments{{"-c", "-k", "-X", _diagnosticPath, _compressedDiagnosticPath}});
    if (TaskResult launched = archiver->launch(); !launched) {
        veyla::log("Error '%@' while attempting to compress diagnostic: %@'", launched.error().name, launched.error().reason);
        return false;
    }
    // The archive step is bounded too: at its limit the tool is asked to stop (it removes its
    // temporary archive), then killed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(collectionSettings_.archiveLimit));
    bool overran = !exitedBy(*archiver, deadline);
    if (overran) {
        archiver->terminate();
        if (!exitedBy(*archiver, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
            archiver->signalProcessGroup(SIGKILL);
    }
    if (TaskResult waited = archiver->waitUntilExit(); !waited) {
        veyla::log("Error '%@' while attempting to compress diagnostic: %@'", waited.error().name, waited.error().reason);
        return false;
    }
    if (overran) {
        veyla::log("Error compressing diagnostic: crandle did not finish within %@ seconds", collectionSettings_.archiveLimit);
        return false;
    }
    if (int status = archiver->terminationStatus(); status != 0) {
        veyla::log("Error compressing diagnostic: crandle returned %i", status);
        return false;
    }
    _isCompressed = true;

    // The archive is opened without following a link and given to the owner, readable by it alone.
    auto archive = veyla::openRegularFile(_compressedDiagnosticPath);
    veyla::Status given = archive ? veyla::Status() : veyla::Status(std::unexpected(archive.error()));
    if (given && ::fchmod(archive->get(), S_IRUSR | S_IWUSR) != 0)
        given = std::unexpected(veyla::Error::posix(errno, {}, _compressedDiagnosticPath));
    if (auto owner = bundleOwner(); given && owner && ::fchown(archive->get(), owner->uid, owner->gid) != 0)
        given = std::unexpected(veyla::Error::posix(errno, {}, _compressedDiagnosticPath));
    if (!given) veyla::log("Error handing over diagnostic archive: %@", given.error());
    // Once the archive tool has succeeded the archive counts as written.
    return true;
}

void NOLTDiagnostic::reveal() {
    if (!isFinished()) {
        veyla::log("*** Attempting to reveal a diagnostic that isn't finished yet");
        return;
    }
    const std::string& path = _isCompressed ? _compressedDiagnosticPath : _diagnosticPath;
    // The host's reveal never starts a file browser as root: it acts as the account SUDO_USER names,
    // the one the result was given to.
    if (auto& workspace = veyla::currentHost().workspace) workspace->selectFile(path);
}

}  // namespace nolt
