#include "Commands.h"

namespace nolt {

void symlinkListCommand(WordList&) { notBuiltYet("symlink list"); }

}  // namespace nolt
