// The repair service: gives a container back to the user whose home it lies in.
#pragma once

#include <memory>
#include <string>

#include "Interfaces/ContainerStore.h"

namespace veyla::containers {

// Results of doRepair besides kContainerRepairSuccess.
inline constexpr int kRepairNoSuchContainer = 2;
inline constexpr int kRepairNotPermitted = 3;
inline constexpr int kRepairFailed = 4;

// The text of a doRepair result.
std::string repairResultText(int result);

// A repair client for "HOME/Library/Containers/NAME". doRepair walks the container without following
// links (the folders from home down to it included) and makes every item owned by home's owner when
// run as root, and readable and writable by its owner (folders also searchable). It gives
// kRepairNoSuchContainer when the folder is not there (or NAME is no single component),
// kRepairNotPermitted when an item could not be changed for lack of rights, kRepairFailed for any
// other fault; it changes as much as it can in every case.
std::unique_ptr<ContainerRepairClient> makeContainerRepairClient(std::string home, std::string name);

}  // namespace veyla::containers
