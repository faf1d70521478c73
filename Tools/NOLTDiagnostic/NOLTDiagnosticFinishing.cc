// Finishing: children ended, late steps stopped, the bundle packed into its archive and removed, the
// result given to the administrator who ran sudo, and revealed.
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

#include "DiagnosticHarvest/HarvestCopy.h"
#include "Foundation/AccountDatabase.h"
#include "Foundation/FileTree.h"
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
        releaseArchiveName();
        _fixPermissions();
    }
    _isFinished = true;
}

std::optional<std::int64_t> NOLTDiagnostic::archiveUpperBound() const {
    // Per entry: its local header (30 bytes), data descriptor (24), central header (46), their
    // extra fields (at most 64 together) and the name in both headers; the end records: 98 bytes.
    constexpr std::int64_t kEntryBytes = 30 + 24 + 46 + 64;
    constexpr std::int64_t kEndBytes = 98;
    const std::string standard = veyla::standardizePath(_diagnosticPath);
    auto folder = veyla::OpenFolder::open(standard);
    if (!folder) return std::nullopt;
    const auto top = static_cast<std::int64_t>(veyla::lastPathComponent(standard).size()) + 1;
    std::int64_t bound = kEndBytes + kEntryBytes + 2 * top;
    veyla::WalkHooks hooks;
    hooks.visit = [&](const veyla::TreeEntry& entry) -> veyla::Result<veyla::WalkStep> {
        const struct stat& st = entry.status;
        bound += kEntryBytes + 2 * (top + static_cast<std::int64_t>(entry.relative.size()) + 1);
        // Deflate's worst case is the bytes stored as they are, with five bytes per block of 16 KiB.
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) bound += st.st_size + 5 * (st.st_size / 16384 + 1);
        return veyla::WalkStep::proceed;
    };
    if (!veyla::walkTree(*folder, {}, hooks)) return std::nullopt;
    return bound;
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

    // The archive is written only when the disk holds the most it can take and the margin beside:
    // otherwise the folder stays, and both the log and its event log say why.
    const std::string folder = veyla::deletingLastPathComponent(_compressedDiagnosticPath);
    const std::string name = veyla::lastPathComponent(_compressedDiagnosticPath);
    const std::int64_t margin = std::max<std::int64_t>(collectionSettings_.freeSpaceMargin, 0);
    struct statvfs fs {};
    const std::optional<std::int64_t> bound = archiveUpperBound();
    if (!bound || ::statvfs(folder.c_str(), &fs) != 0) {
        veyla::log("Error compressing diagnostic: %@ cannot be examined", _diagnosticPath);
        return false;
    }
    if (const auto available = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
        available - *bound < margin) {
        const std::string text = veyla::format(
            "Not compressing diagnostic: %@ has %@ bytes free, less than the %@ its archive may take and the %@ kept free",
            folder, available, *bound, margin);
        veyla::log("%@", text);
        recordFinishingEvent("%@", text);
        return false;
    }

    // The archive tool writes into a private folder beside the reserved name, which the finished
    // archive then takes in one exchange: nothing another user does to the name meanwhile can stop it.
    std::string privateFolder = veyla::appendingPathComponent(folder, "." + name + "-XXXXXX");
    if (!::mkdtemp(privateFolder.data())) {
        veyla::log("Error compressing diagnostic: cannot create a folder in %@: %@", folder, std::strerror(errno));
        return false;
    }
    const std::string written = veyla::appendingPathComponent(privateFolder, name);
    auto removePrivateFolder = [&] {
        if (auto parent = veyla::OpenFolder::open(folder)) (void)harvest::removeItem(*parent, veyla::lastPathComponent(privateFolder));
    };
    if (!_runArchiver(written)) {
        removePrivateFolder();
        return false;
    }
    if (!placeArchive(written)) {
        removePrivateFolder();
        return false;
    }
    ::rmdir(privateFolder.c_str());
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

bool NOLTDiagnostic::placeArchive(const std::string& written) {
    // The reserved empty file and the archive change places; the empty file, now in the private
    // folder, is removed there once it is seen to be the one made for the name.
    if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, _compressedDiagnosticPath.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat st {};
        if (archiveReservation_ && ::lstat(written.c_str(), &st) == 0 && st.st_dev == archiveReservation_->first &&
            st.st_ino == archiveReservation_->second)
            ::unlink(written.c_str());
        archiveReservation_.reset();
        return true;
    }
    // A file system that cannot exchange: the archive replaces the reserved file, which nobody but
    // root can have removed or replaced in a folder such as /tmp.
    if (errno == EINVAL && ::rename(written.c_str(), _compressedDiagnosticPath.c_str()) == 0) {
        archiveReservation_.reset();
        return true;
    }
    veyla::log("Error compressing diagnostic: cannot move the archive to %@: %@", _compressedDiagnosticPath,
               std::strerror(errno));
    return false;
}

bool NOLTDiagnostic::_runArchiver(const std::string& destination) {
    auto archiver = ToolsAdditions::taskWithLaunchPath(collectionSettings_.crandlePath,
                                                       Arguments{{"-c", "-k", "-X", _diagnosticPath, destination}});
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
