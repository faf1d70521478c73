#include "Commands.h"

namespace nolt {

void aclListCommand(WordList&) { notBuiltYet("container acl list"); }
void aclValidateCommand(WordList&) { notBuiltYet("container acl validate"); }
void aclAddCommand(WordList&) { notBuiltYet("container acl add"); }
void aclUpdateCommand(WordList&) { notBuiltYet("container acl update"); }
void aclUnrestrictCommand(WordList&) { notBuiltYet("container acl unrestrict"); }

}  // namespace nolt
