# Code signing hashes with nettle's SHA-256, linked statically: every nolt run loads the host, and a
# shared crypto library would cost more at start-up than the whole command.
find_library(NETTLE_STATIC NAMES libnettle.a REQUIRED)
target_link_libraries(veyla_linux_host PUBLIC ${NETTLE_STATIC})
