#include "ToolsAdditions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/Log.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"

namespace nolt::ToolsAdditions {

// The task is new, so a setter skipped here leaves its field empty, which launch() takes as an
// inherited stream or an empty argument list.
std::shared_ptr<Task> taskWithLaunchPath(std::string launchPath, Arguments arguments,
                                         std::shared_ptr<FileHandle> output, std::shared_ptr<FileHandle> error) {
    auto task = std::make_shared<Task>();
    task->setLaunchPath(std::move(launchPath));
    if (output) task->setStandardOutput(std::move(output));
    if (error) task->setStandardError(std::move(error));
    if (arguments) task->setArguments(std::move(arguments));
    return task;
}

std::shared_ptr<Task> taskWithLaunchPath(std::string launchPath, Arguments arguments) {
    return taskWithLaunchPath(std::move(launchPath), std::move(arguments), nullptr, nullptr);
}

// Only output and error are redirected; the child still inherits standard input.
std::shared_ptr<Task> silentTaskWithLaunchPath(std::string launchPath, Arguments arguments) {
    return taskWithLaunchPath(std::move(launchPath), std::move(arguments), FileHandle::fileHandleWithNullDevice(),
                              FileHandle::fileHandleWithNullDevice());
}

namespace {

// Keeps EEXIST as the code but replaces the description, because the errno of the failed open
// would not tell the user what stands in the way.
veyla::Error notAFolder(const std::string& path) {
    veyla::Error e = veyla::Error::posix(EEXIST, {}, path);
    e.localizedDescription = path + " exists but is not a directory";
    return e;
}

// The item in the way that an error of makeFolders names: a link or anything else but a folder
// where a folder should be.
veyla::Error inTheWay(const veyla::Error& e) {
    if (e.domain != veyla::QuPOSIXErrorDomain || (e.code != ENOTDIR && e.code != ELOOP)) return e;
    auto path = e.userInfo.find(veyla::QuFilePathErrorKey);
    return path == e.userInfo.end() ? e : notAFolder(path->second.string().str());
}

}  // namespace

std::shared_ptr<FileHandle> fileHandleForUpdatingCreatingNecessaryItems(const std::string& path) {
    std::vector<std::string_view> parts = veyla::pathComponents(path);
    if (parts.empty()) return nullptr;
    bool absolute = path.starts_with('/');
    std::string parentPath = veyla::deletingLastPathComponent(path);

    // The walk is made from descriptors, one component at a time, so no link on the way is followed
    // and each folder made is made inside the folder just checked. A relative path's folders are
    // named as given, without "./" in front.
    veyla::OpenFolder top(veyla::FileDescriptor(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                          absolute ? "/" : "");
    if (top.fd() < 0) return nullptr;
    std::string folders;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) folders = veyla::appendingPathComponent(folders, parts[i]);
    auto folder = top.makeFolders(folders, 0777, std::nullopt);
    if (!folder) {
        veyla::log("Failed to create directory: %@\n%@", parentPath, inTheWay(folder.error()));
        return nullptr;
    }

    const std::string name(parts.back());
    constexpr int kUpdate = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::openat(folder->fd(), name.c_str(), kUpdate);
    if (fd < 0 && errno == ENOENT) {
        fd = ::openat(folder->fd(), name.c_str(), kUpdate | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno == EEXIST) {
            fd = ::openat(folder->fd(), name.c_str(), kUpdate);  // made by someone else meanwhile
            if (fd < 0) return nullptr;
        } else if (fd < 0) {
            veyla::log("Failed to create file for writing at path: %@", path);
            return nullptr;
        }
    }
    if (fd < 0) return nullptr;
    veyla::FileDescriptor file(fd);
    // Non-blocking only so that opening a FIFO cannot hang; only regular files are accepted.
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    auto handle = std::make_shared<FileHandle>(file.release());
    handle->seekToEndOfFile();
    return handle;
}

std::optional<std::string> convertString(std::string_view text, StringEncoding encoding) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &codepoint);
        // Invalid or cut-off UTF-8 fails the whole conversion; the part already converted is
        // dropped with out.
        if (used <= 0 || codepoint < 0) return std::nullopt;
        switch (encoding) {
            case StringEncoding::utf8:
                out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(used));
                break;
            case StringEncoding::ascii:
                if (codepoint > 0x7F) return std::nullopt;
                out += static_cast<char>(codepoint);
                break;
            case StringEncoding::isoLatin1:
                // Latin-1 bytes equal the code points up to 0xFF: "é" (U+00E9) is read as two
                // bytes and written as the single byte 0xE9, while "€" (U+20AC) fails.
                if (codepoint > 0xFF) return std::nullopt;
                out += static_cast<char>(static_cast<unsigned char>(codepoint));
                break;
        }
        bytes += used;
        left -= used;
    }
    return out;
}

void appendData(FileHandle& handle, std::string_view bytes) {
    handle.seekToEndOfFile();
    handle.writeData(bytes);
}

void appendString(FileHandle& handle, std::string_view text, StringEncoding encoding) {
    // The test is for a converted value, not for content: empty text converts to an empty string
    // and still moves the handle to the end.
    if (auto bytes = convertString(text, encoding)) appendData(handle, *bytes);
}

void writeString(FileHandle& handle, std::string_view text, StringEncoding encoding) {
    if (auto bytes = convertString(text, encoding)) handle.writeData(*bytes);
}

}  // namespace nolt::ToolsAdditions
