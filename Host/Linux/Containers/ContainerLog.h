// The container store's two logs: the debug file (one line per operation, appended) and the verbose
// progress stream (schema steps, moves, repairs). Both are process-wide and off until set.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "Foundation/Format.h"

namespace veyla::containers {

// From now on each operation appends "YYYY-MM-DD HH:MM:SS [pid] message" to path; "" stops it.
void setDebugLogPath(std::string path);
// Progress lines go to stream (not owned); null stops them.
void setVerboseLogStream(std::FILE* stream);

void debugLogMessage(std::string_view message);
void verboseLogMessage(std::string_view message);

template <class... A>
void debugLog(std::string_view fmt, const A&... args) {
    debugLogMessage(format(fmt, args...));
}
template <class... A>
void verboseLog(std::string_view fmt, const A&... args) {
    verboseLogMessage(format(fmt, args...));
}

}  // namespace veyla::containers
