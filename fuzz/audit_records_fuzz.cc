// Landlock's denial records as veyla-access reads them (a daemon's log or a file of saved records,
// one record a line; lines of trace_pipe; the runtime's entry log): any text is read without a
// crash, every denial put together is explained, and an entry that a line gives is written as a line
// that reads back as the same entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "Linux/Access/AuditRecords.h"
#include "Linux/Access/Denials.h"
#include "Linux/Access/LandlockTrace.h"
#include "Linux/Sandbox/EntryLog.h"

namespace ll = veyla::access;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    veyla::Dictionary entitlements;
    entitlements["com.zarvo.security.veyla"] = veyla::Value(true);
    const veyla::sandbox::ProfileLocations where{"/home/u", "/home/u/Library/Containers/com.example.A", "/home/u/Applications/A.app",
                                                 "TEAM"};
    auto explain = [&](const ll::LandlockDenial& denial, const ll::LandlockDomain*) {
        if (denial.blockers.empty()) return;
        auto explanation = ll::explainDenial(denial, entitlements, where);
        if (!explanation.suggestion && explanation.noKey.empty()) fuzz::fail("a denial with neither a key nor a reason", denial.path);
    };
    ll::DenialAssembler records(explain);
    ll::TraceAssembler traced(explain, 0);
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (auto record = ll::parseAuditLine(line)) {
            records.flushBefore(record->serial);
            records.add(*record);
        }
        if (auto traceLine = ll::parseTraceLine(line)) traced.add(*traceLine);
        if (auto entry = veyla::sandbox::parseEntryLine(line)) {
            std::string again = veyla::sandbox::entryLine(*entry);
            auto reread = veyla::sandbox::parseEntryLine(std::string_view(again).substr(0, again.size() - 1));
            if (!reread || !(*reread == *entry)) fuzz::fail("an entry does not read back as itself", std::string(line));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    records.flush();
    return 0;
}
