/*
 * Turns an application's entitlements into the rules of its sandbox and writes such rules out as a
 * property list. rulesForEntitlements starts from the fixed system rules, appends the bundle, the
 * container's Data and what the recognised keys grant, and last strikes out file rules that would
 * reach the host's own folder. A rule carries the key that gave it, and the key is written beside
 * the rule in the profile. profileValue and profileData derive no rules: they write the
 * ProfileContents they are handed, so their caller answers for its rules and Landlock ABI matching
 * what was enforced.
 */
#include "SandboxProfile.h"

#include "Foundation/Error.h"

#include "Foundation/Paths.h"
#include "GuardedFolder.h"
#include "PropertyList/PropertyList.h"

namespace veyla::sandbox {

namespace {

constexpr const char* kPrefix = "com.zarvo.security.";

std::string key(const char* suffix) { return std::string(kPrefix) + suffix; }

// Only a Boolean true counts. A missing key, the string "true" or the integer 1 grants nothing, so
// a malformed entitlement leaves the sandbox narrower, not wider.
bool isTrue(const Dictionary& entitlements, const std::string& name) {
    const Value* value = lookup(entitlements, {name});
    return value && value->isBoolean() && value->boolean();
}

// A string, or the strings of an array (other elements are passed over); nothing for other kinds.
std::vector<std::string> strings(const Dictionary& entitlements, const std::string& name) {
    const Value* value = lookup(entitlements, {name});
    if (!value) return {};
    if (value->isString()) return {value->string().str()};
    std::vector<std::string> found;
    if (value->isArray())
        for (const auto& element : value->array())
            if (element.isString()) found.push_back(element.string().str());
    return found;
}

// An exception path in standard form, or "" when it gives no rule. The root folder itself gives
// none: a rule on the whole file system would leave nothing confined.
std::string exceptionPath(const std::string& text, const std::string& home, bool homeRelative) {
    if (text.empty()) return {};
    if (!homeRelative) {
        // The root is looked for after standardizing, so a longer spelling that reduces to "/"
        // gives no rule either. A relative text is dropped, not resolved against some folder.
        std::string path = text.front() == '/' ? standardizePath(text) : std::string();
        return path == "/" ? std::string() : path;
    }
    // Joined and standardized before the test, because a text such as "../other" begins inside the
    // home and ends beside it: with home "/home/a" it comes to "/home/other" and gives no rule.
    std::string path = standardizePath(home + "/" + text);
    return pathIsInside(path, home) ? path : std::string();
}

}  // namespace

const std::vector<FileSystemRule>& systemRules() {
    // Built at the first call and shared afterwards. Callers get a reference to a constant list,
    // so one that wants to add rules has to copy it.
    static const std::vector<FileSystemRule> rules = [] {
        const std::string veyla = key("veyla");
        std::vector<FileSystemRule> made;
        for (const char* path : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"})
            made.push_back({path, kFileReadExecute, veyla});
        // /etc/resolv.conf is often a link out of /etc; a rule of its own follows it.
        for (const char* path : {"/etc", "/etc/resolv.conf", "/proc", "/sys/devices/system/cpu"})
            made.push_back({path, kFileRead, veyla});
        // Read and write without make or remove: the devices can be used, but the rules give no
        // right to replace them.
        for (const char* path : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"})
            made.push_back({path, kFileRead | kFileWrite, veyla});
        return made;
    }();
    return rules;
}

std::vector<std::string> applicationGroups(const Dictionary& entitlements) {
    std::vector<std::string> groups;
    // The name later becomes one folder below the group containers, so a slash or a dot name would
    // point the rule at another folder. Order and duplicates are kept.
    for (auto& group : strings(entitlements, key("application-groups")))
        if (!group.empty() && group != "." && group != ".." && group.find('/') == std::string::npos) groups.push_back(group);
    return groups;
}

bool groupBelongsToTeam(const std::string& group, const std::optional<std::string>& team) {
    // The length is tested first, which also keeps the index in range. For team "TEAM", "TEAM."
    // has 5 characters and fails 5 > 5, "TEAM.a" passes with 6, and "TEAMX.a" fails because an X
    // stands where the dot must be.
    return team && !team->empty() && group.size() > team->size() + 1 && group.starts_with(*team) && group[team->size()] == '.';
}

SandboxRules rulesForEntitlements(const Dictionary& entitlements, const ProfileLocations& where) {
    SandboxRules rules;
    auto& files = rules.fileSystem;
    // A copy, so the appending and erasing below never touch the shared system rules.
    files = systemRules();
    const std::string veyla = key("veyla");
    files.push_back({where.bundlePath, kFileReadExecute, veyla});
    files.push_back({appendingPathComponent(where.containerPath, "Data"), kFileReadWrite, veyla, true});

    if (std::string downloads = key("files.downloads.read-write"); isTrue(entitlements, downloads))
        files.push_back({appendingPathComponent(where.home, "Downloads"), kFileReadWrite, downloads});
    for (auto [asset, folder] : {std::pair{"music", "Music"}, {"movies", "Movies"}, {"pictures", "Pictures"}}) {
        // The two keys are judged separately. With both true the folder gets two rules, each under
        // its own key, and they are not merged.
        for (auto [suffix, access] : {std::pair{".read-only", kFileReadOnly}, {".read-write", kFileReadWrite}}) {
            std::string name = key("assets.") + asset + suffix;
            if (isTrue(entitlements, name)) files.push_back({appendingPathComponent(where.home, folder), access, name});
        }
    }
    for (auto [kind, homeRelative] : {std::pair{"absolute-path", false}, {"home-relative-path", true}}) {
        for (auto [suffix, access] : {std::pair{".read-only", kFileReadOnly}, {".read-write", kFileReadWrite}}) {
            std::string name = key("temporary-exception.files.") + kind + suffix;
            for (const auto& text : strings(entitlements, name))
                if (std::string path = exceptionPath(text, where.home, homeRelative); !path.empty())
                    files.push_back({path, access, name});
        }
    }
    const std::string groupsKey = key("application-groups");
    for (const auto& group : applicationGroups(entitlements))
        if (groupBelongsToTeam(group, where.team))
            files.push_back({appendingPathComponent(appendingPathComponent(where.home, kGroupContainersFolder), group), kFileReadWrite,
                         groupsKey});

    // A client resolves names: DNS over UDP, and the interface addresses for AI_ADDRCONFIG.
    if (std::string client = key("network.client"); isTrue(entitlements, client)) {
        rules.network.push_back({NetworkAccess::kConnectTCP, {}, client});
        rules.network.push_back({NetworkAccess::kSendUDP, {}, client});
        // The list {0} limits the rule to port 0, while the empty lists of the two rules above
        // mean every port. Emptying this one would let a mere client bind any UDP port.
        rules.network.push_back({NetworkAccess::kBindUDP, {0}, client});
        rules.sockets |= kSocketUDP | kSocketNetlinkRoute;
    }
    if (std::string server = key("network.server"); isTrue(entitlements, server)) {
        rules.network.push_back({NetworkAccess::kBindTCP, {}, server});
        rules.network.push_back({NetworkAccess::kBindUDP, {}, server});
    }
    // No entitlement reaches the host's own folder (enforcement judges the opened folders again).
    const std::string guarded = appendingPathComponent(where.home, kHostFolder);
    // Runs after every file rule has been added, so a rule appended below this line would escape
    // the check. A rule is dropped whole, not narrowed: a home-relative exception for "Library"
    // would take in Library/Veyla, and so grants nothing at all.
    std::erase_if(files, [&](const FileSystemRule& rule) { return pathReachesFolder(rule.path, guarded); });
    return rules;
}

Array accessWords(unsigned access) {
    Array words;
    // The list fixes the order of the words, whatever set the bits. kFileReadWrite is 1 + 2 + 8 +
    // 16 = 27 and gives read, write, make, remove; 0 gives an empty array. A new FileAccess bit
    // needs a pair here or the profile omits it silently.
    for (auto [bit, word] : {std::pair{kFileRead, "read"}, {kFileWrite, "write"}, {kFileExecute, "execute"}, {kFileMake, "make"},
                             {kFileRemove, "remove"}})
        if (access & bit) words.emplace_back(word);
    return words;
}

Array socketWords(unsigned sockets) {
    Array words;
    // With network.client the bits are 1 + 2 + 4 = 7, written as tcp, udp, netlink-route.
    for (auto [bit, word] : {std::pair{kSocketTCP, "tcp"}, {kSocketUDP, "udp"}, {kSocketNetlinkRoute, "netlink-route"}, {kSocketUnix, "unix"}})
        if (sockets & bit) words.emplace_back(word);
    return words;
}

Value profileValue(const ProfileContents& contents) {
    Dictionary profile;
    profile["ProfileVersion"] = Value(kProfileVersion);
    profile["Identifier"] = Value(contents.identifier);
    profile["ContainerPath"] = Value(contents.containerPath);
    profile["Entitlements"] = Value(contents.entitlements);
    Array groups;
    for (const auto& name : contents.systemCallGroups) groups.emplace_back(name);
    profile["SystemCallGroups"] = Value(std::move(groups));
    Array namespaces;
    for (const auto& name : contents.namespaces) namespaces.emplace_back(name);
    profile["Namespaces"] = Value(std::move(namespaces));
    profile["LandlockABI"] = Value(contents.landlockABI);
    Array files;
    for (const auto& rule : contents.rules.fileSystem) {
        Dictionary entry;
        entry["Path"] = Value(rule.path);
        entry["Access"] = Value(accessWords(rule.access));
        entry["Entitlement"] = Value(rule.entitlement);
        // Written only when true, so a reader must take a missing key as false.
        if (rule.connectUnixSockets) entry["ConnectUnixSockets"] = Value(true);
        files.emplace_back(std::move(entry));
    }
    profile["FileSystemRules"] = Value(std::move(files));
    Array network;
    for (const auto& rule : contents.rules.network) {
        Dictionary entry;
        const bool tcp = rule.access == NetworkAccess::kConnectTCP || rule.access == NetworkAccess::kBindTCP;
        entry["Protocol"] = Value(tcp ? "tcp" : "udp");
        // Both bind kinds share the last word and differ only in Protocol. A new NetworkAccess
        // value would fall through to "udp" and "bind" unless it is handled in these two lines.
        entry["Access"] = Value(rule.access == NetworkAccess::kConnectTCP ? "connect" : rule.access == NetworkAccess::kSendUDP ? "send" : "bind");
        entry["Entitlement"] = Value(rule.entitlement);
        // No Ports key means every port, as the empty list does in the rule. Port 0 alone is still
        // written, as a list holding 0.
        if (!rule.ports.empty()) {
            Array ports;
            for (auto port : rule.ports) ports.emplace_back(static_cast<int>(port));
            entry["Ports"] = Value(std::move(ports));
        }
        network.emplace_back(std::move(entry));
    }
    profile["NetworkRules"] = Value(std::move(network));
    profile["Sockets"] = Value(socketWords(contents.rules.sockets));
    // These words and the scopes below are constants, not taken from contents, so a change to what
    // is enforced has to be repeated here by hand.
    profile["DeniedIoctls"] = Value(Array{Value("TIOCSTI"), Value("TIOCLINUX"), Value("TIOCNOTTY"), Value("TIOCSCTTY"), Value("TIOCSPGRP"),
                                          Value("TIOCCONS")});
    profile["Scopes"] = Value(Array{Value("abstract-unix-socket"), Value("signal")});
    return Value(std::move(profile));
}

Result<Data> profileData(const ProfileContents& contents) {
    auto xml = plist::writeXMLPropertyList(profileValue(contents));
    if (!xml) return failure(std::move(xml.error()));
    return Data(xml->begin(), xml->end());
}

}  // namespace veyla::sandbox
