// Binary property lists: never a crash, a leak or a hang, whatever the offsets, counts and
// references say; the reader of any bytes agrees with the binary reader; what was read survives
// being written as XML and read again unchanged.
#include <cstddef>
#include <cstdint>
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
    if (value) fuzz::checkXMLRoundTrip(*value);
    return 0;
}
