// The diagnostic bundle: proposing its path, making it with its event log, recording events, and
// closing the log when the last reference goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NOLTDiagnostic/NOLTDiagnostic.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nolt::NOLTDiagnostic;
using testsupport::readFile;
using testsupport::TempDir;

// A name counts as taken when either the folder or its ".zip" exists, so a later archive cannot
// collide with an older one. The plain name is tried first, then the lowest free number from 1:
// with the plain folder and the archive of number 1 present, number 2 is proposed; with the plain
// folder and number 2 present, the gap at 1 is used.
TEST(DiagnosticProposal, TakesTheFirstNameFreeWithItsArchive) {
    struct Case {
        std::vector<std::string> present;  // "name" a folder, "name.zip" a file, "@name" a dangling link
        std::string proposed;
    };
    const Case cases[] = {
        {{}, "VeylaDiagnostic.veyladiag"},
        {{"VeylaDiagnostic.veyladiag.zip"}, "VeylaDiagnostic-1.veyladiag"},
        {{"VeylaDiagnostic.veyladiag", "VeylaDiagnostic-1.veyladiag.zip"}, "VeylaDiagnostic-2.veyladiag"},
        {{"VeylaDiagnostic.veyladiag", "VeylaDiagnostic-2.veyladiag"}, "VeylaDiagnostic-1.veyladiag"},
        {{"@VeylaDiagnostic.veyladiag"}, "VeylaDiagnostic-1.veyladiag"},
        {{"VeylaDiagnostic.veyladiag", "@VeylaDiagnostic-1.veyladiag.zip", "VeylaDiagnostic-2.veyladiag",
          "VeylaDiagnostic-3.veyladiag.zip"},
         "VeylaDiagnostic-4.veyladiag"},
        // Unrelated names take nothing.
        {{"VeylaDiagnostic", "VeylaDiagnostic.zip", "VeylaDiagnostic-0.veyladiag"}, "VeylaDiagnostic.veyladiag"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that names taken in one case don't shift the number in
        // the next.
        TempDir dir;
        for (const std::string& item : c.present) {
            // The link mark is tested before the ".zip" ending because
            // "@VeylaDiagnostic-1.veyladiag.zip" has both. In the other order it would become a
            // plain file with "@" in its name, number 1 would stay free and the case would fail.
            if (item.starts_with('@'))
                fs::create_symlink(dir / "nowhere", dir / item.substr(1));
            else if (item.ends_with(".zip"))
                testsupport::writeFile(dir / item, "PK");
            else
                fs::create_directory(dir / item);
        }
        EXPECT_EQ(NOLTDiagnostic::proposedPathForDiagnosticInDirectory(dir.path()), dir / c.proposed)
            << testing::PrintToString(c.present);
    }
    // A folder that doesn't exist is no error: nothing in it takes a name, so the plain one is
    // proposed.
    EXPECT_EQ(NOLTDiagnostic::proposedPathForDiagnosticInDirectory("/no/such/folder"),
              "/no/such/folder/VeylaDiagnostic.veyladiag");
}

TEST(DiagnosticProposal, TheNextBundleIsProposedInTmp) {
    auto proposed = NOLTDiagnostic::_nextProposedDiagnosticPath();
    ASSERT_TRUE(proposed);
    // The real /tmp may already hold bundles, so the number can't be written down here. The
    // expected path comes from the same search, and only the prefix is fixed.
    EXPECT_EQ(*proposed, NOLTDiagnostic::proposedPathForDiagnosticInDirectory("/tmp"));
    EXPECT_TRUE(proposed->starts_with("/tmp/VeylaDiagnostic"));
}

TEST(DiagnosticBundle, IsMadeNewWithAnEmptyEventLog) {
    TempDir dir;
    // A doubled separator and a trailing one stay in the bundle path, not in the archive path.
    std::string given = dir.path() + "//missing/VeylaDiagnostic.veyladiag/";
    // The folder "missing" doesn't exist yet; making the bundle creates its parents too.
    auto diagnostic = NOLTDiagnostic::initWithPath(given);
    ASSERT_TRUE(diagnostic);
    EXPECT_EQ(diagnostic->diagnosticPath(), given);
    // The trailing separator has to go before ".zip" is added, or the archive's name would become
    // ".zip" inside the bundle itself.
    EXPECT_EQ(diagnostic->compressedDiagnosticPath(), dir / "missing/VeylaDiagnostic.veyladiag.zip");
    EXPECT_TRUE(fs::is_directory(dir / "missing/VeylaDiagnostic.veyladiag"));
    EXPECT_TRUE(fs::is_regular_file(dir / "missing/VeylaDiagnostic.veyladiag/diagnostic_log.txt"));
    EXPECT_EQ(readFile(dir / "missing/VeylaDiagnostic.veyladiag/diagnostic_log.txt"), "");
    EXPECT_FALSE(diagnostic->shouldCompressDiagnostic());
    EXPECT_FALSE(diagnostic->shouldShowVerboseOutput());
    EXPECT_FALSE(diagnostic->applicationToInspect());
    EXPECT_FALSE(diagnostic->isFinished());
    EXPECT_EQ(diagnostic->registeredChildTaskCount(), 0u);
}

// Whatever already stands at the bundle path is neither reused nor followed.
TEST(DiagnosticBundle, AnythingAtThePathRefusesTheBundle) {
    TempDir dir;
    TempDir elsewhere;
    fs::create_directory(dir / "folder");
    fs::create_symlink(elsewhere.path(), dir / "link-to-folder");
    // A check that follows links reports a dangling link as absent. The path would then look free,
    // and the bundle would be made at the link's target in the other folder.
    fs::create_symlink(elsewhere / "made-through-link", dir / "dangling");
    testsupport::writeFile(dir / "file", "x");
    for (const char* name : {"folder", "link-to-folder", "dangling", "file"}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(NOLTDiagnostic::initWithPath(dir / name)) << name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Can't create Veyla diagnostic at " + dir / name + "\n"), std::string::npos) << err;
    }
    // A refusal must also leave nothing behind: no event log in the folder that was already there,
    // and nothing reached through either link.
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// A log file is made new: a link planted at its name is neither followed nor replaced.
TEST(DiagnosticBundle, ALogFileIsNeverMadeThroughWhatStandsAtItsName) {
    TempDir dir;
    TempDir elsewhere;
    testsupport::writeFile(elsewhere / "victim", "keep");
    std::string bundle = dir / "VeylaDiagnostic.veyladiag";
    auto diagnostic = NOLTDiagnostic::initWithPath(bundle);
    ASSERT_TRUE(diagnostic);
    std::shared_ptr<nolt::FileHandle> handle;
    // Planted only after the bundle is made, since a bundle path that already exists is refused.
    fs::create_symlink(elsewhere / "victim", bundle + "/planted.txt");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(diagnostic->_makeLogFileAtPath(bundle + "/planted.txt", &handle));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't create log file at " + bundle + "/planted.txt\n"),
              std::string::npos);
    EXPECT_FALSE(handle);
    // The old content shows that the target was neither truncated nor written to on the way to the
    // failure.
    EXPECT_EQ(readFile(elsewhere / "victim"), "keep");
}

// A time point for this wall-clock time on 23 December 2026; tm_mon counts from 0, so 11 is
// December. mktime reads the zone in force at the call, so a ZoneEastOfUTC must be constructed
// before this is called. With tm_isdst at -1, mktime itself decides whether daylight saving
// applies.
std::chrono::system_clock::time_point localTime(int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 23;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Gives each test a new bundle with an open event log. A failed assertion in SetUp keeps the test
// body from running, so the tests use the collector without checking it again.
class EventLog : public testing::Test {
protected:
    void SetUp() override {
        diagnostic = NOLTDiagnostic::initWithPath(dir / "VeylaDiagnostic.veyladiag");
        ASSERT_TRUE(diagnostic);
    }
    // Reads the file while the collector still has it open, so the tests also require that an
    // event is in the file once _recordEvent returns.
    std::string log() const { return readFile(dir / "VeylaDiagnostic.veyladiag/diagnostic_log.txt"); }

    TempDir dir;
    // Declared after dir and so destroyed before it: the collector lets go of its log before the
    // folder's destructor runs.
    std::shared_ptr<NOLTDiagnostic> diagnostic;
};

// A zone five hours east of UTC for the clock tests, so that a time rendered in UTC shows.
class ZoneEastOfUTC {
public:
    ZoneEastOfUTC() {
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "XYZ-5", 1);
        ::tzset();
    }
    ~ZoneEastOfUTC() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all; the destructor then removes the variable instead of
    // setting it to some value.
    std::optional<std::string> saved_;
};

TEST_F(EventLog, LinesCarryTheLocalTimeWithoutALeadingZeroInTheHour) {
    // Must stand before the first localTime call: 9:05:03 in this zone is 4:05:03 in UTC, so a log
    // rendered in UTC would show the wrong hour.
    ZoneEastOfUTC zone;
    std::chrono::system_clock::time_point now = localTime(9, 5, 3);
    // The clock holds now by reference, so each assignment below sets the time of the next event.
    diagnostic->setEventClock([&now] { return now; });
    diagnostic->_recordEvent("Starting Veyla diagnostics");
    now = localTime(14, 30, 0);
    diagnostic->_recordEvent("Executing '%@' %d%%", "/bin/chmod -R", 7);
    now = localTime(0, 0, 59);
    diagnostic->_recordEvent("midnight");
    EXPECT_EQ(log(),
              "9:05:03: Starting Veyla diagnostics\n"
              "14:30:00: Executing '/bin/chmod -R' 7%\n"
              "0:00:59: midnight\n");
}

// Trimming comes first, then the arguments are put in, then the message is escaped. "\t%@\r\n"
// shrinks to "%@", the argument brings its own line break, and that break is written as a
// backslash and an "n". A format of nothing but white space still leaves a line with its time.
TEST_F(EventLog, TheFormatIsTrimmedButNotTheArguments) {
    diagnostic->setEventClock([] { return localTime(9, 5, 3); });
    diagnostic->_recordEvent("  End of '%@'\n", "x");
    diagnostic->_recordEvent("End of '%@'", "x");
    diagnostic->_recordEvent("\t%@\r\n", "value\n");
    diagnostic->_recordEvent(" \n ");
    EXPECT_EQ(log(),
              "9:05:03: End of 'x'\n"
              "9:05:03: End of 'x'\n"
              "9:05:03: value\\n\n"  // the argument's line break is kept, escaped
              "9:05:03: \n");
}

// Names from others cannot forge a line, move the reader's terminal or wipe their own line: each
// event stays one line of UTF-8, its message escaped so that it can be undone.
TEST_F(EventLog, NamesWithLineBreaksControlBytesOrNoUTF8StayInOneEscapedLine) {
    diagnostic->setEventClock([] { return localTime(14, 30, 0); });
    // Unescaped, the part after the break would stand on a line of its own and read like a genuine
    // event.
    diagnostic->_recordEvent("Adding %@", "/r/tembrid_x\n14:30:00: Repair completed.crash");
    diagnostic->_recordEvent("Adding %@", "/var/log/bad\xff name\x1b[2J");
    // The backslash is doubled so that a name holding a real backslash followed by "n" can be told
    // from an escaped line break.
    diagnostic->_recordEvent("Adding %@", "/r/back\\slash");
    diagnostic->_recordEvent("Adding %@", "/var/log/caf\xc3\xa9");
    EXPECT_EQ(log(),
              "14:30:00: Adding /r/tembrid_x\\n14:30:00: Repair completed.crash\n"
              "14:30:00: Adding /var/log/bad\\xff name\\x1b[2J\n"
              "14:30:00: Adding /r/back\\\\slash\n"
              "14:30:00: Adding /var/log/caf\xc3\xa9\n");
}

TEST_F(EventLog, AClosedLogLosesTheEventWithAMessage) {
    diagnostic->_recordEvent("before");
    // Closes the log while the collector lives on; the later event is dropped with a message, and
    // the file is not reopened for it.
    diagnostic->_tearDownDiagnosticLog();
    diagnostic->_tearDownDiagnosticLog();  // closing twice does nothing
    testing::internal::CaptureStderr();
    diagnostic->_recordEvent("after");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Trying to log while the diagnostic log is closed\n"),
              std::string::npos);
    EXPECT_EQ(log().find("after"), std::string::npos);
    EXPECT_NE(log().find("before"), std::string::npos);
}

