// The diagnostic collector: one instance makes one diagnostic bundle, a fresh folder
// VeylaDiagnostic[-N].veyladiag, and owns its event log "diagnostic_log.txt", closed when the last
// reference to the collector goes. Collection steps that overran their time limit hold a reference
// and may still record events and run children while the caller moves on, so recording and the
// child-task registry are safe from several threads at once.
//
// To record is to append one time-stamped line ("H:mm:ss: message\n", local time) to the event log;
// to log is to write through the log facility (a line on standard error).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "DiagnosticHarvest/HarvestCopy.h"
#include "Foundation/Format.h"
#include "NOLTDiagnostic/NOLTDiagnosticSettings.h"
#include "ToolsAdditions/ToolsAdditions.h"

namespace veyla {
class OpenFolder;
}

namespace nolt {

// The duration that means "no time limit" to a file run: the seconds from 1970 to 2001.
inline constexpr double kNOLTDiagnosticNoTaskTimeLimit = 978307200.0;

class NOLTDiagnostic : public std::enable_shared_from_this<NOLTDiagnostic> {
public:
    using Arguments = ToolsAdditions::Arguments;
    using EventClock = std::function<std::chrono::system_clock::time_point()>;

    // --- The bundle and the event log ---------------------------------------------------------

    // The first free bundle path in folder: folder/VeylaDiagnostic.veyladiag, else
    // folder/VeylaDiagnostic-1.veyladiag, -2 and so on; a name is taken when anything (a dangling
    // link included) stands at it or at its companion archive name (the path plus ".zip").
    static std::string proposedPathForDiagnosticInDirectory(const std::string& folder);
    // The proposal in "/tmp"; none if the folder cannot be expanded.
    static std::optional<std::string> _nextProposedDiagnosticPath();
    // A new collector on the proposed path; none when it cannot be made (the reason is logged).
    static std::shared_ptr<NOLTDiagnostic> diagnostic();
    // A new collector whose bundle is path: the folder is made new (missing parents first); if
    // anything already stands at path, or the folder or its event log cannot be made, the reason is
    // logged ("Can't create Veyla diagnostic at %@", "Can't create log file at %@") and the result is
    // none. A folder made before the event log failed stays. The archive's name (the path plus
    // ".zip") is reserved with the folder; when it cannot be, the folder is removed again.
    static std::shared_ptr<NOLTDiagnostic> initWithPath(const std::string& path);

    ~NOLTDiagnostic();
    NOLTDiagnostic(const NOLTDiagnostic&) = delete;
    NOLTDiagnostic& operator=(const NOLTDiagnostic&) = delete;

    bool shouldCompressDiagnostic() const { return shouldCompressDiagnostic_.load(); }
    void setShouldCompressDiagnostic(bool value) { shouldCompressDiagnostic_.store(value); }
    bool shouldShowVerboseOutput() const { return shouldShowVerboseOutput_.load(); }
    void setShouldShowVerboseOutput(bool value) { shouldShowVerboseOutput_.store(value); }
    // Full path of the application bundle to inspect; none or "" inspects none.
    std::optional<std::string> applicationToInspect() const;
    void setApplicationToInspect(std::optional<std::string> path);
    // The bundle folder, exactly as given to initWithPath.
    const std::string& diagnosticPath() const { return _diagnosticPath; }
    // The bundle path in standard form plus ".zip".
    const std::string& compressedDiagnosticPath() const { return _compressedDiagnosticPath; }
    bool isFinished() const { return _isFinished.load(); }
    // True once finishing has written the archive.
    bool isCompressed() const { return _isCompressed.load(); }

