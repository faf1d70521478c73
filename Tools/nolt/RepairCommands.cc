#include "Commands.h"

namespace nolt {

void containerRepairCommand(WordList&) { notBuiltYet("container repair"); }

}  // namespace nolt
