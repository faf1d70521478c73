// Landlock's trace events: lines captured from this kernel's trace_pipe (landlock-trace.txt: the
// program of landlock-records.txt run again, with the trace events on and audit off) parsed and put
// together into denials.
#include <gtest/gtest.h>

#include "Linux/Access/LandlockTrace.h"
#include "support/TestSupport.h"

namespace {

using namespace veyla;
using namespace veyla::access;

// Takes apart the tracer's text line: command and pid, CPU, flags, seconds since boot, event name,
// and the rest as fields.
TEST(LandlockTrace, LinesAreReadWithTheirTaskTimeAndEvent) {
    auto line = parseTraceLine(" memfd:veyla-run-21318   [005] .....  2112.318960: landlock_deny_access_fs: domain=151667503 same_exec=0 "
                               "logged=1 blockers=read_file dev=254:0 ino=10953585 path=/tmp/acc/home/private-note.txt");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->pid, 21318);
    EXPECT_EQ(line->command, "memfd:veyla-run") << "a dash in the command is the command's";
    EXPECT_DOUBLE_EQ(line->uptime, 2112.318960);
    EXPECT_EQ(line->event, "landlock_deny_access_fs");
    EXPECT_TRUE(line->fields.starts_with("domain=151667503 same_exec=0"));
    // The tracer writes <...> when it does not know the command. That becomes an empty command,
    // and the pid is still read.
    auto unknown = parseTraceLine("           <...>-21317   [014] .....  2112.313616: landlock_enforce_domain: domain=151667503 complete=1");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->command, "");
    EXPECT_EQ(unknown->pid, 21317);
    // Refused are an empty line, a tracer comment, a line with no pid, pid 0, and times that are
    // not a number, are infinite or overflow a double.
    for (const char* bad : {"", "# tracer: nop", "  cat-12 [000] ..... x: landlock_deny_access_fs: domain=1", "cat [000] ..... 1.0: e: f",
                            "  cat-0 [000] ..... 1.0: landlock_deny_access_fs: domain=1",
                            "  cat-12 [000] ..... inf: landlock_deny_access_fs: domain=1",
                            "  cat-12 [000] ..... 1e400: landlock_deny_access_fs: domain=1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseTraceLine(bad));
    }
}

// Feeds the captured trace to a TraceAssembler. No flush follows the loop: a denial is one trace
// line, with no further records to wait for.
TEST(LandlockTrace, TheCapturedEventsBecomeDenialsWithTheirCreator) {
    std::vector<std::pair<LandlockDenial, std::optional<LandlockDomain>>> seen;
    TraceAssembler assembler(
        [&](const LandlockDenial& d, const LandlockDomain* domain) { seen.emplace_back(d, domain ? std::optional(*domain) : std::nullopt); },
        1798880000);
    std::string text = testsupport::readFile(NOLT_SOURCE_DIR "/tests/Host/Linux/Access/landlock-trace.txt");
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        auto line = parseTraceLine(std::string_view(text).substr(start, end - start));
        EXPECT_TRUE(line) << text.substr(start, end - start);
        if (line) assembler.add(*line);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    ASSERT_EQ(seen.size(), 5u);
    for (const auto& [denial, domain] : seen) {
        EXPECT_EQ(denial.domain, "151667503");
        ASSERT_TRUE(domain) << "the enforcing task is the creator";
        EXPECT_EQ(domain->creatorPid, 21317);
    }
    // The events name rights without a group, as in blockers=read_file, and the denial adds "fs."
    // so that it reads like one from an audit record.
    EXPECT_EQ(seen[0].first.blockers, (std::vector<std::string>{"fs.write_file", "fs.read_file"}));
    EXPECT_EQ(seen[0].first.path, "/dev/tty");
    // Trace times count from boot, so the start time given to the assembler is added: an uptime of
    // 2112 and a fraction becomes 1798882112, with the fraction dropped.
    EXPECT_EQ(seen[0].first.seconds, 1798880000 + 2112);
    EXPECT_EQ(seen[1].first.path, "/tmp/acc/home/private-note.txt");
    // The denied task is a child, with another pid than the creator's 21317.
    EXPECT_EQ(seen[1].first.taskPid, 21318);
    EXPECT_EQ(seen[1].first.taskCommand, "memfd:veyla-run");
    EXPECT_EQ(seen[2].first.path, "/tmp/acc/home/a b/f") << "the tracer's octal escape is undone";
    EXPECT_EQ(seen[2].first.taskCommand, "") << "no lookups were given";
    EXPECT_EQ(seen[3].first.blockers, std::vector<std::string>{"net.connect_tcp"});
    EXPECT_EQ(seen[3].first.port, 9);
    EXPECT_EQ(seen[3].first.address, "") << "the events carry no address";
    EXPECT_EQ(seen[4].first.blockers, std::vector<std::string>{"scope.signal"});
    // For a signal the denial also names the process it was aimed at.
    EXPECT_EQ(seen[4].first.otherPid, 1);
    EXPECT_EQ(seen[4].first.otherCommand, "process_api");
}

}  // namespace