    // Records one event: the format, trimmed of white space and line breaks at both ends before the
    // arguments are put in, becomes the message of one line written with one write. The message is
    // escaped (Foundation/LineEscape.h): a line break, another control character or a byte that is
    // not UTF-8 in an argument, and a backslash, are written as escapes, so every event is one whole
    // line of UTF-8 whatever the names in it. When the event log is closed, "Trying to log while the
    // diagnostic log is closed" is logged instead. The log keeps the harvest's free-space margin and
    // holds at most the settings' maxEventLogBytes of events: the first event past either is
    // replaced by one line that says why no further events are recorded, and the rest are lost.
    template <class... A>
    void _recordEvent(std::string_view format, const A&... args) {
        _recordEventMessage(veyla::format(trimmedEventFormat(format), args...));
    }
    // Makes a new empty file at path (never following or replacing what stands there) and stores a
    // handle open for writing at its start in *outHandle. False, with the reason logged, on failure.
    // outHandle is required.
    bool _makeLogFileAtPath(const std::string& path, std::shared_ptr<FileHandle>* outHandle);
    // Opens "diagnostic_log.txt" in the bundle as the event log; a second call is a programming error.
    bool _initDiagnosticLog();
    // Closes the event log if it is open.
    void _tearDownDiagnosticLog();

    // The clock the event times come from; the system clock unless a test fixes it. Set it before
    // any event is recorded.
    void setEventClock(EventClock clock) { eventClock_ = std::move(clock); }

    // --- The child-task runner ------------------------------------------------------------------
    // Each run records "Executing '<command>'" and "End of '<command>'", with "'%@' exited with
    // status '%i'" between them for a status other than 0 and "Error '%@' while attempting to run
    // '%@': %@'" when the child cannot be started. The command text is the launch path, a space and
    // the arguments joined by spaces (the launch path alone without an arguments list). Children are
    // started without a shell, each in a process group of its own, and are in the child-task
    // registry from launch until their run has seen them exit.

    // Runs the tool with its output and errors in the event log (inherited streams when the event
    // log is closed).
    void addOutputOfTask(const std::string& launchPath, Arguments arguments);
    // Runs the tool with its output and errors in handle (inherited streams when none); the handle
    // stays open.
    void addOutputOfTask(const std::string& launchPath, Arguments arguments, const std::shared_ptr<FileHandle>& handle);
    // Runs the tool with its output and errors appended to the bundle file toFile (folders made as
    // needed). With a duration other than kNOLTDiagnosticNoTaskTimeLimit the run waits that long,
    // then sends the child SIGTERM if it is still running. When the file cannot be opened,
    // "Can't create '%@' to store output" is recorded and nothing is run.
    void addOutputOfTask(const std::string& launchPath, Arguments arguments, const std::string& toFile,
                         double taskDuration = kNOLTDiagnosticNoTaskTimeLimit);
    // Launches the task, waits for it and returns its termination status (the exit code or the
    // signal number), 0 when it could not be run.
    std::int32_t _runTask(const std::shared_ptr<Task>& task);
    void _registerChildTask(const std::shared_ptr<Task>& task);
    void _unregisterChildTask(const std::shared_ptr<Task>& task);
    // Under the registry lock, sends every registered child SIGTERM and at once SIGKILL to its
    // process group, so the child and everything it started are gone whatever they do with SIGTERM.
    // The tasks stay registered until their own runs see them exit.
    void _terminateAllChildTasks();
    // The number of registered children.
    std::size_t registeredChildTaskCount() const;

    // --- Collection steps (NOLTDiagnosticCollection.cc) ---------------------------------------
    // Nothing here reports failure to the caller: copies are recorded ("Adding %@", or "Could not
    // copy %@ to %@ -- (error: %d -- %@)" with the POSIX error), missing folders give nothing.
    // Copying follows no link (a link is copied as a link), never opens a FIFO, socket or device
    // (recorded as not copied), cuts a file at the size it had when opened, drops set-id bits, and
    // replaces nothing in the bundle. The settings' limits bound it: a file longer than the per-file
    // limit keeps its tail ("Keeping the last ..." recorded), the bundle's copies stay within the
    // bundle limit and leave the free-space margin free, and when the harvest's time is up the copy
    // under way stops and nothing more is copied.

