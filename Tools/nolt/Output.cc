#include "Output.h"

#include <unistd.h>

#include <cerrno>

#include "Foundation/FileIO.h"
#include "Foundation/Paths.h"
#include "UsageText.h"

namespace nolt {

namespace {
std::string gProgramName = "nolt";
bool gDisplayAbsolutePaths = false;
std::FILE* gOut = nullptr;
std::FILE* gErr = nullptr;

// Standard output gets the text in write calls of its own: every text is flushed at once anyway,
// and stdio would first allocate the stream's buffer (and fstat the descriptor to size it) for a
// single line. Whatever others left in its buffer goes first, so the order holds.
bool writeDirectly(std::FILE* stream, std::string_view text) {
    if (stream != stdout) return false;
    std::fflush(stream);
    // A failure loses the text, as a failed fwrite's would: nothing here looks at it.
    (void)veyla::writeAll(STDOUT_FILENO, text, "standard output");
    return true;
}

void writeAll(std::FILE* stream, std::string_view text) {
    if (writeDirectly(stream, text)) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}
}  // namespace

std::optional<std::string> shiftArgument(WordList& words) {
    if (words.empty()) return std::nullopt;
    std::string first = std::move(words.front());
    words.pop_front();
    return first;
}

void exitProcess(int status) {
    std::fflush(outputStream());
    std::fflush(errorStream());
    throw ProcessExit{status};
}

void setProgramName(std::string name) { gProgramName = std::move(name); }
const std::string& programName() { return gProgramName; }

void setDisplayAbsolutePaths(bool absolute) { gDisplayAbsolutePaths = absolute; }
bool displayAbsolutePaths() { return gDisplayAbsolutePaths; }

void setOutputStreams(std::FILE* out, std::FILE* err) {
    gOut = out;
    gErr = err;
}
std::FILE* outputStream() { return gOut ? gOut : stdout; }
std::FILE* errorStream() { return gErr ? gErr : stderr; }

void writeOutput(std::string_view text) { writeAll(outputStream(), text); }
void writeError(std::string_view text) { writeAll(errorStream(), text); }

void writeUsage() {
    writeError(veyla::format("usage: %s [-p] [-l] <command> [args]\n\n", programName()));
    writeError(kUsageText);
}

void usageError() {
    writeUsage();
    exitProcess(64);
}

std::string errorDescription(const veyla::Error& error) { return error.localizedDescription; }

std::string displayPath(const std::string& path) {
    if (gDisplayAbsolutePaths) return path;
    std::string home = veyla::homeDirectory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/" || !veyla::pathIsInside(path, home)) return path;
    std::string shown = "~";
    shown.append(path, home.size());
    return shown;
}

std::optional<std::string> displayPath(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return displayPath(*path);
}

std::string displayNameForCodeIdentity(const veyla::CodeIdentity& identity) {
    if (auto path = identity.pathURL()) return *path;
    return identity.signingIdentifier().value_or(std::string(veyla::kMissingObjectText));
}

}  // namespace nolt
