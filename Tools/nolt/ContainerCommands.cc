#include "Commands.h"

namespace nolt {

void containerPathCommand(WordList&) { notBuiltYet("container path"); }
void containerCreateCommand(WordList&) { notBuiltYet("container create"); }
void containerUpgradeCommand(WordList&) { notBuiltYet("container upgrade"); }
void containerMigrateCommand(WordList&) { notBuiltYet("container migrate"); }

}  // namespace nolt
