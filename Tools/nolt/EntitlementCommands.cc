#include "Commands.h"

namespace nolt {

void entitlementCheckCommand(WordList&) { notBuiltYet("entitlement check"); }

}  // namespace nolt
