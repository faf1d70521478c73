// The property-list reading benchmark's program (run.sh drives it; compare.py times it):
//   generate DIR [--quick]  writes the inputs and checks that each reads back as generated
//   read FILE               one whole-process read through readPropertyListFile (what is timed);
//                           prints what it took from the kernel and its peak memory
//   expat FILE | pugixml FILE | cat FILE
//                           the XML tokenizers alone on the same file (no handlers, no tree), and
//                           reading the file alone: the floors under the XML read
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <expat.h>
#include <pugixml.hpp>

#include "Foundation/FileDescriptor.h"
#include "PropertyList/PropertyList.h"

using namespace veyla;

namespace {

constexpr std::size_t kTargetXMLBytes = 20u << 20;

// A record of mixed kinds: about 1 KB of XML.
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
    std::string out;
    veyla::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return out;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

bool writeAll(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return f && std::fclose(f) == 0 && ok;
}

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "plist_read_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string bigEndian(std::uint64_t v, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
    return out;
}

std::string keyName(std::size_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "key-%08zu", i);
    return buf;
}

// One dictionary of n keys (key i holds the integer i), the keys stored in the given order.
std::string keysAsXML(const std::vector<std::size_t>& order) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (std::size_t i : order) out += "\t<key>" + keyName(i) + "</key>\n\t<integer>" + std::to_string(i) + "</integer>\n";
    return out + "</dict>\n</plist>\n";
}

std::string keysAsBinary(const std::vector<std::size_t>& order) {
    std::size_t n = order.size();
    // Objects: 0 the dictionary, 1..n the keys, n+1..2n the integers, in the file's key order.
    std::vector<std::uint64_t> offsets;
    std::string out = "bplist00";
    offsets.push_back(out.size());
    out += static_cast<char>(0xDF);
    out.append("\x12").append(bigEndian(n, 4));
    for (std::size_t k = 0; k < n; ++k) out += bigEndian(1 + k, 4);
    for (std::size_t k = 0; k < n; ++k) out += bigEndian(1 + n + k, 4);
    for (std::size_t i : order) {
        offsets.push_back(out.size());
        std::string key = keyName(i);
        out += static_cast<char>(0x50 | 0xF);
        out.append("\x10").append(bigEndian(key.size(), 1)).append(key);
    }
    for (std::size_t i : order) {
        offsets.push_back(out.size());
        out.append("\x12").append(bigEndian(i, 4));
    }
    std::uint64_t table = out.size();
    for (auto offset : offsets) out += bigEndian(offset, 4);
    out += std::string(6, '\0') + '\x04' + '\x04';
    return out + bigEndian(offsets.size(), 8) + bigEndian(0, 8) + bigEndian(table, 8);
}

void checkKeys(const std::string& path, std::size_t n) {
    auto value = plist::readPropertyListFile(path);
    if (!value || !value->isDictionary() || value->dictionary().size() != n) die(path + " does not read back as generated");
    std::size_t i = 0;
    for (const auto& [key, element] : value->dictionary()) {
        if (key != keyName(i) || element.integer().value != static_cast<std::int64_t>(i)) die(path + ": wrong entry " + key);
        ++i;
    }
    if (!value->dictionary().contains(keyName(n / 3))) die(path + ": lookup failed");
}

// Records until their XML form reaches the target size.
Value records(std::size_t targetXMLBytes) {
    Array records;
    std::size_t estimate = 0;
    for (std::size_t i = 0; estimate < targetXMLBytes; ++i) {
        records.push_back(record(i));
        if (i % 1000 == 999)
            estimate = plist::writeXMLPropertyList(Value(Array(records.end() - 1000, records.end())))->size() * (i + 1) / 1000;
    }
    return Value(Dictionary{{"records", Value(std::move(records))}, {"version", Value(1)}});
}

