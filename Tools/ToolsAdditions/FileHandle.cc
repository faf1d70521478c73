/*
 * Wraps one descriptor in an atomic integer that each operation loads once at its start; closing
 * swaps in -1, so later calls fail or return early.
 */
#include "FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nolt {

FileHandle::FileHandle(int fd) : fd_(fd) {}

FileHandle::~FileHandle() { closeFile(); }

std::shared_ptr<FileHandle> FileHandle::fileHandleWithNullDevice() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_shared<FileHandle>(fd);
}

std::uint64_t FileHandle::offsetInFile() const {
    off_t at = ::lseek(fileDescriptor(), 0, SEEK_CUR);
    // Without this test, lseek's -1 would turn into a huge unsigned position.
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

std::uint64_t FileHandle::seekToEndOfFile() {
    off_t at = ::lseek(fileDescriptor(), 0, SEEK_END);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

void FileHandle::seekToFileOffset(std::uint64_t offset) {
    ::lseek(fileDescriptor(), static_cast<off_t>(offset), SEEK_SET);
}

bool FileHandle::writeData(std::string_view bytes) {
    int fd = fileDescriptor();
    if (fd < 0) return false;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return leaves bytes unshortened, so looping on could spin forever.
        if (n == 0) return false;
        // If 4 of 10 bytes were taken, the next pass writes the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string FileHandle::readDataToEndOfFile() {
    std::string out;
    int fd = fileDescriptor();
    if (fd < 0) return out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

void FileHandle::closeFile() {
    // The exchange lets one caller alone get the descriptor, so the destructor after an explicit
    // close cannot close a number since reused.
    int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
}

}  // namespace nolt
