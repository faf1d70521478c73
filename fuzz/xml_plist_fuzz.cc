// XML property lists: never a crash, a leak or a hang; the whole document and the same bytes fed
// in pieces give the same result; what was read survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "PlistRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto whole = veyla::plist::readXMLPropertyList(bytes);

    // Piece lengths from 1 to 64 bytes, chosen by the input so that every cut point gets tried.
    std::size_t piece = 1 + (size == 0 ? 0 : (data[size / 2] ^ size) % 64);
    veyla::plist::XMLPropertyListParser parser;
    for (std::size_t at = 0; at < size; at += piece)
        if (!parser.feed(bytes.substr(at, piece))) break;
    auto split = parser.finish();

    if (whole.has_value() != split.has_value())
        fuzz::fail("whole and split parsing disagree", whole ? "whole read, split failed: " + split.error().localizedDescription
                                                             : "split read, whole failed: " + whole.error().localizedDescription);
    if (!whole) return 0;
    if (!fuzz::identical(*whole, *split)) fuzz::fail("whole and split parsing give different values");
    fuzz::checkXMLRoundTrip(*whole);
    return 0;
}