    // The gathering pass: the version line, the container check, the two code-signing reports of
    // an inspected application and the file harvest, each under its limit; a step that overruns is
    // left running (holding this collector) and its "appears stalled" message is logged.
    void runDiagnostic();
    // Copies the item at path into the subfolder (none: the bundle itself), its name without
    // leading full stops. The folders in path are followed; the item itself is not.
    void addFile(const std::string& path, const std::optional<std::string>& toDiagnosticSubpath);
    // Copies every entry of inFolder whose name begins with prefix and whose modification time is
    // not before sinceDate; with preservingParent, into the subfolder plus inFolder's last name.
    void addFilesWithPrefix(const std::string& prefix, const std::string& inFolder,
                            std::optional<std::chrono::system_clock::time_point> sinceDate,
                            const std::string& toDiagnosticSubpath, bool preservingParent);
    // The program's reports of the last 14 days from the system's reports folder.
    void addDiagnosticReports(const std::string& program);
    // The program's reports of the last 14 days from each local user's
    // HOME/Library/Logs/DiagnosticReports, reached without following any link below the home,
    // into "User Logs/<last component of the home>".
    void addUserDiagnosticReports(const std::string& program);
    // The home folders of the local users (the host's identity service); none when it fails.
    std::optional<std::vector<std::string>> _localUserHomeDirectories();

    // --- Finishing (NOLTDiagnosticFinishing.cc) -------------------------------------------------
    // Ends the children still running and stops a harvest still copying, waits a little for the
    // steps that overran to notice, records whom the result is given to, and closes the bundle to
    // every writer. Then, when compression is on, packs it (the folder still root's and 0700) and,
    // once the archive is written, gives the archive (0600) to the owner and removes the folder by
    // descriptor without following a link; otherwise gives the folder, 0700, and everything in it
    // to the owner. The owner is the account that ran sudo (SUDO_USER naming an account other than
    // root), else root keeps it. Then the collector is finished.
    void finish();
    // Gives the bundle folder and everything in it to the owner (by descriptor, no link followed,
    // modes unchanged), the folder itself last and 0700.
    void _fixPermissions();
    // Runs the archive tool under its limit, then gives the archive to the owner, 0600; true when
    // the archive was written. Nothing is run when the disk holds less than the archive's upper
    // bound and the free-space margin ("Not compressing diagnostic: ..." logged and recorded). The
    // tool writes into a private folder beside the archive's name, reserved since the bundle was
    // made, and the archive takes the reserved file's place in one exchange.
    bool _compressDiagnostic();
    // The archive tool's run, writing the archive at destination; true when it succeeded.
    bool _runArchiver(const std::string& destination);
    // Moves the archive written at written to the reserved archive name.
    bool placeArchive(const std::string& written);
    // Who the result is given to: SUDO_USER's account unless it names none or root.
    static std::optional<veyla::FileOwner> bundleOwner();
    // Shows the archive (or the folder when there is none) in the file browser; only when finished.
    void reveal();

    // The tools, folders and step limits the pass and finishing use: the fixed ones unless a test
    // sets others, before runDiagnostic.
    void setCollectionSettings(NOLTDiagnosticSettings settings);

private:
    explicit NOLTDiagnostic(std::string path);

    static std::string trimmedEventFormat(std::string_view format);
    // afterClose: written although the bundle is closed to writers (finishing's own events).
    void _recordEventMessage(const std::string& message, bool afterClose = false);
    // Finishing's events, once the bundle is closed to every other writer.
    template <class... A>
    void recordFinishingEvent(std::string_view format, const A&... args) {
        _recordEventMessage(veyla::format(trimmedEventFormat(format), args...), true);
    }
    // Takes the archive's name as an empty file of root's alone (O_EXCL, 0600); false when anything
    // stands there. Released (removed while it is still that empty file) unless the archive took
    // its place.
    bool reserveArchiveName();
    void releaseArchiveName();
    // The most bytes the archive of the bundle can take (its files stored as they are, each entry's
    // headers and name twice, the end records); none when the bundle cannot be walked.
    std::optional<std::int64_t> archiveUpperBound() const;
    // Why a line of bytes more may not go into the event log (open as fd), or nothing.
    std::string eventLogStop(int fd, std::int64_t bytes);
    std::shared_ptr<FileHandle> diagnosticLogHandle() const;
    std::string commandText(const std::string& launchPath, const Arguments& arguments) const;
    void reportTaskFailure(const TaskFailure& failure, const std::string& launchPath);

