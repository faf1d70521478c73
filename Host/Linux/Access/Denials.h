// A denial the kernel recorded, said in the profile's words (read, write, execute, make, remove,
// connect, bind), with the entitlement that would have allowed it or the reason none would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AccessRules.h"
#include "AuditRecords.h"

namespace veyla::access {

struct DenialExplanation {
    std::vector<std::string> words;  // what was denied, in the profile's words
    std::string object;              // "/home/u/a.txt", "in the folder /home/u", "127.0.0.1 port 80", ...
    std::optional<Suggestion> suggestion;
    std::string noKey;               // when no key would allow it: why
};

// The explanation of denial for an application with these entitlements and locations (rules as
// the runtime made them for it).
DenialExplanation explainDenial(const LandlockDenial& denial, const Dictionary& entitlements, const sandbox::ProfileLocations& where);

// The words of a denial's blockers alone ("read", "make"...), for a denial of an unknown application.
std::vector<std::string> denialWords(const LandlockDenial& denial);

}  // namespace veyla::access
