// The record of verified files: any body, made to pass its digest line so that the parser behind
// it is what gets explored, is refused or read; what is read is written again and reads back equal.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Linux/CodeSigning/Sha256.h"
#include "Linux/CodeSigning/VerifiedRecord.h"
#include "FuzzCheck.h"

namespace {

constexpr const char* kBundle = "/Applications/Fuzz.app";

struct stat bundleStatus() {
    struct stat st {};
    st.st_dev = 2049;
    st.st_ino = 4242;
    st.st_mode = S_IFDIR | 0755;
    return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using veyla::codesigning::VerifiedRecord;
    const struct stat bundle = bundleStatus();
    std::string body(reinterpret_cast<const char*>(data), size);
    std::string stored = body + "end " + veyla::codesigning::sha256Hex(body) + "\n";
    // The digest line is checked first: a body stored with another line is never read.
    std::string altered = stored;
    altered[altered.size() - 2] = altered[altered.size() - 2] == '0' ? '1' : '0';
    if (VerifiedRecord::parse(altered, kBundle, bundle)) fuzz::fail("a record whose digest does not match was read");
    auto read = VerifiedRecord::parse(stored, kBundle, bundle);
    if (!read) return 0;
    auto again = VerifiedRecord::parse(read->serialise(), kBundle, bundle);
    if (!again) fuzz::fail("a record written again does not read back");
    if (!(*again == *read)) fuzz::fail("the record changed in the round trip");
    return 0;
}
