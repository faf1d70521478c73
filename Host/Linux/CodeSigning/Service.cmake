# Code signing hashes with libcrypto's SHA-256.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(veyla_linux_host PUBLIC OpenSSL::Crypto)
