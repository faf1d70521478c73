// The sandbox profile: the rule set that the runtime enforces with Landlock, derived from the
// application's entitlements, and its property-list form ("SandboxProfileData").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla::sandbox {

// What a file-system rule lets the application do below its path.
enum FileAccess : unsigned {
    kFileRead = 1u << 0,     // read files, list folders
    kFileWrite = 1u << 1,    // write to files and truncate them
    kFileExecute = 1u << 2,  // execute files
    kFileMake = 1u << 3,     // make files, folders, links, sockets and pipes; move items in
    kFileRemove = 1u << 4,   // remove files and folders; move items out
};
inline constexpr unsigned kFileReadOnly = kFileRead;
inline constexpr unsigned kFileReadWrite = kFileRead | kFileWrite | kFileMake | kFileRemove;
inline constexpr unsigned kFileReadExecute = kFileRead | kFileExecute;

struct FileSystemRule {
    std::string path;
    unsigned access = 0;      // FileAccess bits
    std::string entitlement;  // the key that gives the rule
    // Connecting to pathname UNIX sockets below it (Landlock ABI 9): the container's Data only.
    bool connectUnixSockets = false;
    bool operator==(const FileSystemRule&) const = default;
};

// UDP rules (Landlock ABI 10) follow the same keys as TCP: network.client sends to any port and
// binds port 0 (the automatic bind of a first send, as a name query makes), network.server binds
// any port.
enum class NetworkAccess { kConnectTCP, kBindTCP, kSendUDP, kBindUDP };

struct NetworkRule {
    NetworkAccess access = NetworkAccess::kConnectTCP;
    std::vector<std::uint16_t> ports;  // empty: every port
    std::string entitlement;
    bool operator==(const NetworkRule&) const = default;
};

// The sockets socket(2) makes for the application (the seccomp filter refuses every other kind).
// Below Landlock ABI 9 no kind can reach a UNIX socket by its path: AF_UNIX sockets come only from
// socketpair(2), and only connected stream and sequenced-packet pairs, which cannot be connected
// anew; from ABI 9 kSocketUnix is added (socketsOnLandlockABI) and Landlock decides.
enum SocketKind : unsigned {
    kSocketTCP = 1u << 0,           // AF_INET and AF_INET6 streams, protocol 0 or IPPROTO_TCP
    kSocketUDP = 1u << 1,           // AF_INET and AF_INET6 datagrams, protocol 0 or IPPROTO_UDP
    kSocketNetlinkRoute = 1u << 2,  // AF_NETLINK raw or datagram, NETLINK_ROUTE (interface addresses)
    kSocketUnix = 1u << 3,          // AF_UNIX stream, datagram, sequenced packet: only where Landlock
                                    // decides which pathname sockets they reach (ABI 9)
};

// Everything not granted here is denied (as far as the kernel's Landlock ABI can tell the
// operation apart); the two scopes keep signals and abstract UNIX sockets inside the sandbox.
struct SandboxRules {
    std::vector<FileSystemRule> fileSystem;
    std::vector<NetworkRule> network;
    unsigned sockets = kSocketTCP;  // SocketKind bits
    bool operator==(const SandboxRules&) const = default;
};

// Where the rules point.
struct ProfileLocations {
    std::string home;           // the user's home
    std::string containerPath;  // the application's container (its "Data" is the application's)
    std::string bundlePath;     // the application's bundle
    std::optional<std::string> team;  // the signature's team; nothing for code signed ad hoc
};

inline constexpr int kProfileVersion = 3;
inline constexpr const char* kGroupContainersFolder = "Library/Group Containers";

// Folders every program needs, granted read and execute (or read alone) to any application.
const std::vector<FileSystemRule>& systemRules();

// The rules for an application with these entitlements: the system folders, the bundle (read and
// execute), the container's Data (read-write), and what the entitlements add (group containers
// only for the groups of where.team). Values of the wrong
// kind and paths that are empty, not absolute, the root folder itself, or lead out of the home
// (home-relative paths) give no rule; nor does a path that would reach the host's own folder
// (HOME/Library/Veyla, see GuardedFolder.h), such as the home itself.
SandboxRules rulesForEntitlements(const Dictionary& entitlements, const ProfileLocations& where);

// The group identifiers of "com.zarvo.security.application-groups" that name a group container
// (one path component, not "." or "..").
std::vector<std::string> applicationGroups(const Dictionary& entitlements);
// A group of team's: its identifier begins with the team identifier and a dot ("TEAM.name", a name
// after the dot). Code signed ad hoc has no team and no group.
bool groupBelongsToTeam(const std::string& group, const std::optional<std::string>& team);

// The words of an access set in the profile: "read", "write", "execute", "make", "remove".
Array accessWords(unsigned access);
// The words of SocketKind bits in the profile: "tcp", "udp", "netlink-route", "unix".
Array socketWords(unsigned sockets);

// The profile, an XML property list: {"ProfileVersion": 3, "Identifier", "ContainerPath",
// "Entitlements", "SystemCallGroups" (the groups the filter allows), "Namespaces" (those of its
// own), "LandlockABI" (the ABI whose rights were enforced; 0 for an
// unconfined run), "FileSystemRules" ([{"Path", "Access", "Entitlement"}]), "NetworkRules"
// ([{"Protocol": "tcp" or "udp", "Access": "connect", "send" or "bind", "Entitlement"} with "Ports"
// when limited]),
// "Sockets" (the words of socketWords), "DeniedIoctls" (["TIOCSTI", "TIOCLINUX", "TIOCNOTTY", "TIOCSCTTY",
// "TIOCSPGRP", "TIOCCONS"]), "Scopes"
// (["abstract-unix-socket", "signal"])}.
struct ProfileContents {
    std::string identifier;
    std::string containerPath;
    Dictionary entitlements;
    std::vector<std::string> systemCallGroups;
    std::vector<std::string> namespaces;  // of the application's own: "user", "mount", "ipc"
    SandboxRules rules;
    int landlockABI = 0;
};
Value profileValue(const ProfileContents& contents);
// The XML form; entitlements that XML cannot carry are an error.
Result<Data> profileData(const ProfileContents& contents);

}  // namespace veyla::sandbox
