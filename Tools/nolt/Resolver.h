// Resolving an application specification (the words that name an application) to a code identity,
// and finding the application that owns a container folder.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Foundation/OpenFolder.h"
#include "Interfaces/CodeIdentity.h"
#include "Output.h"

namespace nolt {

// Consumes the application specification's words from the front of the list and returns the identity, or ends
// the process with the documented message and status. When pid is given it is set to 0, and to the
// process id when the application specification names a process. Words after the application specification stay in the list.
veyla::CodeIdentityRef codeIdentityForApplicationSpecification(WordList& words, pid_t* pid = nullptr);

// The static identity of the bundle at path (a relative path is taken from the current folder; the
// path as given appears in the message). When none can be made: with fatal, ends the process
// (status 69); without, returns null and prints nothing. The path is a reference, so the "no path"
// programming error of a nullable argument cannot arise here.
veyla::CodeIdentityRef codeIdentityForAppAtPathWithFatalFailure(const std::string& path, bool fatal);

// The identity of the application that owns the container at path, read from the bundle path the
// container records; the container is opened as a repair step. On failure prints its message and,
// with fatal, ends the process with status 1; without, returns null.
veyla::CodeIdentityRef codeIdentityForContainerAtPathWithFatalFailure(const std::string& path, bool fatal);

// The same lookup, without the fatal flag, for the entry name of an open containers folder: the
// entry is opened from the folder without following a link and no path is resolved, so root reading
// a user's containers is never led elsewhere by a link the user made. Messages show the folder's
// path with the name appended.
veyla::CodeIdentityRef codeIdentityForContainerInFolder(const veyla::OpenFolder& folder, const std::string& name);

// A process id read as the C library's string-to-integer conversion does: leading white space, an
// optional sign, the digits up to the first other character (none: 0), clamped to 32 bits.
pid_t processIdentifierFromWord(const std::string& word);

}  // namespace nolt
