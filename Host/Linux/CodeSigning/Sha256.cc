#include "Linux/CodeSigning/Sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace veyla::codesigning {

namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

std::string hexOf(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0xF]);
    }
    return hex;
}

// libcrypto fails here only when out of memory; that is not an input error, so it ends the process.
DigestContext newContext() {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) std::abort();
    return context;
}

std::string finish(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) std::abort();
    return hexOf(digest, length);
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    DigestContext context = newContext();
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) std::abort();
    return finish(context.get());
}

Result<std::string> sha256HexOfDescriptor(int fd, const std::string& displayPath) {
    DigestContext context = newContext();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(Error::posix(errno, "read " + displayPath, displayPath));
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n)) != 1) std::abort();
    }
    return finish(context.get());
}

}  // namespace veyla::codesigning
