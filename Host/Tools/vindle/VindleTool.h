// The signing tool: command-line parsing and the sign, verify and display operations.
#pragma once

#include <cstdio>

namespace vindle {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // the operation failed or the signature does not hold
inline constexpr int kExitUsage = 64;

// Runs vindle with argv; results go to out, messages to err. Returns the exit status.
int runVindle(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace vindle
