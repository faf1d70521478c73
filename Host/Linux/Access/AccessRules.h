// What an application's sandbox lets it reach, and why: the rules the runtime's own rule builder
// makes from its entitlements, matched against a path or a network access, and the entitlement that
// would grant what they do not. Pure: paths are taken as given (the caller resolves links and says
// what exists), so the same answer serves a question about a path and a denial the kernel recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Value.h"
#include "Linux/Sandbox/Landlock.h"
#include "Linux/Sandbox/SandboxProfile.h"

namespace veyla::access {

// A file-system rule as the kernel was given it: the path it leads to and whether that is a folder
// (a rule on a folder covers everything below; on another file, only its file rights). A rule whose
// path did not exist when the application started was not made at all.
struct PlacedRule {
    sandbox::FileSystemRule rule;
    std::string target;   // the real path the rule's path leads to
    bool exists = true;
    bool folder = true;
};

// The rules with their targets as given (lexically standard paths, folders, existing): for records
// the kernel wrote, whose paths are real already, and for the suggestion of a key.
std::vector<PlacedRule> placedAsWritten(const std::vector<sandbox::FileSystemRule>& rules);

// Connecting to a pathname UNIX socket, beside the FileAccess bits: what a rule with
// connectUnixSockets gives below its path (Landlock ABI 9).
inline constexpr unsigned kConnectUnixSocket = 1u << 8;

// The access bits a rule on this kind of item gives: on a non-folder only read, write and execute
// (and connecting, which concerns a socket file).
unsigned effectiveAccess(const PlacedRule& rule);

// The entitlement (and, for keys that hold paths or groups, the value to add to it) that would make
// the runtime grant an access it does not grant now.
struct Suggestion {
    std::string key;
    std::string value;  // "" for a boolean key set to true
};

struct PathAnswer {
    unsigned wanted = 0;
    unsigned granted = 0;                    // the combined access of every covering rule
    std::vector<const PlacedRule*> covering;  // each rule that covers the path, in profile order
    bool allowed() const { return (granted & wanted) == wanted; }
    std::optional<Suggestion> suggestion;    // when not allowed and some key would allow it
    std::string noKey;                       // when not allowed and none would: why
};

// The question about path (standard, links resolved; folder: whether it is one, or is the folder a
// make or remove happens in) asked of rules made for entitlements at where, on a kernel whose
// enforced Landlock ABI is abi: below ABI 9 no rule lets the application connect to a UNIX socket,
// since it gets none from socket(2).
PathAnswer answerPath(const std::vector<PlacedRule>& rules, const Dictionary& entitlements, const sandbox::ProfileLocations& where,
                      const std::string& path, bool folder, unsigned wanted, int abi = sandbox::kHighestLandlockABI);

// A network access (the profile's NetworkAccess) on port: granted by a rule of rules, or the key
// that would grant it.
struct NetworkAnswer {
    const sandbox::NetworkRule* rule = nullptr;
    std::optional<Suggestion> suggestion;
    bool allowed() const { return rule != nullptr; }
};
NetworkAnswer answerNetwork(const sandbox::SandboxRules& rules, const Dictionary& entitlements, const sandbox::ProfileLocations& where,
                            sandbox::NetworkAccess access, std::uint16_t port);

// A network rule's ports: "every port", "port 0", "ports 80, 443".
std::string portsText(const sandbox::NetworkRule& rule);

// What holds of the rights that only later Landlock ABIs enforce (connecting to UNIX sockets by
// path, ABI 9; UDP, ABI 10) for rules on a kernel whose enforced ABI is abi: one line each, with
// the key that grants them or that none does.
std::vector<std::string> newerRightsNotes(const sandbox::SandboxRules& rules, int abi);

// "read, write" for FileAccess bits (and "connect" for kConnectUnixSocket).
std::string accessText(unsigned access);
// "tcp connect" and the like for a network rule's access.
std::string networkAccessText(sandbox::NetworkAccess access);

// What to say about a key: `KEY` for a boolean, `KEY with "VALUE"` otherwise.
std::string suggestionText(const Suggestion& suggestion);

}  // namespace veyla::access
