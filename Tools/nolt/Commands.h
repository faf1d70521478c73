// The command bodies the driver dispatches to. Each takes the words after its command words,
// consumes what it needs from the front and returns on success; failures end the process through
// the routines of Output.h.
#pragma once

#include "Output.h"

namespace nolt {

// container path | create | upgrade | migrate
void containerPathCommand(WordList& words);
void containerCreateCommand(WordList& words);
void containerUpgradeCommand(WordList& words);
void containerMigrateCommand(WordList& words);

// container acl list | validate (verify) | add | update | unrestrict
void aclListCommand(WordList& words);
void aclValidateCommand(WordList& words);
void aclAddCommand(WordList& words);
void aclUpdateCommand(WordList& words);
void aclUnrestrictCommand(WordList& words);

// container repair
void containerRepairCommand(WordList& words);

// sandbox check (the driver has consumed "check")
void sandboxCheckCommand(WordList& words);

// symlink list | show
void symlinkListCommand(WordList& words);

// entitlement check
void entitlementCheckCommand(WordList& words);

// diagnose: returns the status the process ends with.
int diagnoseCommand(WordList& words);

}  // namespace nolt
