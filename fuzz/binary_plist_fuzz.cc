// Binary property lists: never a crash, a leak or a hang, whatever the offsets, counts and
// references say; the reader of any bytes agrees with the binary reader, and so does the binary
// reader reading through a window of a few small pieces, as it reads a file; what was read survives
// being written as XML and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "FuzzCheck.h"
#include "PlistRoundTrip.h"
#include "PropertyList/BinaryReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto value = veyla::plist::readBinaryPropertyList(bytes);
    if (bytes.starts_with("bplist00")) {
        auto any = veyla::plist::readPropertyList(bytes);
        if (any.has_value() != value.has_value() || (value && !fuzz::identical(*value, *any)))
            fuzz::fail("readPropertyList and the binary reader disagree");
    }
    // Pieces of 8 bytes, so that most objects span two or more of them or are replaced before the next.
    veyla::plist::ReadAt readAt = [&](std::uint64_t offset, char* buf, std::size_t length) -> ssize_t {
        if (offset >= bytes.size()) return 0;
        std::size_t n = std::min<std::size_t>(length, bytes.size() - offset);
        std::memcpy(buf, bytes.data() + offset, n);
        return static_cast<ssize_t>(n);
    };
    auto windowed = veyla::plist::readBinaryPropertyList(bytes.size(), readAt, "input", {8, 3});
    if (windowed.has_value() != value.has_value() || (value && !fuzz::identical(*value, *windowed)) ||
        (!value && windowed.error().localizedDescription != value.error().localizedDescription))
        fuzz::fail("the binary reader reads differently through a window");
    if (value) fuzz::checkXMLRoundTrip(*value);
    return 0;
}