int generate(const std::string& dir, bool quick) {
    Value root = records(kTargetXMLBytes);
    std::string xmlPath = dir + "/records.xml.plist", binaryPath = dir + "/records.binary.plist";
    if (!plist::writeXMLPropertyListAtomically(root, xmlPath)) die("cannot write " + xmlPath);
    // The binary form by Python's plistlib, which stores equal objects once, as binary writers do:
    // of three times as many records, so that it too is a file of about 20 MB.
    Value binaryRoot = records(3 * kTargetXMLBytes);
    std::string binarySource = dir + "/records-for-binary.xml.plist";
    if (!plist::writeXMLPropertyListAtomically(binaryRoot, binarySource)) die("cannot write " + binarySource);
    std::string convert = "python3 -c 'import plistlib,sys; plistlib.dump(plistlib.load(open(sys.argv[1],\"rb\")), "
                          "open(sys.argv[2],\"wb\"), fmt=plistlib.FMT_BINARY)' '" + binarySource + "' '" + binaryPath + "'";
    if (std::system(convert.c_str()) != 0) die("python3 could not write the binary form");
    std::remove(binarySource.c_str());
    for (const auto& [path, expected] : {std::pair{&xmlPath, &root}, std::pair{&binaryPath, &binaryRoot}}) {
        auto back = plist::readPropertyListFile(*path);
        if (!back || !(*back == *expected)) die(*path + " does not read back as generated");
    }
    if (!writeAll(dir + "/empty.xml.plist", *plist::writeXMLPropertyList(Value(Dictionary{})))) die("cannot write");

    std::vector<std::size_t> sizes = quick ? std::vector<std::size_t>{100'000} : std::vector<std::size_t>{100'000, 1'000'000};
    for (std::size_t n : sizes) {
        std::vector<std::size_t> ascending(n);
        for (std::size_t i = 0; i < n; ++i) ascending[i] = i;
        std::vector<std::size_t> descending(ascending.rbegin(), ascending.rend()), random = ascending;
        std::shuffle(random.begin(), random.end(), std::mt19937_64(n));
        for (const auto& [name, order] : {std::pair{"ascending", &ascending}, std::pair{"descending", &descending},
                                          std::pair{"random", &random}}) {
            std::string stem = dir + "/keys-" + std::to_string(n) + "-" + name;
            if (!writeAll(stem + ".xml.plist", keysAsXML(*order)) || !writeAll(stem + ".binary.plist", keysAsBinary(*order)))
                die("cannot write " + stem);
            checkKeys(stem + ".xml.plist", n);
            checkKeys(stem + ".binary.plist", n);
        }
    }
    return 0;
}

void XMLCALL noStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL noEnd(void*, const XML_Char*) {}
void XMLCALL noText(void*, const XML_Char*, int) {}

// Expat with empty handlers, fed as our reader feeds it (pieces of 64 KB read from the file).
int expatAlone(const std::string& path) {
    XML_Parser parser = XML_ParserCreateNS(nullptr, '\x01');
    XML_SetElementHandler(parser, noStart, noEnd);
    XML_SetCharacterDataHandler(parser, noText);
    veyla::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) die("cannot open " + path);
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) die("cannot read " + path);
        ok = XML_Parse(parser, buf.data(), static_cast<int>(n), n == 0) == XML_STATUS_OK;
        if (!ok || n == 0) break;
    }
    XML_ParserFree(parser);
    return ok ? 0 : 1;
}

// pugixml parses a whole buffer in place into its document tree; it cannot be fed in pieces.
int pugixmlAlone(const std::string& path) {
    std::string bytes = readAll(path);
    pugi::xml_document document;
    auto result = document.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_embed_pcdata);
    return result ? 0 : 1;
}

int catAlone(const std::string& path) {
    veyla::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) die("cannot open " + path);
    std::vector<char> buf(1 << 20);
    while (::read(fd.get(), buf.data(), buf.size()) > 0) {
    }
    return 0;
}

// The peak resident memory of this program since it started (VmHWM: unlike getrusage's figure it
// does not include the memory of the process that forked it), printed for compare.py.
bool gPeakPrinted = false;

void printPeak() {
    std::string status = readAll("/proc/self/status");
    std::size_t at = status.find("VmHWM:");
    if (at != std::string::npos) std::printf("peak-kB %ld\n", std::strtol(status.c_str() + at + 6, nullptr, 10));
}

// What this process has taken from the kernel by read calls of any kind (/proc/self/io's rchar:
// read, pread, readv, the loader's reads of libraries), read before anything else is, for compare.py.
void printKernelBytes() {
    std::string io = readAll("/proc/self/io");
    std::size_t at = io.find("rchar:");
    if (at != std::string::npos) std::printf("kernel-bytes %lld\n", std::strtoll(io.c_str() + at + 6, nullptr, 10));
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    if (status == 0 && argc == 3 && std::strcmp(argv[1], "generate") != 0 && !gPeakPrinted) printPeak();
    return status;
}

namespace {

int run(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && (argc == 3 || (argc == 4 && std::strcmp(argv[3], "--quick") == 0)))
        return generate(argv[2], argc == 4);
    if (argc == 3 && mode == "read") {
        auto value = plist::readPropertyListFile(argv[2]);
        if (!value) die(value.error().localizedDescription);
        printKernelBytes();
        // The peak is read while the value lives (freeing it cannot lower the high-water mark):
        // read afterwards, the buffer of the report would make the allocator merge every small
        // block the free returned, work that a command ending there never asks for.
        printPeak();
        gPeakPrinted = true;
        return 0;
    }
    if (argc == 3 && mode == "expat") return expatAlone(argv[2]);
    if (argc == 3 && mode == "pugixml") return pugixmlAlone(argv[2]);
    if (argc == 3 && mode == "cat") return catAlone(argv[2]);
    std::fprintf(stderr, "usage: %s generate DIR [--quick] | read FILE | expat FILE | pugixml FILE | cat FILE\n", argv[0]);
    return 64;
}

}  // namespace
