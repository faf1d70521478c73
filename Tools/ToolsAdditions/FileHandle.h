// An open file with a current position. Every descriptor it holds is close-on-exec, so a child
// receives a handle only where a task passes it on as standard output or standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nolt {

class FileHandle {
public:
    // Takes over fd, which the handle closes when it is closed or goes.
    explicit FileHandle(int fd);
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // A handle on the null device, for writing: whatever is written to it is discarded.
    static std::shared_ptr<FileHandle> fileHandleWithNullDevice();

    // The descriptor, or -1 once the handle is closed.
    int fileDescriptor() const { return fd_.load(std::memory_order_acquire); }
    bool isOpen() const { return fileDescriptor() >= 0; }

    // Position in the file; 0 when it cannot be told (a closed handle, a pipe).
    std::uint64_t offsetInFile() const;
    // Moves to the end of the file and returns the new position.
    std::uint64_t seekToEndOfFile();
    void seekToFileOffset(std::uint64_t offset);

    // Writes all of bytes at the current position in one write call (more only if the system writes
    // part of them, as with a full disk); false when the write failed or the handle is closed.
    bool writeData(std::string_view bytes);
    // Reads from the current position to the end of the file.
    std::string readDataToEndOfFile();

    // Closes the descriptor; later operations do nothing. Closing while another thread still writes
    // through the handle is the caller's error.
    void closeFile();

private:
    std::atomic<int> fd_;
};

}  // namespace nolt
