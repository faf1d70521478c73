// The output and exit routines: the only way the tool prints or ends the process.
#pragma once

#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Format.h"
#include "Interfaces/CodeIdentity.h"

namespace nolt {

using WordList = std::deque<std::string>;

// Removes and returns the first word; nothing when the list is empty.
std::optional<std::string> shiftArgument(WordList& words);

// Thrown by exitProcess and caught by the entry point, so that the stack unwinds (locks held by open
// containers are released, streams flushed) before the process ends with the status.
struct ProcessExit {
    int status;
};
// Ends the command with a status. Does not return.
[[noreturn]] void exitProcess(int status);

void setProgramName(std::string name);
const std::string& programName();

void setDisplayAbsolutePaths(bool absolute);
bool displayAbsolutePaths();

// Where results and errors go; standard output and standard error unless a test says otherwise.
void setOutputStreams(std::FILE* out, std::FILE* err);
std::FILE* outputStream();
std::FILE* errorStream();

// Raw writes to the two streams, flushed at once.
void writeOutput(std::string_view text);
void writeError(std::string_view text);

template <class... A>
void printLine(std::string_view format, const A&... args) {
    writeOutput(veyla::format(format, args...) + "\n");
}

template <class... A>
void printWarning(std::string_view format, const A&... args) {
    writeError(programName() + ": " + veyla::format(format, args...) + "\n");
}

template <class... A>
[[noreturn]] void fatalError(int status, std::string_view format, const A&... args) {
    printWarning(format, args...);
    exitProcess(status);
}

// Writes the usage line, an empty line and the fixed usage text to the error stream.
void writeUsage();
// writeUsage, then exits 64.
[[noreturn]] void usageError();
template <class... A>
[[noreturn]] void usageError(std::string_view format, const A&... args) {
    printWarning(format, args...);
    usageError();
}

std::string errorDescription(const veyla::Error& error);

// The path with the home folder shown as "~" (whole components only), unless "-p" was given.
std::optional<std::string> displayPath(const std::optional<std::string>& path);
std::string displayPath(const std::string& path);

// The identity's location, never abbreviated; else its signing identifier.
std::string displayNameForCodeIdentity(const veyla::CodeIdentity& identity);

}  // namespace nolt
