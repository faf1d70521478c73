// The repair of one application's container: rebuilt, the application's content migrated back in,
// the stored sandbox profile dropped and saved, then the profile rebuilt by the application itself.
#pragma once

#include <string>

#include "Interfaces/CodeIdentity.h"
#include "Interfaces/ContainerStore.h"

namespace nolt {

// Repairs the container of identity; containerPath is only printed. Reports each step on standard
// output and stops at the first step that fails, without ending the process. An empty path is a
// programming error of the caller: status 70.
void repairContainerAtPath(const std::string& containerPath, const veyla::CodeIdentity& identity);

// Starts the bundle's main executable, detached (see veyla::DetachedProgram), with nothing but
// "VEYLA_EXIT_AFTER_INIT=" in its environment, and waits for it without a time limit. True only when
// it exited normally with 0. Run as root on a home that belongs to another user, the application
// runs as that user: root never runs code that the user can change. The container folder, which the
// caller holds locked in container, is handed down as an open descriptor so that the application
// finds its container without HOME.
bool rebuildSandboxProfile(const std::string& bundlePath, const veyla::VeylaMutableContainer& container);

}  // namespace nolt