// Sixteen threads record at the same moment; every line in the file is whole and each appears once.
TEST_F(EventLog, SixteenThreadsRecordingLeaveWholeLinesOnly) {
    constexpr int kThreads = 16;
    constexpr int kEvents = 200;
    // Long lines make it more likely that a line written in pieces gets mixed with another
    // thread's.
    const std::string filler(300, '.');
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Holds each thread until all sixteen have arrived; otherwise the first could finish
            // its events before the last has started.
            start.arrive_and_wait();
            for (int i = 0; i < kEvents; ++i) diagnostic->_recordEvent("thread %d event %d %@", t, i, filler);
        });
    for (std::thread& thread : threads) thread.join();

    std::istringstream lines(log());
    // Requires exactly 300 dots at the end, so a line cut short or joined to another doesn't
    // match. Group 1 is the hour; the thread and event numbers are groups 2 and 3.
    const std::regex whole(R"(([0-9]|1[0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]: thread ([0-9]+) event ([0-9]+) \.{300})");
    std::map<std::pair<int, int>, int> seen;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << "torn line: " << line.substr(0, 80);
        ++seen[{std::stoi(m[2]), std::stoi(m[3])}];
    }
    EXPECT_EQ(count, kThreads * kEvents);
    // The line count alone would miss one event lost and another written twice: that still gives
    // 3200 lines, but only 3199 different pairs.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEvents));
    for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key.first << " " << key.second;
}

// The event log is closed when the last reference to the collector goes, wherever that is.
TEST_F(EventLog, IsClosedWhenTheLastReferenceGoes) {
    const std::string logPath = dir / "VeylaDiagnostic.veyladiag/diagnostic_log.txt";
    // Counts this process's descriptors whose /proc link names the log. /proc shows the resolved
    // path, so the comparison needs a dir whose path has no link in it. An entry that can't be
    // read is passed over through ec.
    auto openDescriptorsOnLog = [&] {
        int open = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path(), ec) == logPath) ++open;
        }
        return open;
    };
    EXPECT_EQ(openDescriptorsOnLog(), 1);
    std::shared_ptr<NOLTDiagnostic> held = diagnostic;
    diagnostic.reset();
    EXPECT_EQ(openDescriptorsOnLog(), 1) << "still referenced";
    // Moving held into the closure leaves the thread with the only reference, so the collector is
    // destroyed there and not on the test's thread. The lambda is mutable because reset changes
    // its captured copy, and the join makes sure the log is closed before the descriptors are
    // counted.
    std::thread([last = std::move(held)]() mutable { last.reset(); }).join();
    EXPECT_EQ(openDescriptorsOnLog(), 0);
}

}  // namespace
