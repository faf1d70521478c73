/*
 * Computes SHA-256 with nettle over bytes in memory or over the rest of an open descriptor, and
 * returns 64 lower-case hex digits. Both entry points feed a context of their own and end in the
 * same finishing step, so equal bytes give equal text by either route.
 */
#include "Linux/CodeSigning/Sha256.h"

#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>

namespace veyla::codesigning {

namespace {

std::string hexOf(const std::uint8_t* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        // The high half goes first and leading zeros stay: 0x05 gives "05", 0xA3 gives "a3".
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0xF]);
    }
    return hex;
}

std::string finish(sha256_ctx& context) {
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    return hexOf(digest, sizeof digest);
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return finish(context);
}

Result<std::string> sha256HexOfDescriptor(int fd, const std::string& displayPath) {
    sha256_ctx context;
    sha256_init(&context);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal that arrives before any data leaves the digest untouched, so the read is
            // just repeated.
            if (errno == EINTR) continue;
            return failure(Error::posix(errno, "read " + displayPath, displayPath));
        }
        if (n == 0) break;
        sha256_update(&context, static_cast<size_t>(n), reinterpret_cast<const std::uint8_t*>(buffer));
    }
    return finish(context);
}

}  // namespace veyla::codesigning
