// Container operations run as repair steps: an operation that fails with a repairable permissions
// error has the container's permissions repaired by the host's repair service and is tried once more.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Foundation/Error.h"

namespace nolt {

// One container operation: success, or failure with the error that says why.
using RepairOperation = std::function<veyla::Status()>;

// Runs operation as the step described by stepDescription on the container named containerName.
// Returns true when it succeeded, on the first try or on the one retry after a permission repair;
// otherwise prints the step's failure lines and the error information on standard output and
// returns false. Never ends the process; the repair service is called at most twice.
bool performRepairStep(const std::string& containerName, const std::string& stepDescription,
                       const RepairOperation& operation);

// Prints "   Error Information: domain: ...; code: ..." and one "      key: value" line per user
// information entry. An error that names a path (file path or URL entry) but carries no permission
// details yet gets them added by the container store first. A missing error prints "(null)" and 0.
void printRepairErrorInformation(const std::optional<veyla::Error>& error);

}  // namespace nolt
