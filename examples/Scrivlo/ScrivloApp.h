// What Scrivlo does once it runs.
#pragma once

namespace scrivlo {

// Without options: prints its greeting line and returns 0. With "--wait" (or SCRIVLO_WAIT set in
// the environment) it then stays alive until its standard input ends, so that it can be looked at
// while it runs.
// The options below show what its sandbox lets it do; they run in the order given, and the first
// failure prints the system's error text on standard error and returns 1:
//   --read PATH          prints the first line of the file
//   --write PATH         creates or replaces the file with one line
//   --connect HOST:PORT  makes a TCP connection (HOST may be a name, an address or [IPv6])
// An option without its value is a usage error (64).
int run(int argc, char** argv);

}  // namespace scrivlo
