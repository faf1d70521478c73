#include "ScrivloApp.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scrivlo {

namespace {

bool shouldWait(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--wait") == 0) return true;
    return std::getenv("SCRIVLO_WAIT") != nullptr;
}

void waitForEndOfInput() {
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

}  // namespace

int run(int argc, char** argv) {
    std::printf("Scrivlo is running (pid %ld)\n", static_cast<long>(::getpid()));
    std::fflush(stdout);
    if (shouldWait(argc, argv)) waitForEndOfInput();
    return 0;
}

}  // namespace scrivlo
