#include "FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Foundation/FileIO.h"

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
    return veyla::writeAll(fd, bytes, "file handle").has_value();
}

std::string FileHandle::readDataToEndOfFile() {
    int fd = fileDescriptor();
    if (fd < 0) return {};
    return veyla::readAll(fd, std::numeric_limits<std::size_t>::max(), "file handle").value_or(std::string());
}

void FileHandle::closeFile() {
    // The exchange lets one caller alone get the descriptor, so the destructor after an explicit
    // close cannot close a number since reused.
    int fd = fd_.exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) ::close(fd);
}

}  // namespace nolt
