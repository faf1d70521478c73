/*
 * Converts between bytes and Base64 text, six bits a character. Decoding classifies each character
 * through a table built at compile time from the same alphabet that encoding indexes, so the two
 * directions stay in step. The decoder gathers sextets into a group and writes bytes once four
 * sextets or the closing padding complete it; a failure discards what was decoded so far. The
 * encoder takes three bytes at a time and pads a remainder of one or two.
 */
#include "Base64.h"

#include <array>

namespace veyla::plist {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Markers lie above 63, so none can be mistaken for a sextet.
constexpr std::uint8_t kInvalid = 0xFF, kSpace = 0xFE, kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> makeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = i;
    table[' '] = table['\t'] = table['\r'] = table['\n'] = kSpace;
    table['='] = kPad;
    return table;
}

constexpr auto kTable = makeTable();

}  // namespace

std::optional<Data> decodeBase64(std::string_view text) {
    Data out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int filled = 0;   // sextets in the current group
    int padding = 0;  // "=" seen; only white space may follow the group they close
    for (unsigned char c : text) {
        std::uint8_t v = kTable[c];
        if (v == kSpace) continue;
        if (v == kInvalid) return std::nullopt;
        if (v == kPad) {
            // Padding closes a group of two or three sextets.
            if (filled + padding < 2) return std::nullopt;
            // In "QQ==" filled stays 2 while padding goes to 1, then 2, which closes the group; a
            // further "=" takes the sum past 4 and fails.
            if (++padding + filled > 4) return std::nullopt;
            if (filled + padding == 4) {
                // Two sextets hold 12 bits: "QQ" gives 1040, and 1040 >> 4 is 65. The four low
                // bits are dropped whatever they hold, so "QR==" yields the same byte.
                if (filled == 2) out.push_back(static_cast<std::uint8_t>(group >> 4));
                else {
                    out.push_back(static_cast<std::uint8_t>(group >> 10));
                    out.push_back(static_cast<std::uint8_t>(group >> 2));
                }
                filled = 4;  // marks the end: nothing but white space may follow
            }
            continue;
        }
        if (padding) return std::nullopt;
        group = (group << 6) | v;
        if (++filled == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            filled = 0;
        }
    }
    if (padding) {
        if (filled != 4) return std::nullopt;  // a group left open: "QQ=" without its second "="
    } else if (filled != 0) {
        return std::nullopt;
    }
    return out;
}

void appendBase64(std::string& out, const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t g = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[g >> 18];
        out += kAlphabet[(g >> 12) & 63];
        out += kAlphabet[(g >> 6) & 63];
        out += kAlphabet[g & 63];
    }
    if (size - i == 1) {
        // The last byte sits at the top of the group with zeros below: 65 gives sextets 16 and 16,
        // "QQ==".
        std::uint32_t g = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[g >> 18];
        out += kAlphabet[(g >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        std::uint32_t g = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[g >> 18];
        out += kAlphabet[(g >> 12) & 63];
        out += kAlphabet[(g >> 6) & 63];
        out += '=';
    }
}

}  // namespace veyla::plist
