#include "Base64.h"

#include <nettle/base64.h>

namespace veyla::plist {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Clears the bits that the last character before padding carries beyond the last byte: a property
// list's reader has always ignored them, where the library refuses them.
void clearLeftoverBits(std::string& text) {
    const std::size_t pads = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (pads == 0 || text.size() < pads + 1) return;
    char& last = text[text.size() - pads - 1];
    const int value = sextet(last);
    if (value < 0) return;  // malformed: the library says so
    last = kAlphabet[value & (pads == 2 ? 0x30 : 0x3C)];
}

}  // namespace

std::optional<Data> decodeBase64(std::string_view text) {
    // The format allows XML white space only; the library also skips form feeds and vertical tabs.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '\f' || c == '\v') return std::nullopt;
        compact += c;
    }
    clearLeftoverBits(compact);
    base64_decode_ctx context;
    base64_decode_init(&context);
    Data out(BASE64_DECODE_LENGTH(compact.size()));
    std::size_t length = out.size();
    if (!base64_decode_update(&context, &length, out.data(), compact.size(), compact.data()) || !base64_decode_final(&context))
        return std::nullopt;
    out.resize(length);
    return out;
}

void appendBase64(std::string& out, const std::uint8_t* bytes, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + BASE64_ENCODE_RAW_LENGTH(size));
    base64_encode_raw(out.data() + at, size, bytes);
}

}  // namespace veyla::plist
