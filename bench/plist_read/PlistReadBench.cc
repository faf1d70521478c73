// Generates a property list of about 20 MB (mixed kinds, nested), writes it as XML and, through
// Python's plistlib, as binary, then times our reader against plistlib on the same files and
// reports our peak memory against the file size. Usage: plist_read_bench <work folder>.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "PropertyList/PropertyList.h"

using namespace veyla;

namespace {

constexpr std::size_t kTargetXMLBytes = 20u << 20;

Value record(std::size_t i) {
    Data blob(16 + i % 48);
    for (std::size_t k = 0; k < blob.size(); ++k) blob[k] = static_cast<std::uint8_t>(i * 31 + k);
    Array tags;
    for (std::size_t k = 0; k < 1 + i % 5; ++k) tags.emplace_back("tag-" + std::to_string((i + k) % 97));
    Array samples;
    for (std::size_t k = 0; k < 8; ++k) samples.emplace_back(static_cast<long long>(i * k) - 1000);
    return Value(Dictionary{
        {"identifier", Value("com.zarvo.item." + std::to_string(i))},
        {"title", Value(i % 3 ? "Plain title " + std::to_string(i) : "Ünïcödé tïtle — 日本語 " + std::to_string(i))},
        {"index", Value(static_cast<long long>(i))},
        {"big", Value(Integer::fromUnsigned(UINT64_MAX - i))},
        {"score", Value(static_cast<double>(i) / 7.0)},
        {"enabled", Value(i % 2 == 0)},
        {"modified", Value(Date{600000000.0 + static_cast<double>(i)})},
        {"blob", Value(std::move(blob))},
        {"tags", Value(std::move(tags))},
        {"nested", Value(Dictionary{{"level", Value(Dictionary{{"samples", Value(std::move(samples))},
                                                               {"note", Value("a & b < c")}})}})},
    });
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long maxRSSKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (pclose(pipe) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return out;
}

// Child mode: one read of the file through readPropertyListFile, timed, with the peak memory.
int measure(const std::string& path, int iterations) {
    long baseline = maxRSSKilobytes();
    double best = 1e9;
    for (int i = 0; i < iterations; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto value = plist::readPropertyListFile(path);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!value) {
            std::fprintf(stderr, "read failed: %s\n", value.error().localizedDescription.c_str());
            return 1;
        }
        best = std::min(best, seconds);
    }
    std::printf("%.6f %ld %ld\n", best, maxRSSKilobytes(), baseline);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], std::atoi(argv[3]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <work folder>\n", argv[0]);
        return 64;
    }
    std::string dir = argv[1];
    std::string xmlPath = dir + "/bench.xml.plist", binaryPath = dir + "/bench.binary.plist";

    // Records until the XML form reaches the target size (about 1.5 KB of XML each).
    Array records;
    std::size_t estimate = 0;
    for (std::size_t i = 0; estimate < kTargetXMLBytes; ++i) {
        records.push_back(record(i));
        if (i % 1000 == 999) estimate = plist::writeXMLPropertyList(Value(Array(records.end() - 1000, records.end())))->size() * (i + 1) / 1000;
    }
    Value root(Dictionary{{"records", Value(std::move(records))}, {"version", Value(1)}});
    if (!plist::writeXMLPropertyListAtomically(root, xmlPath)) return 1;
    run("python3 -c 'import plistlib,sys; plistlib.dump(plistlib.load(open(sys.argv[1],\"rb\")), open(sys.argv[2],\"wb\"), "
        "fmt=plistlib.FMT_BINARY)' '" + xmlPath + "' '" + binaryPath + "'");
    // Both files must hold what was generated.
    for (const auto& path : {xmlPath, binaryPath}) {
        auto back = plist::readPropertyListFile(path);
        if (!back || !(*back == root)) {
            std::fprintf(stderr, "%s does not read back as generated\n", path.c_str());
            return 1;
        }
    }

    std::printf("machine: %ld processors\n", sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-7s %10s %12s %14s %8s %14s %10s\n", "format", "size MB", "ours s", "plistlib s", "speedup",
                "peak RSS MB", "RSS/size");
    for (const auto& [name, path] : {std::pair{"xml", xmlPath}, std::pair{"binary", binaryPath}}) {
        double size = static_cast<double>(readAll(path).size());
        double ours = 0;
        long peakKB = 0, baseKB = 0;
        std::sscanf(run("'/proc/" + std::to_string(getpid()) + "/exe' --measure '" + path + "' 10").c_str(), "%lf %ld %ld",
                    &ours, &peakKB, &baseKB);
        double theirs = std::stod(run(
            "python3 -c 'import plistlib,sys,time\n"
            "d=open(sys.argv[1],\"rb\").read()\n"
            "best=1e9\n"
            "for i in range(3):\n"
            "    t=time.perf_counter(); plistlib.loads(d); best=min(best,time.perf_counter()-t)\n"
            "print(best)' '" + path + "'"));
        std::printf("%-7s %10.2f %12.4f %14.4f %7.1fx %14.1f %9.2fx\n", name, size / 1048576, ours, theirs, theirs / ours,
                    static_cast<double>(peakKB) / 1024, static_cast<double>(peakKB) * 1024 / size);
        std::printf("        (peak RSS above the process's %.1f MB at start: %.1f MB, %.2fx the file)\n",
                    static_cast<double>(baseKB) / 1024, static_cast<double>(peakKB - baseKB) / 1024,
                    static_cast<double>(peakKB - baseKB) * 1024 / size);
    }
    return 0;
}
