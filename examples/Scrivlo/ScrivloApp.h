// What Scrivlo does once it runs.
#pragma once

namespace scrivlo {

// Prints its greeting line and returns 0. With "--wait" (or SCRIVLO_WAIT set in the environment)
// it then stays alive until its standard input ends, so that it can be looked at while it runs.
int run(int argc, char** argv);

}  // namespace scrivlo
