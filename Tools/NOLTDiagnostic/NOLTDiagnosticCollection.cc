// The gathering pass: the version line, the container check, the two code-signing reports of an
// inspected application and the file harvest, each under its time limit.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "DiagnosticHarvest/HarvestCopy.h"
#include "Foundation/FileTree.h"
#include "Foundation/Log.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "ImpatientExecutor/ImpatientExecutor.h"
#include "Interfaces/Host.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"

namespace nolt {

namespace {

constexpr const char* kDiagnoseVersion = "1.0";
// Diagnostic reports are gathered from the last 14 days.
constexpr std::chrono::seconds kReportWindow{1209600};
constexpr const char* kUserReportFolder = "Library/Logs/DiagnosticReports";

// A hidden name is stored under a visible one; a name of only full stops leaves the empty name.
std::string visibleName(const std::string& name) {
    std::size_t first = name.find_first_not_of('.');
    return first == std::string::npos ? std::string() : name.substr(first);
}

std::string joined(const std::string& base, const std::string& component) {
    return component.empty() ? base : veyla::appendingPathComponent(base, component);
}

}  // namespace

void NOLTDiagnostic::setCollectionSettings(NOLTDiagnosticSettings settings) {
    collectionSettings_ = std::move(settings);
    auto limitOrNone = [](std::int64_t limit) { return limit > 0 ? limit : std::numeric_limits<std::int64_t>::max(); };
    bundleBudget_ = limitOrNone(collectionSettings_.maxBundleBytes);
    bundleItems_ = limitOrNone(collectionSettings_.maxBundleItems);
}

void NOLTDiagnostic::stepStarted() {
    std::lock_guard lock(stepsMutex_);
    ++stepsUnderWay_;
}

void NOLTDiagnostic::stepEnded() {
    std::lock_guard lock(stepsMutex_);
    if (--stepsUnderWay_ == 0) stepsEnded_.notify_all();
}

bool NOLTDiagnostic::waitForSteps(double seconds) {
    std::unique_lock lock(stepsMutex_);
    return stepsEnded_.wait_for(lock, std::chrono::duration<double>(std::fmax(seconds, 0.0)),
                                [this] { return stepsUnderWay_ == 0; });
}

harvest::CopyLimits NOLTDiagnostic::copyLimits(std::atomic<std::int64_t>* sourceItems) {
    const NOLTDiagnosticSettings& settings = collectionSettings_;
    harvest::CopyLimits limits;
    limits.maxFileBytes = settings.maxFileBytes;
    limits.budget = &bundleBudget_;
    limits.entries = &bundleItems_;
    limits.sourceEntries = sourceItems;
    limits.freeSpaceMargin = settings.freeSpaceMargin;
    limits.freeInodeMargin = settings.freeInodeMargin;
    limits.copiedFiles = &copiedFiles_;
    limits.onLink = [this](const harvest::LinkedName& link) {
        _recordEvent("Recording %@ as a hard link to %@, copied once", link.path, link.first);
    };
    limits.cancelled = &harvestCancelled_;
    limits.gate = &bundleGate_;
    limits.onCut = [this, max = settings.maxFileBytes](const harvest::Cut& cut) {
        _recordEvent("Keeping the last %@ bytes of %@: it holds %@ bytes (%@ allocated), more than the %@ kept of a file",
                     cut.kept, cut.path, cut.size, cut.allocated, max);
    };
    return limits;
}

void NOLTDiagnostic::runDiagnostic() {
    // A step that overruns its limit keeps this collector, and with it the event log, alive.
    std::shared_ptr<NOLTDiagnostic> self = shared_from_this();
    const NOLTDiagnosticSettings settings = collectionSettings_;
    // Each step counts itself under way until it really ends, also when it ends after its limit.
    auto counted = [self](std::function<void()> step) {
        self->stepStarted();
        return [self, step = std::move(step)] {
            step();
            self->stepEnded();
        };
    };

    _recordEvent("nolt[%d] diagnose version %s", static_cast<int>(::getpid()), kDiagnoseVersion);
    _recordEvent("Starting Veyla diagnostics");

    std::vector<std::string> checkArguments;
    if (const char* user = std::getenv("SUDO_USER"); user && *user) checkArguments = {"--for-user", user};
    checkArguments.push_back("--stdout");
    ImpatientExecutor::executeBlock(
        counted([self, settings, checkArguments] {
            self->addOutputOfTask(settings.containerCheckPath, checkArguments, "containers.txt");
        }),
        settings.toolStepLimit, [] { veyla::log("container_check.rb appears stalled, moving on..."); });

    const std::string application = applicationToInspect().value_or("");
    if (!application.empty()) {
        ImpatientExecutor::executeBlock(
            counted([self, settings, application] {
                self->addOutputOfTask(settings.vindlePath, Arguments{{"--verify", "--verbose=99", application}}, "vindle_check.txt");
            }),
            settings.toolStepLimit, [] { veyla::log("vindle --verify appears stalled, moving on..."); });
        ImpatientExecutor::executeBlock(
            counted([self, settings, application] {
                self->addOutputOfTask(settings.vindlePath,
                                      Arguments{{"--display", "--verbose=99", "--entitlements=:-", "--requirements=-", application}},
                                      "vindle_check.txt");
            }),
            settings.toolStepLimit, [] { veyla::log("vindle --display appears stalled, moving on..."); });
    }

    // The harvest's limit really ends it: the copy under way stops at its next chunk and nothing
    // more is copied, so a harvest that overran does not go on filling the disk.
    if (!ImpatientExecutor::executeBlock(counted([self] { self->_harvestFiles(); }), settings.harvestStepLimit,
                                         [] { veyla::log("file harvesting appears stalled, moving on..."); })) {
        harvestCancelled_ = true;
        _recordEvent("Stopping the file harvest: its limit of %@ seconds is up", settings.harvestStepLimit);
    }

    _recordEvent("End of Veyla diagnostics");
}

void NOLTDiagnostic::_harvestFiles() {
    const NOLTDiagnosticSettings& settings = collectionSettings_;
    // Free space and inodes are checked first: a disk already short of its margin gets no copy.
    if (struct statvfs fs {}; ::statvfs(_diagnosticPath.c_str(), &fs) == 0) {
        const auto available = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
        if (settings.freeSpaceMargin > 0 && available < settings.freeSpaceMargin) {
            _recordEvent("Not harvesting files: %@ has %@ bytes free, less than the %@ kept free", _diagnosticPath,
                         available, settings.freeSpaceMargin);
            return;
        }
        const auto inodes = static_cast<std::int64_t>(fs.f_favail);
        if (settings.freeInodeMargin > 0 && fs.f_files > 0 && inodes < settings.freeInodeMargin) {
            _recordEvent("Not harvesting files: %@ has %@ inodes free, less than the %@ kept free", _diagnosticPath,
                         inodes, settings.freeInodeMargin);
            return;
        }
    }
    addFilesWithPrefix("system.log", settings.systemLogFolder, std::nullopt, "System Logs", false);
    addFilesWithPrefix("kernel.log", settings.systemLogFolder, std::nullopt, "System Logs", false);
    addFilesWithPrefix("com.zarvo.fennick.cache", settings.systemCacheFolder, std::nullopt, "Caches", false);
    addFilesWithPrefix("com.zarvo.veyla-cache.plist", settings.systemCacheFolder, std::nullopt, "Caches", false);
    addDiagnosticReports("tembrid");
    addUserDiagnosticReports("tembrid");
    const std::string application = applicationToInspect().value_or("");
    if (application.empty()) return;
    auto& workspace = veyla::currentHost().workspace;
    std::optional<std::string> executable = workspace ? workspace->bundleExecutablePath(application) : std::nullopt;
    if (executable) addUserDiagnosticReports(veyla::lastPathComponent(*executable));
}

void NOLTDiagnostic::addFile(const std::string& path, const std::optional<std::string>& toDiagnosticSubpath) {
    // The folder the caller named is trusted; the item itself is never followed if it is a link.
    auto folder = veyla::OpenFolder::open(veyla::deletingLastPathComponent(path));
    if (!folder) {
        const std::string destination = joined(joined(_diagnosticPath, toDiagnosticSubpath.value_or("")),
                                               visibleName(veyla::lastPathComponent(path)));
        _recordEvent("Could not copy %@ to %@ -- (error: %d -- %@)", path, destination, folder.error().code,
                     folder.error().description());
        return;
    }
    _addEntry(*folder, veyla::lastPathComponent(path), path, toDiagnosticSubpath);
}

void NOLTDiagnostic::_addEntry(const veyla::OpenFolder& folder, const std::string& name, const std::string& sourcePath,
                               const std::optional<std::string>& subpath, std::atomic<std::int64_t>* sourceItems) {
    const std::string subfolder = subpath.value_or("");
    const std::string destinationName = visibleName(name);
    const std::string destination = joined(joined(_diagnosticPath, subfolder), destinationName);
    // The bundle is reached by descriptor too, and written only while finishing has not closed it.
    veyla::Status copied;
    bool linked = false;
    auto bundle = veyla::OpenFolder::open(_diagnosticPath);
    if (harvestCancelled_) return;  // the harvest's time is up: nothing more is started
    if (!bundle) {
        copied = std::unexpected(bundle.error());
    } else {
        std::optional<veyla::Result<veyla::OpenFolder>> into;
        bundleGate_.whileOpen([&] { into = bundle->makeFolders(subfolder, 0700, std::nullopt); });
        if (!into) return;  // the bundle is closed to writers
        // A further name of a file copied already records itself as a link, in place of "Adding".
        harvest::CopyLimits limits = copyLimits(sourceItems);
        limits.onLink = [this, &linked, &sourcePath, record = std::move(limits.onLink)](const harvest::LinkedName& link) {
            linked = linked || link.path == sourcePath;
            record(link);
        };
        copied = *into ? harvest::copyItem(folder, name, **into, destinationName, limits)
                       : veyla::Status(std::unexpected(into->error()));
    }
    if (copied && linked) return;
    if (copied) _recordEvent("Adding %@", sourcePath);
    else _recordEvent("Could not copy %@ to %@ -- (error: %d -- %@)", sourcePath, destination, copied.error().code,
                      copied.error().description());
}

void NOLTDiagnostic::addFilesWithPrefix(const std::string& prefix, const std::string& inFolder,
                                        std::optional<std::chrono::system_clock::time_point> sinceDate,
                                        const std::string& toDiagnosticSubpath, bool preservingParent) {
    auto folder = veyla::OpenFolder::open(inFolder);
    if (!folder) return;  // a missing or unreadable folder has nothing to give
    _addFilesWithPrefix(prefix, *folder, inFolder, sinceDate, toDiagnosticSubpath, preservingParent);
}

void NOLTDiagnostic::_addFilesWithPrefix(const std::string& prefix, const veyla::OpenFolder& folder,
                                         const std::string& folderPath,
                                         std::optional<std::chrono::system_clock::time_point> sinceDate,
                                         const std::string& subpath, bool preservingParent,
                                         std::atomic<std::int64_t>* sourceItems, const std::string& user) {
    auto entries = veyla::listFolder(folder, collectionSettings_.maxFolderEntries);
    if (!entries) {
        if (entries.error().code == E2BIG) _recordEvent("Not copying from %@: %@", folderPath, entries.error());
        return;
    }
    const double windowStart =
        sinceDate ? std::chrono::duration<double>(sinceDate->time_since_epoch()).count() : 0.0;
    const std::string destination = preservingParent ? joined(subpath, veyla::lastPathComponent(folderPath)) : subpath;
    for (const auto& [name, type] : *entries) {
        if (harvestCancelled_) return;
        if (!name.starts_with(prefix)) continue;
        // Once a count is used up one line says so, instead of one refusal per entry left.
        if (bundleItems_.load() <= 0) {
            _recordEvent("Not copying more of %@: the bundle holds the %@ items it takes", folderPath,
                         collectionSettings_.maxBundleItems);
            return;
        }
        if (sourceItems && sourceItems->load() <= 0) {
            _recordEvent("Not copying more of %@: user '%@' gave the %@ items taken of one user", folderPath, user,
                         collectionSettings_.maxUserItems);
            return;
        }
        struct stat st {};
        // An entry that vanished since the listing has no time of its own: it is skipped.
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (static_cast<double>(st.st_mtime) >= windowStart)
            _addEntry(folder, name, veyla::appendingPathComponent(folderPath, name), destination, sourceItems);
    }
}

void NOLTDiagnostic::addDiagnosticReports(const std::string& program) {
    if (shouldShowVerboseOutput()) veyla::log("Gathering system diagnostic logs for '%@'...", program);
    _recordEvent("Gathering system diagnostic logs for '%@'", program);
    addFilesWithPrefix(program + "_", collectionSettings_.systemDiagnosticReportFolder,
                       std::chrono::system_clock::now() - kReportWindow, "System Logs", true);
    _recordEvent("End gathering system diagnostic logs for '%@'", program);
}

void NOLTDiagnostic::addUserDiagnosticReports(const std::string& program) {
    if (auto homes = _localUserHomeDirectories()) {
        for (const auto& home : *homes) {
            const std::string user = veyla::lastPathComponent(home);
            if (shouldShowVerboseOutput())
                veyla::log("Gathering recent diagnostic logs from user '%@' for program '%@'...", user, program);
            _recordEvent("Gathering recent diagnostic logs from user '%@' for program '%@'...", user, program);
            // The home is where the account database says; below it the user decides what stands, so
            // no link is followed on the way to the reports or inside them.
            auto homeFolder = veyla::OpenFolder::open(home);
            if (!homeFolder) continue;
            auto reports = homeFolder->openFolder(kUserReportFolder);
            if (!reports) continue;
            const std::int64_t most = collectionSettings_.maxUserItems > 0 ? collectionSettings_.maxUserItems
                                                                           : std::numeric_limits<std::int64_t>::max();
            std::atomic<std::int64_t>& items = userItems_.try_emplace(user, most).first->second;
            _addFilesWithPrefix(program + "_", *reports, veyla::appendingPathComponent(home, kUserReportFolder),
                                std::chrono::system_clock::now() - kReportWindow, joined("User Logs", user), true, &items,
                                user);
        }
    }
    _recordEvent("End gathering recent user diagnostic logs for '%@'", program);
}

std::optional<std::vector<std::string>> NOLTDiagnostic::_localUserHomeDirectories() {
    auto& identity = veyla::currentHost().identity;
    if (!identity) {
        _recordEvent("Could not get the local identity authority");
        return std::nullopt;
    }
    auto users = identity->localUsers();
    if (!users) {
        _recordEvent("Failed to execute identity query");
        return std::nullopt;
    }
    std::vector<std::string> homes;
    homes.reserve(10);
    for (const auto& user : *users)
        if (!user.homeDirectory.empty()) homes.push_back(user.homeDirectory);
    return homes;
}

}  // namespace nolt
