/*
 * Encodes binary property list objects as raw bytes and joins them into a complete file. The
 * object functions put a marker byte, or the marker and length from sizedHeader, before a
 * big-endian or verbatim body. buildBinary then concatenates the objects, noting where each
 * starts, and appends the offset table and trailer. Nothing is validated, so a caller can encode
 * bad references, sizes or lengths on purpose.
 */
#include "BinaryBuilder.h"

#include <bit>

namespace plisttest {

std::string bigEndian(std::uint64_t v, unsigned width) {
    std::string out(width, '\0');
    // Byte i of v, counted from the low end, lands i places from the right, and bytes beyond width
    // are dropped: 0x0102 in 3 bytes gives 00 01 02, in 1 byte 02.
    for (unsigned i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string sizedHeader(std::uint8_t type, std::uint64_t count) {
    std::string out;
    if (count < 15) {
        out += static_cast<char>(type << 4 | count);
        return out;
    }
    // A low nibble of 15 announces that an integer object with the length follows: 16 characters
    // of ASCII start 5F 10 10.
    out += static_cast<char>(type << 4 | 0xF);
    if (count <= 0xFF) out += '\x10' + bigEndian(count, 1);
    else if (count <= 0xFFFF) out += '\x11' + bigEndian(count, 2);
    else if (count <= 0xFFFFFFFF) out += '\x12' + bigEndian(count, 4);
    else out += '\x13' + bigEndian(count, 8);
    return out;
}

std::string intObject(std::int64_t v) {
    if (v >= 0 && v <= 0xFF) return '\x10' + bigEndian(static_cast<std::uint64_t>(v), 1);
    if (v >= 0 && v <= 0xFFFF) return '\x11' + bigEndian(static_cast<std::uint64_t>(v), 2);
    if (v >= 0 && v <= 0xFFFFFFFF) return '\x12' + bigEndian(static_cast<std::uint64_t>(v), 4);
    // Negative values fail the three range checks above and take 8 bytes of two's complement, so
    // -5 ends in FB.
    return '\x13' + bigEndian(static_cast<std::uint64_t>(v), 8);
}

std::string int16Object(std::uint64_t high, std::uint64_t low) { return '\x14' + bigEndian(high, 8) + bigEndian(low, 8); }
std::string realObject(double d) { return '\x23' + bigEndian(std::bit_cast<std::uint64_t>(d), 8); }
std::string floatObject(float f) { return '\x22' + bigEndian(std::bit_cast<std::uint32_t>(f), 4); }
std::string dateObject(double seconds) { return '\x33' + bigEndian(std::bit_cast<std::uint64_t>(seconds), 8); }
std::string asciiObject(const std::string& s) { return sizedHeader(0x5, s.size()) + s; }
std::string dataObject(const std::string& bytes) { return sizedHeader(0x4, bytes.size()) + bytes; }

std::string utf16Object(const std::u16string& s) {
    std::string out = sizedHeader(0x6, s.size());
    for (char16_t c : s) out += bigEndian(c, 2);
    return out;
}

std::string arrayObject(const std::vector<std::uint64_t>& refs, unsigned refSize) {
    std::string out = sizedHeader(0xA, refs.size());
    for (auto r : refs) out += bigEndian(r, refSize);
    return out;
}

std::string dictObject(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values,
                       unsigned refSize) {
    std::string out = sizedHeader(0xD, keys.size());
    for (auto r : keys) out += bigEndian(r, refSize);
    for (auto r : values) out += bigEndian(r, refSize);
    return out;
}

std::string buildBinary(const BinaryLayout& layout) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& o : layout.objects) {
        offsets.push_back(out.size());
        out += o;
    }
    std::uint64_t table = out.size();
    // Offsets count from the start of the file, so the first object is at 8.
    for (auto off : offsets) out += bigEndian(off, layout.offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(layout.offsetSize);
    out += static_cast<char>(layout.refSize);
    out += bigEndian(layout.objects.size(), 8) + bigEndian(layout.top, 8) + bigEndian(table, 8);
    return out;
}

}  // namespace plisttest