    std::atomic<bool> shouldCompressDiagnostic_{false};
    std::atomic<bool> shouldShowVerboseOutput_{false};
    mutable std::mutex applicationMutex_;
    std::optional<std::string> _applicationToInspect;
    const std::string _diagnosticPath;
    const std::string _compressedDiagnosticPath;
    std::atomic<bool> _isFinished{false};
    std::atomic<bool> _isCompressed{false};
    // Guards the reference only; events are written outside it.
    mutable std::mutex logHandleMutex_;
    std::shared_ptr<FileHandle> _diagnosticLogHandle;
    mutable std::recursive_mutex childTaskRegistryLock_;
    std::unordered_set<std::shared_ptr<Task>> _childTaskRegistry;
    EventClock eventClock_;

    // --- Members of the collection steps and finishing -----------------------------------------
    // The file harvest, step 4 of the gathering pass.
    void _harvestFiles();
    // Copies the entry name of the open folder (reached as sourcePath) into the bundle subfolder
    // and records the outcome.
    void _addEntry(const veyla::OpenFolder& folder, const std::string& name, const std::string& sourcePath,
                   const std::optional<std::string>& subpath, std::atomic<std::int64_t>* sourceItems = nullptr);
    // addFilesWithPrefix over a folder already open (reached as folderPath), its copies counted in
    // sourceItems too (the items one user may still give) when given; once that or the bundle's
    // count is used up, one event says so and nothing more of the folder is copied.
    void _addFilesWithPrefix(const std::string& prefix, const veyla::OpenFolder& folder, const std::string& folderPath,
                             std::optional<std::chrono::system_clock::time_point> sinceDate, const std::string& subpath,
                             bool preservingParent, std::atomic<std::int64_t>* sourceItems = nullptr,
                             const std::string& user = {});
    // The copy limits of the harvest, with the cut of a file and the further names of one recorded;
    // sourceItems is what the source being harvested may still take (none: no bound of its own).
    harvest::CopyLimits copyLimits(std::atomic<std::int64_t>* sourceItems);
    // Each step counts itself under way, so that finishing can wait for late ones.
    void stepStarted();
    void stepEnded();
    // Waits up to seconds for the steps under way to end; true when none is left.
    bool waitForSteps(double seconds);
    NOLTDiagnosticSettings collectionSettings_;
    // Every write into the bundle by the collector goes through it; finishing closes it.
    harvest::WriteGate bundleGate_;
    std::atomic<bool> harvestCancelled_{false};
    std::atomic<std::int64_t> bundleBudget_{0};
    std::atomic<std::int64_t> bundleItems_{0};
    // The items each user may still give, by the last component of the home (the folder the
    // reports land in), whatever program's reports are gathered.
    std::map<std::string, std::atomic<std::int64_t>> userItems_;
    harvest::CopiedFiles copiedFiles_;
    // The event log's bytes so far, and whether the line saying why it stops is written.
    std::atomic<std::int64_t> eventLogBytes_{0};
    std::atomic<bool> eventLogStopped_{false};
    // The device and inode of the empty file that holds the archive's name.
    std::optional<std::pair<dev_t, ino_t>> archiveReservation_;
    std::mutex stepsMutex_;
    std::condition_variable stepsEnded_;
    int stepsUnderWay_ = 0;
};

}  // namespace nolt
