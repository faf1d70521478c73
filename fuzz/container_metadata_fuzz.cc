// Container metadata: any bytes in "Container.plist" are read or refused with an error; what was read
// is written back and reads back equal, entries this store does not know included.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "Foundation/OpenFolder.h"
#include "Linux/Containers/ContainerMetadata.h"
#include "FuzzCheck.h"

namespace {

char gContainer[] = "/tmp/nolt-fuzz-metadata-XXXXXX";

// Made once; a plain array, so that it outlives the static objects when the exit handler runs.
std::string container() {
    static const bool made = [] {
        if (!mkdtemp(gContainer)) fuzz::fail("cannot make the temporary container");
        std::atexit([] {
            unlink((std::string(gContainer) + "/Container.plist").c_str());
            rmdir(gContainer);
        });
        return true;
    }();
    (void)made;
    return gContainer;
}

bool sameMetadata(const veyla::containers::ContainerMetadata& a, const veyla::containers::ContainerMetadata& b) {
    auto sameOptionalDictionary = [](const auto& x, const auto& y) {
        return x.has_value() == y.has_value() && (!x || fuzz::identical(veyla::Value(*x), veyla::Value(*y)));
    };
    return a.schemaVersion == b.schemaVersion && a.identifier == b.identifier && a.requirementTexts == b.requirementTexts &&
           a.sandboxProfileData == b.sandboxProfileData &&
           sameOptionalDictionary(a.sandboxProfileDataValidationInfo, b.sandboxProfileDataValidationInfo) &&
           a.migrated == b.migrated && fuzz::identical(veyla::Value(a.otherEntries), veyla::Value(b.otherEntries));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file = container() + "/Container.plist";
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        if (size && std::fwrite(data, 1, size, f) != size) fuzz::fail("cannot write the input");
        std::fclose(f);
    } else {
        fuzz::fail("cannot write the input");
    }
    auto folder = veyla::OpenFolder::open(container());
    if (!folder) fuzz::fail("cannot open the temporary container", folder.error().localizedDescription);
    auto read = veyla::containers::readContainerMetadata(*folder);
    if (!read) {
        if (read.error().localizedDescription.empty()) fuzz::fail("a refusal without a reason");
        return 0;
    }
    auto written = veyla::containers::writeContainerMetadata(*folder, *read, std::nullopt);
    if (!written) {
        // Metadata holding what the XML form cannot carry may be refused; the file then stays as it was.
        if (written.error().localizedDescription.empty()) fuzz::fail("a refusal to write without a reason");
        std::string now;
        if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) now.append(buf, n);
            std::fclose(f);
        }
        if (now != std::string(reinterpret_cast<const char*>(data), size)) fuzz::fail("a refused write changed the file");
        return 0;
    }
    auto again = veyla::containers::readContainerMetadata(*folder);
    if (!again) fuzz::fail("written metadata does not read back", again.error().localizedDescription);
    if (!sameMetadata(*read, *again)) fuzz::fail("the metadata changed in the round trip");
    return 0;
}
