// Emptying a folder of its files from a signal handler: system calls only, no allocation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "FileTree.h"

namespace veyla {

void removeFilesSignalSafely(int fd) {
    if (fd < 0) return;
    alignas(struct dirent64) static char entries[4096];
    for (;;) {
        // getdents64 has no C library wrapper that a signal handler may call (readdir allocates).
        long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
        if (n <= 0) break;
        bool removed = false;
        for (long at = 0; at < n;) {
            const char* record = entries + at;
            const char* name = record + offsetof(struct dirent64, d_name);
            unsigned short length = 0;
            std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
            const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
            if (!dots && unlinkat(fd, name, 0) == 0) removed = true;
            at += length;
        }
        // Removing entries while reading on could skip some: read again from the start.
        if (removed) lseek(fd, 0, SEEK_SET);
    }
}

}  // namespace veyla
