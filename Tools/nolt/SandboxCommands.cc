#include "Commands.h"

namespace nolt {

void sandboxCheckCommand(WordList&) { notBuiltYet("sandbox check"); }

}  // namespace nolt
