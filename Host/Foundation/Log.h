// The platform's log facility. Every "log" of the tool writes one line on standard error:
//   YYYY-MM-DD HH:MM:SS.mmm <program>[<pid>] <message>
// local time, the program name set by setLogProgramName (default: the process's name), then the
// message with any trailing newline removed and inner newlines kept.
#pragma once

#include <string>
#include <string_view>

#include "Format.h"

namespace veyla {

void setLogProgramName(std::string name);
void logMessage(std::string_view message);

template <class... A>
void log(std::string_view fmt, const A&... args) {
    logMessage(format(fmt, args...));
}

}  // namespace veyla
