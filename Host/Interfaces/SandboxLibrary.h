// What the tool requires of the host's sandbox library. Both calls report failures the C way: a
// negative result with the reason in errno.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace veyla {

class SandboxLibrary {
public:
    virtual ~SandboxLibrary() = default;
    // 0: buffer holds the NUL-terminated container path of the process. Negative: failure; ENOTSUP
    // when the runtime did not set the process up, ESRCH when there is no such process.
    virtual int sandbox_container_path_for_pid(pid_t pid, char* buffer, std::size_t size) = 0;
    // With no operation and filter type 0: 1 when the kernel confines the process, 0 when not.
    virtual int sandbox_check(pid_t pid, const char* operation, int filterType) = 0;
};

}  // namespace veyla
