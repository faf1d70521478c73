/*
 * Answers whether a set of sandbox rules grants a path or a network port, which rules do, and,
 * when none do, which entitlement would or why none can. A path question first gathers the rights
 * of the covering rules, then weighs fixed reasons for refusal, and only then tries candidate
 * entitlements by building the rules anew with each one added. A network question follows the same
 * pattern with fewer steps. The remaining functions turn rules, rights and suggestions into text.
 * Nothing is stored between calls, but answers point into the rules they were given, so those
 * rules must outlive the answers.
 */
#include "AccessRules.h"

#include "Foundation/Format.h"
#include "Foundation/Paths.h"
#include "Linux/Sandbox/GuardedFolder.h"

namespace veyla::access {

namespace {

using sandbox::FileSystemRule;
using sandbox::NetworkAccess;

const std::string kPrefix = "com.zarvo.security.";

// A folder rule reaches everything below its target, any other rule only the target itself. A rule
// whose target does not exist covers nothing.
bool covers(const PlacedRule& rule, const std::string& path) {
    if (!rule.exists) return false;
    return rule.folder ? pathIsInside(path, rule.target) : path == rule.target;
}

// The entitlements with value added to key: true for a boolean key, appended to the strings of an
// array key (a string already there becomes the array's first element).
Dictionary withKey(const Dictionary& entitlements, const Suggestion& suggestion) {
    // Works on a copy, because the caller still needs the unchanged entitlements to compare
    // against and to try the next candidate.
    Dictionary changed = entitlements;
    // An empty value is the mark of a boolean key throughout this code, so a candidate for an
    // array key must carry a non-empty value.
    if (suggestion.value.empty()) {
        changed[suggestion.key] = Value(true);
        return changed;
    }
    // The old entries are kept so that a trial never loses access already granted: a key holding
    // "/a" with "/b" suggested becomes ["/a", "/b"]. An old value that is neither string nor array
    // is replaced.
    Array values;
    if (const Value* old = lookup(entitlements, {suggestion.key})) {
        if (old->isString()) values.push_back(*old);
        if (old->isArray()) values = old->array();
    }
    values.emplace_back(suggestion.value);
    changed[suggestion.key] = Value(std::move(values));
    return changed;
}

// The keys that could grant access to path, most fitting first: a folder of the home that has a
// key of its own, a group container, then the temporary exceptions.
std::vector<Suggestion> fileCandidates(const sandbox::ProfileLocations& where, const std::string& path, unsigned wanted) {
    // Any wanted bit besides reading selects the read-write form of the key; the downloads key
    // below is offered only as read-write.
    const bool readOnly = (wanted & ~sandbox::kFileRead) == 0;
    const std::string strength = readOnly ? ".read-only" : ".read-write";
    std::vector<Suggestion> candidates;
    const std::string& home = where.home;
    if (!home.empty() && pathIsInside(path, appendingPathComponent(home, "Downloads")))
        candidates.push_back({kPrefix + "files.downloads.read-write", ""});
    for (auto [asset, folder] : {std::pair{"music", "Music"}, {"movies", "Movies"}, {"pictures", "Pictures"}})
        if (!home.empty() && pathIsInside(path, appendingPathComponent(home, folder)))
            candidates.push_back({kPrefix + "assets." + asset + strength, ""});
    const std::string groups = appendingPathComponent(home, sandbox::kGroupContainersFolder);
    if (!home.empty() && pathIsInside(path, groups) && path != groups) {
        // Only the first component below the group folder names the group: "<groups>/G/docs/x"
        // gives "G". With no further slash, find returns npos and substr keeps the whole rest.
        std::string rest = path.substr(groups.size() + 1);
        candidates.push_back({kPrefix + "application-groups", rest.substr(0, rest.find('/'))});
    }
    if (!home.empty() && pathIsInside(path, home) && path != home)
        candidates.push_back({kPrefix + "temporary-exception.files.home-relative-path" + strength, path.substr(home.size())});
    // Comes last because it fits a path anywhere. It is added unconditionally, so the list is
    // never empty, even when the home is unknown.
    candidates.push_back({kPrefix + "temporary-exception.files.absolute-path" + strength, path});
    return candidates;
}

// The rules of changed that rules lack.
std::vector<FileSystemRule> addedRules(const std::vector<FileSystemRule>& before, const std::vector<FileSystemRule>& after) {
    std::vector<FileSystemRule> added;
    for (const auto& rule : after) {
        bool old = false;
        for (const auto& was : before) old = old || was == rule;
        if (!old) added.push_back(rule);
    }
    return added;
}

// /dev itself and what lies in /dev/shm do not count as devices here, so they go on to the
// candidate search.
bool isDevicePath(const std::string& path) { return pathIsInside(path, "/dev") && path != "/dev" && !pathIsInside(path, "/dev/shm"); }

bool grantsPort(const sandbox::NetworkRule& rule, NetworkAccess access, std::uint16_t port) {
    if (rule.access != access) return false;
    // An empty port list means every port, not none.
    if (rule.ports.empty()) return true;
    for (auto granted : rule.ports)
        if (granted == port) return true;
    return false;
}

}  // namespace

// Places rules that were never opened on disk: each is taken as an existing folder at its
// standardized path. The caller corrects the folder mark where it knows better.
std::vector<PlacedRule> placedAsWritten(const std::vector<FileSystemRule>& rules) {
    std::vector<PlacedRule> placed;
    for (const auto& rule : rules) placed.push_back({rule, standardizePath(rule.path), true, true});
    return placed;
}

// On something that is not a folder, making and removing mean nothing, so only read, write and
// execute remain of the rule's rights. Connecting to UNIX sockets is a separate flag on the rule
// and is kept in both cases.
unsigned effectiveAccess(const PlacedRule& rule) {
    if (!rule.exists) return 0;
    const unsigned connect = rule.rule.connectUnixSockets ? kConnectUnixSocket : 0;
    return connect | (rule.folder ? rule.rule.access : rule.rule.access & (sandbox::kFileRead | sandbox::kFileWrite | sandbox::kFileExecute));
}

// The order of the checks decides which reason is reported, as the first that applies returns. The
// covering list holds pointers into rules, so that vector must not be changed or destroyed while
// the answer is in use.
PathAnswer answerPath(const std::vector<PlacedRule>& rules, const Dictionary& entitlements, const sandbox::ProfileLocations& where,
                      const std::string& path, bool folder, unsigned wanted, int abi) {
    PathAnswer answer;
    answer.wanted = wanted;
    for (const auto& rule : rules)
        if (covers(rule, path)) {
            answer.covering.push_back(&rule);
            // Rights add up over all covering rules: one rule may give reading and another
            // writing, and together they satisfy a request for both.
            answer.granted |= effectiveAccess(rule);
        }
    const bool unixSockets = abi >= sandbox::kResolveUnixLandlockABI;
    // Cleared before the test for success, so that a rule with the connect flag does not count on
    // a kernel that cannot enforce it.
    if (!unixSockets) answer.granted &= ~kConnectUnixSocket;
    if (answer.allowed()) return answer;
    // The reasons below look only at missing rights: with read and write wanted and read granted,
    // only write is left to explain.
    const unsigned missing = wanted & ~answer.granted;
    if ((missing & kConnectUnixSocket) && !unixSockets) {
        answer.noKey = format("this kernel's Landlock ABI %d is below %d: socket(2) makes the application no UNIX socket, so it reaches none by "
                              "its path",
                              abi, sandbox::kResolveUnixLandlockABI);
        return answer;
    }
    if (missing & kConnectUnixSocket) {
        answer.noKey = "no entitlement lets an application connect to a UNIX socket outside its container's Data";
        return answer;
    }
    if (missing & sandbox::kFileExecute) {
        answer.noKey = "no entitlement lets an application execute anything outside its bundle and the system folders";
        return answer;
    }
    // Returning here keeps the absolute-path exception from being suggested for a device.
    if (isDevicePath(path)) {
        answer.noKey = "it is a device: an application gets no device but /dev/null, /dev/zero, /dev/full, /dev/random and /dev/urandom";
        return answer;
    }
    if (!folder && (missing & (sandbox::kFileMake | sandbox::kFileRemove))) {
        answer.noKey = "making and removing are rights of a folder, and this is not one";
        return answer;
    }
    if (path == where.home && (missing & (sandbox::kFileMake | sandbox::kFileRemove))) {
        answer.noKey = "it is the home itself, which only a rule on the whole home would open; a folder of its own in the home can be "
                       "granted with the home-relative temporary exception";
        return answer;
    }
    // Each candidate is tried through the runtime's own rule builder: what it would add must cover
    // the path with the access wanted.
    const auto before = sandbox::rulesForEntitlements(entitlements, where).fileSystem;
    // The first sufficient candidate wins, so the list order matters: for a file in Music, the
    // music key is preferred to a path exception if both would do. Candidates are tried singly,
    // never combined.
    for (const auto& candidate : fileCandidates(where, path, wanted)) {
        auto after = sandbox::rulesForEntitlements(withKey(entitlements, candidate), where).fileSystem;
        unsigned granted = answer.granted;
        for (const auto& placed : placedAsWritten(addedRules(before, after))) {
            PlacedRule here = placed;
            // A rule made for this very path is on what the path is; one above it is a folder.
            here.folder = here.target != path || folder;
            if (covers(here, path)) granted |= effectiveAccess(here);
        }
        // The trial starts from the rights already granted, so a key needs to supply only what is
        // missing. A connect right cannot be decided here, since a missing one has already
        // returned above.
        if ((granted & wanted) == wanted) {
            answer.suggestion = candidate;
            return answer;
        }
    }
    // Reached when no candidate was enough. For a folder that reaches the guarded one, the message
    // names that cause; otherwise it stays general.
    const std::string guarded = appendingPathComponent(where.home, sandbox::kHostFolder);
    if (folder && sandbox::pathReachesFolder(path, guarded))
        answer.noKey = "no entitlement grants it: a rule on this folder would reach " + guarded + ", which holds what the host trusts";
    else
        answer.noKey = "no entitlement grants it";
    return answer;
}

// The first granting rule is returned as a pointer into rules, which must stay alive. When neither
// a rule nor a suggestion is set, no single key tried here opens the port.
NetworkAnswer answerNetwork(const sandbox::SandboxRules& rules, const Dictionary& entitlements, const sandbox::ProfileLocations& where,
                            NetworkAccess access, std::uint16_t port) {
    NetworkAnswer answer;
    for (const auto& rule : rules.network)
        if (grantsPort(rule, access, port)) {
            answer.rule = &rule;
            return answer;
        }
    // No comparison with the old rules is needed: none of them grants the port, so a match after
    // adding the key is owed to that key.
    for (const char* key : {"network.client", "network.server"}) {
        Suggestion candidate{kPrefix + key, ""};
        auto after = sandbox::rulesForEntitlements(withKey(entitlements, candidate), where);
        for (const auto& rule : after.network)
            if (grantsPort(rule, access, port)) {
                answer.suggestion = candidate;
                return answer;
            }
    }
    return answer;
}

std::string portsText(const sandbox::NetworkRule& rule) {
    if (rule.ports.empty()) return "every port";
    std::string text = rule.ports.size() == 1 ? "port " : "ports ";
    for (std::size_t i = 0; i < rule.ports.size(); ++i) text += (i ? ", " : "") + std::to_string(rule.ports[i]);
    return text;
}

// Gives exactly two notes, UNIX sockets first and then UDP, since what the same rules mean for
// both depends on the kernel's Landlock ABI.
std::vector<std::string> newerRightsNotes(const sandbox::SandboxRules& rules, int abi) {
    std::vector<std::string> notes;
    std::string dataKey;
    for (const auto& rule : rules.fileSystem)
        if (rule.connectUnixSockets) dataKey = rule.entitlement;
    const int unixABI = sandbox::kResolveUnixLandlockABI, udpABI = sandbox::kUDPLandlockABI;
    if (abi >= unixABI)
        notes.push_back(format("unix sockets: connecting by path only where a rule shows \"connect\" (%@); no entitlement opens others; "
                               "below ABI %d socket(2) makes none",
                               dataKey.empty() ? std::string("none") : dataKey, unixABI));
    else
        notes.push_back(format("unix sockets: none from socket(2) on ABI %d (Landlock decides pathname sockets from ABI %d): \"connect\" "
                               "grants nothing here",
                               abi, unixABI));
    std::string sendKey, bindKey;
    for (const auto& rule : rules.network) {
        if (rule.access == NetworkAccess::kSendUDP) sendKey = rule.entitlement;
        // Only a rule without a port list counts, because the note names this key as one that
        // binds any port.
        if (rule.access == NetworkAccess::kBindUDP && rule.ports.empty()) bindKey = rule.entitlement;
    }
    // Tested before the ABI: without the UDP socket kind there is no socket to restrict, whatever
    // the kernel supports.
    if (!(rules.sockets & sandbox::kSocketUDP))
        notes.push_back("udp: no UDP socket from socket(2) on any ABI (com.zarvo.security.network.client grants them)");
    else if (abi >= udpABI)
        notes.push_back(format("udp: as the udp rules say: sending to any port (%@), binding %@; below ABI %d any port for both",
                               sendKey.empty() ? std::string("no entitlement") : sendKey,
                               bindKey.empty() ? std::string("port 0 only (com.zarvo.security.network.server binds any)") : "any port (" + bindKey + ")",
                               udpABI));
    else
        notes.push_back(format("udp: not restricted on ABI %d (Landlock restricts UDP from ABI %d): sending to and binding any port", abi, udpABI));
    return notes;
}

std::string accessText(unsigned access) {
    std::string text;
    for (const auto& word : sandbox::accessWords(access)) text += (text.empty() ? "" : ", ") + word.string().str();
    // Connect is appended apart from the file rights because a rule carries it as its own flag.
    if (access & kConnectUnixSocket) text += text.empty() ? "connect" : ", connect";
    return text.empty() ? "nothing" : text;
}

std::string networkAccessText(NetworkAccess access) {
    switch (access) {
    case NetworkAccess::kConnectTCP: return "tcp connect";
    case NetworkAccess::kBindTCP: return "tcp bind";
    case NetworkAccess::kSendUDP: return "udp send";
    case NetworkAccess::kBindUDP: return "udp bind";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new enumerator is not handled.
    return "network";
}

std::string suggestionText(const Suggestion& suggestion) {
    return suggestion.value.empty() ? suggestion.key : suggestion.key + " with \"" + suggestion.value + "\"";
}

}  // namespace veyla::access
