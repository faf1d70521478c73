// Printing a shared string on a C++ stream, for the tests' messages. A file of its own: a program
// that never prints one this way links no part of the C++ streams and their locale set-up, which
// the start of every command would pay for.
#include <ostream>

#include "SharedString.h"

namespace veyla {

std::ostream& operator<<(std::ostream& out, const SharedString& s) { return out << s.view(); }

}  // namespace veyla
