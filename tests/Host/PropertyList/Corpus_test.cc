// Our reader against the property-list corpus: real files from the suites of other readers, with
// what an independent reader (EXPECTED.tsv) decoded from each. We must agree on accept or reject
// and on the value, except for the files in kDeliberateDifferences.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "PropertyList/PropertyList.h"
#include "Summary.h"
#include "support/TestSupport.h"

using namespace veyla;

namespace {

// The shared folder beside the checkout; NOLT_SHARED_DIR in the environment points elsewhere (a
// worktree whose neighbour is not the shared folder).
const std::string kCorpus = std::string(std::getenv("NOLT_SHARED_DIR") ? std::getenv("NOLT_SHARED_DIR") : NOLT_SHARED_DIR) +
                            "/corpus/plists";

struct Expected {
    std::string format, result, rootKind, summary;
};

std::map<std::string, Expected> readExpected() {
    std::map<std::string, Expected> rows;
    std::ifstream in(kCorpus + "/EXPECTED.tsv");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
        if (cells.size() != 5) {
            ADD_FAILURE() << "malformed EXPECTED.tsv row: " << line;
            continue;
        }
        rows[cells[0]] = {cells[1], cells[2], cells[3], cells[4]};
    }
    return rows;
}

// Where we decide otherwise than the reference reader, and why.
struct Difference {
    bool weAccept;
    // When we accept: the file whose expected summary our value must match.
    const char* sameValueAs;
    const char* reason;
};

const std::map<std::string, Difference> kDeliberateDifferences = {
    // The origin suites expect cyclic references to be rejected; the reference reader builds
    // self-referential containers, which our value model (deep copies) cannot hold.
    {"libplist__recursion.bplist", {false, nullptr, "cyclic object references"}},
    {"rust-plist__binary_circular_array.plist", {false, nullptr, "cyclic object references"}},
    // Character data directly inside <plist> is not a value; the reference reader ignores it and
    // returns no value at all, which is no property list either.
    {"rust-plist__xml_entity_error.plist", {false, nullptr, "text directly inside <plist>"}},
    // Base64 with junk characters in the middle: we accept only the alphabet, padding and white
    // space, where the reference reader skips whatever it does not know.
    {"libplist__clusterfuzz-testcase-4663876528373760", {false, nullptr, "junk characters in <data>"}},
    // UIDs belong to object archives; the value model has no kind for them.
    {"libplist__uid.bplist", {false, nullptr, "UID objects are not supported"}},
    // Valid per its suite: UTF-16LE without a byte-order mark. The XML parser recognises the
    // encoding from the first characters; the reference reader's format sniffer does not. It holds
    // the same value as its big-endian twin.
    {"dd-plist__test-xml-utf-16le.plist", {true, "dd-plist__test-xml-utf-16be-bom.plist", "UTF-16LE without BOM"}},
};

TEST(PropertyListCorpus, AgreesWithTheReferenceReader) {
    if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
    auto expected = readExpected();
    ASSERT_GT(expected.size(), 100u);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        std::string name = entry.path().filename().string();
        if (name == "EXPECTED.tsv" || name == "SOURCES.md" || name == "SHA256SUMS") continue;
        ++files;
        SCOPED_TRACE(name);
        auto row = expected.find(name);
        ASSERT_NE(row, expected.end()) << "file not in EXPECTED.tsv";
        auto value = plist::readPropertyListFile(entry.path().string());
        if (!value) {
            // Every rejection carries a reason in the property-list domain.
            EXPECT_EQ(value.error().domain, plist::QuPropertyListErrorDomain);
            EXPECT_GT(value.error().localizedDescription.size(), name.size() + 10) << value.error().localizedDescription;
        }
        if (auto difference = kDeliberateDifferences.find(name); difference != kDeliberateDifferences.end()) {
            const Difference& d = difference->second;
            ASSERT_EQ(bool(value), d.weAccept) << d.reason << ": "
                                               << (value ? plisttest::summary(*value) : value.error().localizedDescription);
            if (d.weAccept) {
                EXPECT_EQ(plisttest::summary(*value), expected.at(d.sameValueAs).summary);
            }
            continue;
        }
        if (row->second.result == "error") {
            EXPECT_FALSE(value) << "accepted: " << plisttest::summary(*value);
            continue;
        }
        ASSERT_TRUE(value) << value.error().localizedDescription;
        EXPECT_EQ(plisttest::summary(*value), row->second.summary);
    }
    EXPECT_EQ(files, expected.size()) << "EXPECTED.tsv lists files that are missing";
    for (const auto& [name, d] : kDeliberateDifferences) EXPECT_TRUE(expected.contains(name)) << name;
}

TEST(PropertyListCorpus, SummaryRealsFollowReprNotation) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},           {10000.0, "10000.0"}, {0.1, "0.1"},         {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},    {0.0001, "0.0001"},   {-2.5, "-2.5"},       {2.352535353543534e+19, "2.352535353543534e+19"},
        {123456789012345.6, "123456789012345.6"},     {1e300, "1e+300"},    {-0.0, "-0.0"},
    };
    for (auto [d, text] : cases) EXPECT_EQ(plisttest::reprReal(d), text);
}

}  // namespace
