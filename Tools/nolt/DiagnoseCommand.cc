#include "Commands.h"

namespace nolt {

int diagnoseCommand(WordList&) { notBuiltYet("diagnose"); }

}  // namespace nolt
