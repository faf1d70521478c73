/*
 * Works through the command line from left to right, sending each recognised option to a helper
 * that tries one file or network operation and returns an exit status. A helper that fails reports
 * through one shared function, which supplies the status 1 that stops the run. Only when no such
 * option was found does the program print its greeting and, if asked, block on standard input.
 */
#include "ScrivloApp.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace scrivlo {

namespace {

constexpr const char* kWrittenLine = "written by Scrivlo\n";

// The variable counts by being set at all, so even an empty value makes the program wait.
bool shouldWait(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--wait") == 0) return true;
    return std::getenv("SCRIVLO_WAIT") != nullptr;
}

void waitForEndOfInput() {
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; end of input or another error ends the wait.
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

int failed(const std::string& what, const char* reason) {
    std::fprintf(stderr, "Scrivlo: %s: %s\n", what.c_str(), reason);
    return 1;
}

// Reads byte by byte up to a newline, which is dropped, or the end of the file. An empty file
// therefore prints an empty line and still succeeds.
int readFirstLine(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(std::string("cannot read ") + path, std::strerror(errno));
    std::string line;
    char c;
    ssize_t n;
    // A first line longer than this is cut: the option shows access, not contents.
    constexpr std::size_t kMaxLine = 64 * 1024;
    while (line.size() < kMaxLine && (n = ::read(fd, &c, 1)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the read's error is kept first.
            int saved = errno;
            ::close(fd);
            return failed(std::string("cannot read ") + path, std::strerror(saved));
        }
        if (c == '\n') break;
        line += c;
    }
    ::close(fd);
    std::printf("%s\n", line.c_str());
    return 0;
}

int writeLine(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed(std::string("cannot write ") + path, std::strerror(errno));
    std::size_t length = std::strlen(kWrittenLine);
    ssize_t n = ::write(fd, kWrittenLine, length);
    int saved = errno;
    // An error from close counts as a failed write, but does not replace an earlier error from
    // write itself.
    if (::close(fd) != 0 && n >= 0) {
        n = -1;
        saved = errno;
    }
    if (n != static_cast<ssize_t>(length)) return failed(std::string("cannot write ") + path, n < 0 ? std::strerror(saved) : "short write");
    return 0;
}

int connectTo(const std::string& target) {
    std::string what = "cannot connect to " + target;
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:80"
    // gives "[::1]" and "80", and the brackets are then removed to leave "::1".
    auto colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) return failed(what, "expected HOST:PORT");
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return failed(what, rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
    int lastError = ECONNREFUSED;
    // Tries the resolved addresses in turn until one connects; if none does, the error of the last
    // attempt is reported.
    for (addrinfo* address = found; address; address = address->ai_next) {
        int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int rc = ::connect(fd, address->ai_addr, address->ai_addrlen);
        lastError = errno;
        ::close(fd);
        if (rc == 0) {
            freeaddrinfo(found);
            return 0;
        }
    }
    freeaddrinfo(found);
    return failed(what, std::strerror(lastError));
}

}  // namespace

int run(int argc, char** argv) {
    bool acted = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Other arguments, "--wait" among them, are skipped without an error.
        if (option != "--read" && option != "--write" && option != "--connect") continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "Scrivlo: %s needs a value\n", option.c_str());
            return 64;
        }
        const char* value = argv[++i];
        acted = true;
        int status = option == "--read" ? readFirstLine(value) : option == "--write" ? writeLine(value) : connectTo(value);
        std::fflush(stdout);
        if (status != 0) return status;
    }
    if (acted) return 0;
    std::printf("Scrivlo is running (pid %ld)\n", static_cast<long>(::getpid()));
    std::fflush(stdout);
    if (shouldWait(argc, argv)) waitForEndOfInput();
    return 0;
}

}  // namespace scrivlo
