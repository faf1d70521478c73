// The shared way the container commands open an application's existing container.
#pragma once

#include <memory>

#include "Interfaces/ContainerStore.h"

namespace nolt {

// The application's existing container, changeable. Ends the process when there is none: status 72
// "%@ has no container" when the store has no container for it, status 71 "unable to read container
// for %@: %@" for any other failure.
std::shared_ptr<veyla::VeylaMutableContainer> openContainerForCodeIdentity(const veyla::CodeIdentity& identity);

}  // namespace nolt
