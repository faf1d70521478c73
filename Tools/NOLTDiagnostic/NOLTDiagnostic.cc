// The bundle, its event log and the collector's lifetime.
#include "NOLTDiagnostic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Foundation/OpenFolder.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/LineEscape.h"
#include "Foundation/Log.h"
#include "Foundation/Paths.h"

namespace nolt {

namespace {

constexpr const char* kDiagnosticBaseName = "VeylaDiagnostic";
constexpr const char* kDiagnosticExtension = "veyladiag";
constexpr const char* kDiagnosticFolder = "/tmp";
constexpr const char* kDiagnosticLogName = "diagnostic_log.txt";

// Anything at all stands at path, a link (dangling or not) included.
bool itemExists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool nameIsFree(const std::string& candidate) {
    return !itemExists(candidate) && !itemExists(candidate + ".zip");
}

[[noreturn]] void failAssertion(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Makes every missing folder above path (path itself excluded) with the default permissions.
void makeParentFolders(const std::string& path) {
    std::string parent = veyla::deletingLastPathComponent(path);
    if (parent == "/" || parent == "." || itemExists(parent)) return;
    (void)veyla::makeFoldersAtPath(parent, 0777);
}

}  // namespace

std::string NOLTDiagnostic::proposedPathForDiagnosticInDirectory(const std::string& folder) {
    std::string base = veyla::appendingPathComponent(folder, kDiagnosticBaseName);
    std::string candidate = base + "." + kDiagnosticExtension;
    for (long n = 1; !nameIsFree(candidate); ++n) candidate = base + veyla::format("-%ld", n) + "." + kDiagnosticExtension;
    return candidate;
}

std::optional<std::string> NOLTDiagnostic::_nextProposedDiagnosticPath() {
    std::string folder = veyla::standardizePath(kDiagnosticFolder);
    if (folder.empty()) return std::nullopt;
    return proposedPathForDiagnosticInDirectory(folder);
}

std::shared_ptr<NOLTDiagnostic> NOLTDiagnostic::diagnostic() {
    std::optional<std::string> path = _nextProposedDiagnosticPath();
    if (!path) return nullptr;
    return initWithPath(*path);
}

NOLTDiagnostic::NOLTDiagnostic(std::string path)
    : _diagnosticPath(std::move(path)),
      _compressedDiagnosticPath(veyla::standardizePath(_diagnosticPath) + ".zip"),
      bundleBudget_(collectionSettings_.maxBundleBytes),
      bundleItems_(collectionSettings_.maxBundleItems) {}

std::shared_ptr<NOLTDiagnostic> NOLTDiagnostic::initWithPath(const std::string& path) {
    std::shared_ptr<NOLTDiagnostic> diagnostic(new NOLTDiagnostic(path));
    // The bundle folder is always made new: mkdir fails on anything already there, a link included,
    // so an item planted at the proposed name is never used or followed. It is root's alone while it
    // is built: it gathers every user's reports and root-only logs.
    makeParentFolders(diagnostic->_diagnosticPath);
    auto parent = veyla::OpenFolder::open(veyla::deletingLastPathComponent(diagnostic->_diagnosticPath));
    if (!parent || !parent->makeFolder(veyla::lastPathComponent(diagnostic->_diagnosticPath), 0700)) {
        veyla::log("Can't create Veyla diagnostic at %@", diagnostic->_diagnosticPath);
        return nullptr;
    }
    // The archive's name is taken now too, an empty file of root's alone: nobody can put anything
    // there while the bundle is made, and the archive later takes its place.
    if (!diagnostic->reserveArchiveName()) {
        veyla::log("Can't create Veyla diagnostic at %@: %@ cannot be reserved for its archive", diagnostic->_diagnosticPath,
                   diagnostic->_compressedDiagnosticPath);
        ::rmdir(diagnostic->_diagnosticPath.c_str());
        return nullptr;
    }
    if (!diagnostic->_initDiagnosticLog()) return nullptr;
    return diagnostic;
}

NOLTDiagnostic::~NOLTDiagnostic() {
    releaseArchiveName();
    _tearDownDiagnosticLog();
}

bool NOLTDiagnostic::reserveArchiveName() {
    veyla::FileDescriptor fd(::open(_compressedDiagnosticPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    S_IRUSR | S_IWUSR));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    (void)::fchmod(fd.get(), S_IRUSR | S_IWUSR);  // whatever the umask
    archiveReservation_ = {st.st_dev, st.st_ino};
    return true;
}

void NOLTDiagnostic::releaseArchiveName() {
    if (!archiveReservation_) return;
    // Removed only while it is still the empty file made for it.
    struct stat st {};
    if (::lstat(_compressedDiagnosticPath.c_str(), &st) == 0 && st.st_dev == archiveReservation_->first &&
        st.st_ino == archiveReservation_->second && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(_compressedDiagnosticPath.c_str());
    archiveReservation_.reset();
}

std::optional<std::string> NOLTDiagnostic::applicationToInspect() const {
    std::lock_guard lock(applicationMutex_);
    return _applicationToInspect;
}

void NOLTDiagnostic::setApplicationToInspect(std::optional<std::string> path) {
    std::lock_guard lock(applicationMutex_);
    _applicationToInspect = std::move(path);
}

bool NOLTDiagnostic::_makeLogFileAtPath(const std::string& path, std::shared_ptr<FileHandle>* outHandle) {
    if (!outHandle) failAssertion("outHandle is required for creating log files");
    // One open that creates the file and gives the handle: nothing standing at the path (a link, a
    // file put there meanwhile) is followed or written to.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        veyla::log("Can't create log file at %@", path);
        return false;
    }
    *outHandle = std::make_shared<FileHandle>(fd);
    return true;
}

bool NOLTDiagnostic::_initDiagnosticLog() {
    if (diagnosticLogHandle()) failAssertion("diagnostic log handle was initialized previously");
    std::shared_ptr<FileHandle> handle;
    if (!_makeLogFileAtPath(veyla::appendingPathComponent(_diagnosticPath, kDiagnosticLogName), &handle))
        return false;
    std::lock_guard lock(logHandleMutex_);
    _diagnosticLogHandle = std::move(handle);
    return true;
}

void NOLTDiagnostic::_tearDownDiagnosticLog() {
    std::shared_ptr<FileHandle> handle;
    {
        std::lock_guard lock(logHandleMutex_);
        handle = std::move(_diagnosticLogHandle);
        _diagnosticLogHandle = nullptr;
    }
    if (handle) handle->closeFile();
}

std::shared_ptr<FileHandle> NOLTDiagnostic::diagnosticLogHandle() const {
    std::lock_guard lock(logHandleMutex_);
    return _diagnosticLogHandle;
}

std::string NOLTDiagnostic::trimmedEventFormat(std::string_view format) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    std::size_t first = format.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    std::size_t last = format.find_last_not_of(kSpace);
    return std::string(format.substr(first, last - first + 1));
}

std::string NOLTDiagnostic::eventLogStop(int fd, std::int64_t bytes) {
    const NOLTDiagnosticSettings& settings = collectionSettings_;
    const std::int64_t before = eventLogBytes_.fetch_add(bytes);
    if (settings.maxEventLogBytes > 0 && before + bytes > settings.maxEventLogBytes)
        return veyla::format("Recording no further events: the event log holds the %@ bytes it may take",
                             settings.maxEventLogBytes);
    if (struct statvfs fs {}; settings.freeSpaceMargin > 0 && ::fstatvfs(fd, &fs) == 0) {
        const auto available = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
        if (available - bytes < settings.freeSpaceMargin)
            return veyla::format("Recording no further events: %@ bytes are free, less than the %@ kept free", available,
                                 settings.freeSpaceMargin);
    }
    return {};
}

void NOLTDiagnostic::_recordEventMessage(const std::string& message, bool afterClose) {
    std::shared_ptr<FileHandle> handle = diagnosticLogHandle();
    if (!handle) {
        veyla::log("Trying to log while the diagnostic log is closed");
        return;
    }
    std::time_t now = std::chrono::system_clock::to_time_t(eventClock_ ? eventClock_() : std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    std::string time = veyla::format("%d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);

    // Names and texts from others (a report's name, a tool's message) are escaped: none can end its
    // line early, forge another line or make the log invalid UTF-8.
    std::string line = veyla::format("%@: %@\n", time, veyla::escapeLineText(message));
    // The log is bounded like the harvest: past its limit, or when it would leave less than the
    // margin free, one line says why it stops and later events are lost.
    if (eventLogStopped_.load()) return;
    if (std::string stop = eventLogStop(handle->fileDescriptor(), static_cast<std::int64_t>(line.size())); !stop.empty()) {
        if (eventLogStopped_.exchange(true)) return;
        line = veyla::format("%@: %@\n", time, stop);
    }
    // The whole line in one write: lines recorded at the same moment from several threads, and the
    // output of children writing into the log, never mix within a line. Once finishing has closed
    // the bundle to writers, a late step's line is lost as on a closed log.
    if (afterClose) {
        handle->writeData(line);
        return;
    }
    if (!bundleGate_.whileOpen([&] { handle->writeData(line); }))
        veyla::log("Trying to log while the diagnostic log is closed");
}

}  // namespace nolt
