// access_bench N...: for each N, reads N audit record lines (the events captured from the kernel in
// tests/Host/Linux/Access, repeated with their serials and domains renumbered, a new domain every
// 100 events), puts them together into denials and explains each for the application the records
// came from. Prints "records N: SECONDS s, DENIALS denials" a count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Foundation/Format.h"
#include "Linux/Access/AuditRecords.h"
#include "Linux/Access/Denials.h"

namespace {

using namespace veyla;

std::vector<std::string> capturedEvents() {
    std::ifstream in(ACCESS_RECORDS_PATH);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// count record lines: the captured ones again and again, each pass with serials after the last.
std::string recordsText(const std::vector<std::string>& captured, std::size_t count) {
    std::string text;
    text.reserve(count * 200);
    std::size_t serial = 0, pass = 0;
    for (std::size_t made = 0; made < count; ++pass) {
        const std::string domain = format("%llx", 0x151634a0dull + pass / 100);
        for (const auto& line : captured) {
            if (made == count) break;
            std::string copy = line;
            auto colon = copy.find(':', copy.find("audit("));
            auto close = copy.find(')', colon);
            copy.replace(colon + 1, close - colon - 1, std::to_string(serial + std::stoull(copy.substr(colon + 1, close - colon - 1))));
            if (auto at = copy.find("151634a0d"); at != std::string::npos) copy.replace(at, 9, domain);
            text += copy;
            text += '\n';
            ++made;
        }
        serial += 10;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const auto captured = capturedEvents();
    if (captured.empty()) return 1;
    Dictionary entitlements;
    entitlements["com.zarvo.security.veyla"] = Value(true);
    const sandbox::ProfileLocations where{"/tmp/acc/home", "/tmp/acc/home/Library/Containers/com.example.Reader",
                                          "/tmp/acc/home/Applications/Reader.app", "ZARVOTEAM1"};
    for (int i = 1; i < argc; ++i) {
        const std::size_t count = std::strtoull(argv[i], nullptr, 10);
        const std::string text = recordsText(captured, count);
        std::size_t denials = 0, keys = 0;
        const auto start = std::chrono::steady_clock::now();
        access::DenialAssembler assembler([&](const access::LandlockDenial& denial, const access::LandlockDomain* domain) {
            ++denials;
            if (!domain) return;
            auto explanation = access::explainDenial(denial, entitlements, where);
            if (explanation.suggestion) ++keys;
        });
        std::string_view rest = text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            if (auto record = access::parseAuditLine(rest.substr(0, end))) assembler.add(*record);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        assembler.flush();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("records %zu: %.6f s, %zu denials, %zu with a key\n", count, seconds, denials, keys);
    }
    return 0;
}
