// The tool's additions to the task facility and to file handles: ready-to-launch tasks in one call,
// a file opened for appending with whatever folders and file it lacks created, and text written at
// the end of a file or at its current position.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ToolsAdditions/FileHandle.h"
#include "ToolsAdditions/Task.h"

namespace nolt {

// Character encodings text can be written in. Text is held as UTF-8.
enum class StringEncoding { utf8, ascii, isoLatin1 };

namespace ToolsAdditions {

using Arguments = std::optional<std::vector<std::string>>;

// A task that has not been launched: the launch path, then the output handle and the error handle
// where given, then the arguments where given; anything not given keeps the default (inherited
// streams, no arguments).
std::shared_ptr<Task> taskWithLaunchPath(std::string launchPath, Arguments arguments,
                                         std::shared_ptr<FileHandle> output, std::shared_ptr<FileHandle> error);
// The child shares the tool's standard output and standard error.
std::shared_ptr<Task> taskWithLaunchPath(std::string launchPath, Arguments arguments);
// Everything the child prints goes to the null device.
std::shared_ptr<Task> silentTaskWithLaunchPath(std::string launchPath, Arguments arguments);

// Opens the file at path for reading and writing, without truncation, positioned at its end.
// Missing folders on the way and the file itself are created with the default permissions. No
// symbolic link is followed anywhere in the path: a link, or any other item that is not a folder,
// where a folder should be stops the walk with the logged message
//   "Failed to create directory: <parent>\n<parent> exists but is not a directory"
// (a failed creation logs its own error in the second line); a file that cannot be created logs
// "Failed to create file for writing at path: <path>". An existing item that cannot be opened for
// update as a regular file (a folder, a link, a file the tool may not write) gives none silently.
std::shared_ptr<FileHandle> fileHandleForUpdatingCreatingNecessaryItems(const std::string& path);

// Moves the handle to the end of the file, then writes the bytes there.
void appendData(FileHandle& handle, std::string_view bytes);
// The text converted to the encoding and appended; nothing is written when the text cannot be
// represented in it (or, for UTF-8, is not valid UTF-8).
void appendString(FileHandle& handle, std::string_view text, StringEncoding encoding = StringEncoding::utf8);
// The text converted to the encoding and written at the current position, overwriting what is
// there; nothing is written when the conversion fails.
void writeString(FileHandle& handle, std::string_view text, StringEncoding encoding = StringEncoding::utf8);

// The text in the encoding; none when it cannot be represented in it.
std::optional<std::string> convertString(std::string_view text, StringEncoding encoding);

}  // namespace ToolsAdditions
}  // namespace nolt
