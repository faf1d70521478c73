// Late work still running when the process ends: the exit neither waits for it nor crashes under it.
// The test runs this test program again as a child, which abandons busy work and exits at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "Foundation/Log.h"
#include "ImpatientExecutor/ImpatientExecutor.h"
#include "NOLTDiagnostic/NOLTDiagnostic.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* kChildVariable = "NOLT_EXECUTOR_EXIT_CHILD";

// In the child: work that records, logs and formats without pause for five minutes, abandoned after
// a moment, and the process ended through exit (static destructors run while the work goes on).
[[noreturn]] void abandonBusyWorkAndExit(const std::string& folder) {
    veyla::setLogProgramName("a program name too long to be kept inside the string object");
    auto diagnostic = nolt::NOLTDiagnostic::initWithPath(folder + "/VeylaDiagnostic.veyladiag");
    if (!diagnostic) std::_Exit(3);
    for (int step = 0; step < 4; ++step) {
        nolt::ImpatientExecutor::executeBlock(
            [diagnostic, step] {
                auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
                for (long i = 0; std::chrono::steady_clock::now() < until; ++i) {
                    diagnostic->_recordEvent("step %d event %ld", step, i);
                    if (i % 64 == 0) veyla::log("step %d still busy", step);
                }
            },
            0.05, [] { veyla::log("busy work appears stalled, moving on..."); });
    }
    diagnostic.reset();  // the late steps still hold the collector
    std::exit(0);
}

TEST(ImpatientExecutorAtExit, LateWorkNeitherHoldsUpNorCrashesTheExit) {
    if (const char* folder = std::getenv(kChildVariable)) abandonBusyWorkAndExit(folder);

    testsupport::TempDir dir;
    testsupport::ProcessOptions options;
    options.env[kChildVariable] = dir.path();
    options.timeoutSeconds = 60;
    auto start = std::chrono::steady_clock::now();
    testsupport::ProcessResult child = testsupport::runProcess(
        "/proc/self/exe", {"--gtest_filter=ImpatientExecutorAtExit.LateWorkNeitherHoldsUpNorCrashesTheExit"}, options);
    EXPECT_EQ(child.status, 0) << "signal " << child.signal << "\n" << child.err.substr(child.err.size() > 4000 ? child.err.size() - 4000 : 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_NE(child.err.find("busy work appears stalled, moving on..."), std::string::npos);
    EXPECT_NE(testsupport::readFile(dir / "VeylaDiagnostic.veyladiag/diagnostic_log.txt").find(": step 3 event 0\n"),
              std::string::npos);
}

}  // namespace
