// The driver's word handling: any words (split at NUL bytes) end in a documented exit status with
// no internal error, and a word is only ever printed, never read as a format.
//
// Runs the real Linux host under a temporary home. Words that would leave that sandbox are dropped:
// "--leaks" re-executes the process, "-l" replaces /tmp/nolt.log, and "diagnose" collects from the
// whole machine.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ftw.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Driver.h"
#include "FuzzCheck.h"
#include "Interfaces/Host.h"
#include "Linux/LinuxHost.h"
#include "Output.h"

namespace {

std::string gHome;

void removeHome() {
    nftw(
        gHome.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

bool known(const std::string& w) {
    static const std::set<std::string> commands = {"container", "diagnose", "symlink", "sandbox", "entitlement", "help", "-p", "-l"};
    return commands.contains(w);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/nolt-fuzz-home-XXXXXX";
    if (!mkdtemp(pattern)) fuzz::fail("cannot make the temporary home");
    gHome = pattern;
    mkdir((gHome + "/Applications").c_str(), 0755);
    setenv("HOME", gHome.c_str(), 1);
    std::atexit(removeHome);
    veyla::setCurrentHost(veyla::makeLinuxHost());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"nolt"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && words.size() < 24) {
        auto cut = rest.find('\0');
        std::string word(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (word == "--leaks" || word == "-l" || word == "diagnose") continue;
        words.push_back(std::move(word));
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    char *outText = nullptr, *errText = nullptr;
    std::size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    nolt::setOutputStreams(out, err);
    nolt::setDisplayAbsolutePaths(false);
    int status = nolt::runDriver(static_cast<int>(words.size()), argv.data());
    nolt::setOutputStreams(nullptr, nullptr);
    std::fclose(out);
    std::fclose(err);
    std::string errors(errText, errSize);
    std::free(outText);
    std::free(errText);

    static const std::set<int> documented = {0, 1, 64, 65, 66, 69, 70, 71, 72, 78, 81};
    if (!documented.contains(status)) fuzz::fail("an undocumented exit status", std::to_string(status) + "\n" + errors);
    // An exception that escaped a command ends in 70 with this line (a word echoed in a usage error
    // ends in 64, so the words cannot fake it).
    if (status == 70 && ("\n" + errors).find("\nnolt: internal error: ") != std::string::npos)
        fuzz::fail("an internal error", errors);
    // An unknown command is named back exactly as given, whatever placeholders it holds.
    if (words.size() > 1 && !known(words[1])) {
        std::string want = "nolt: unknown command \"" + words[1] + "\"\n";
        if (!errors.starts_with(want)) fuzz::fail("an unknown command was not named back as given", errors);
    }
    return 0;
}
