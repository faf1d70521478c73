// Resolving an application specification (the words that name an application) to a code identity,
// and finding the application that owns a container folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Interfaces/CodeIdentity.h"
#include "Output.h"

namespace nolt {

// Consumes the specification's words from the front of the list and returns the identity, or ends
// the process with the documented message and status. When pid is given it is set to 0, and to the
// process id when the specification names a process.
veyla::CodeIdentityRef codeIdentityForApplicationSpecification(WordList& words, pid_t* pid = nullptr);

// The static identity of the bundle at path. When none can be made: with fatal, ends the process
// (status 69); without, returns null and prints nothing.
veyla::CodeIdentityRef codeIdentityForAppAtPathWithFatalFailure(const std::string& path, bool fatal);

// The identity of the application that owns the container at path, or null after its message; with
// fatal, every failure ends the process with status 1.
veyla::CodeIdentityRef codeIdentityForContainerAtPathWithFatalFailure(const std::string& path, bool fatal);

}  // namespace nolt
