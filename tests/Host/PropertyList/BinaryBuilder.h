// Hand-assembled binary property lists for the reader's tests: objects given as raw bytes, laid out
// with an offset table and a trailer whose fields a test may then damage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plisttest {

struct BinaryLayout {
    std::vector<std::string> objects;  // raw bytes of each object, in object-number order
    std::uint64_t top = 0;
    unsigned refSize = 1;
    unsigned offsetSize = 1;
};

// The file: "bplist00", the objects, the offset table, the 32-byte trailer.
std::string buildBinary(const BinaryLayout& layout);

// Raw objects. Lengths of 15 and more use the extended form.
std::string intObject(std::int64_t v);  // 1, 2, 4 or 8 bytes as the value needs
std::string int16Object(std::uint64_t high, std::uint64_t low);
std::string realObject(double d);
std::string floatObject(float f);
std::string dateObject(double seconds);
std::string asciiObject(const std::string& s);
std::string utf16Object(const std::u16string& s);
std::string dataObject(const std::string& bytes);
std::string arrayObject(const std::vector<std::uint64_t>& refs, unsigned refSize = 1);
std::string dictObject(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values,
                       unsigned refSize = 1);
// The marker and length of a sized object (type nibble 0x4, 0x5, 0x6, 0xA, 0xD) without its body.
std::string sizedHeader(std::uint8_t type, std::uint64_t count);
std::string bigEndian(std::uint64_t v, unsigned width);

}  // namespace plisttest
