/*
 * Explains a denial in words and finds the entitlement that would have prevented it. A table maps
 * each right the kernel names to a word and to the access that a profile rule grants it with.
 * explainDenial combines the rights of a denial, describes the object, and stops there if one of
 * them can be granted by no key; otherwise it rebuilds the rules from the entitlements and asks
 * answerNetwork or answerPath for a suggestion.
 */
#include "Denials.h"

#include <algorithm>

#include "Foundation/Format.h"

namespace veyla::access {

namespace {

using sandbox::NetworkAccess;

// An entry is of one of three kinds: file rights have access bits, rights that no entitlement
// grants have a noKey text, and network rights have neither, as networkAccess maps them instead.
struct Blocker {
    const char* name;
    const char* word;
    unsigned access;  // FileAccess bits the profile grants it with; 0 for none
    const char* noKey;
};

constexpr const char* kDevices = "making devices and device ioctls are granted by no entitlement";
constexpr const char* kScopes = "the sandbox keeps signals, tracing and abstract sockets within it: no entitlement opens them";

// Several rights share a bit because the profile grants them together. fs.refer, moving or linking
// between folders, needs both make and remove. A new network right has to be added to
// networkAccess too, or it would be asked about as a path with no access bits.
constexpr Blocker kBlockers[] = {
    {"fs.execute", "execute", sandbox::kFileExecute, nullptr},
    {"fs.write_file", "write", sandbox::kFileWrite, nullptr},
    {"fs.truncate", "write", sandbox::kFileWrite, nullptr},
    {"fs.read_file", "read", sandbox::kFileRead, nullptr},
    {"fs.read_dir", "read", sandbox::kFileRead, nullptr},
    {"fs.remove_dir", "remove", sandbox::kFileRemove, nullptr},
    {"fs.remove_file", "remove", sandbox::kFileRemove, nullptr},
    {"fs.make_dir", "make", sandbox::kFileMake, nullptr},
    {"fs.make_reg", "make", sandbox::kFileMake, nullptr},
    {"fs.make_sock", "make", sandbox::kFileMake, nullptr},
    {"fs.make_fifo", "make", sandbox::kFileMake, nullptr},
    {"fs.make_sym", "make", sandbox::kFileMake, nullptr},
    {"fs.refer", "make", sandbox::kFileMake | sandbox::kFileRemove, nullptr},
    {"fs.make_char", "make", 0, kDevices},
    {"fs.make_block", "make", 0, kDevices},
    {"fs.ioctl_dev", "ioctl", 0, kDevices},
    {"fs.change_topology", "mount", 0, "no entitlement lets an application mount or unmount"},
    {"fs.resolve_unix", "connect", kConnectUnixSocket, nullptr},
    {"net.connect_tcp", "connect", 0, nullptr},
    {"net.bind_tcp", "bind", 0, nullptr},
    {"net.connect_send_udp", "connect", 0, nullptr},
    {"net.bind_udp", "bind", 0, nullptr},
    {"scope.signal", "signal", 0, kScopes},
    {"scope.abstract_unix_socket", "connect", 0, kScopes},
    {"ptrace", "trace", 0, kScopes},
};

const Blocker* blockerNamed(const std::string& name) {
    for (const auto& blocker : kBlockers)
        if (name == blocker.name) return &blocker;
    return nullptr;
}

// Connecting to a UNIX socket by path is not among these: it is answered as a path, through
// kConnectUnixSocket.
std::optional<NetworkAccess> networkAccess(const std::string& blocker) {
    if (blocker == "net.connect_tcp") return NetworkAccess::kConnectTCP;
    if (blocker == "net.bind_tcp") return NetworkAccess::kBindTCP;
    if (blocker == "net.connect_send_udp") return NetworkAccess::kSendUDP;
    if (blocker == "net.bind_udp") return NetworkAccess::kBindUDP;
    return std::nullopt;
}

// Keeps the order of first appearance, so fs.write_file with fs.truncate reads as a single
// "write".
void addWord(std::vector<std::string>& words, const std::string& word) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
}

}  // namespace

std::vector<std::string> denialWords(const LandlockDenial& denial) {
    std::vector<std::string> words;
    for (const auto& name : denial.blockers) {
        const Blocker* blocker = blockerNamed(name);
        // A right missing from the table is shown under the kernel's own name.
        addWord(words, blocker ? blocker->word : name);
        if (name == "fs.refer") addWord(words, "remove");
    }
    return words;
}

DenialExplanation explainDenial(const LandlockDenial& denial, const Dictionary& entitlements, const sandbox::ProfileLocations& where) {
    DenialExplanation explanation;
    explanation.words = denialWords(denial);
    unsigned fileAccess = 0;
    bool folder = false;
    std::optional<NetworkAccess> network;
    for (const auto& name : denial.blockers) {
        const Blocker* blocker = blockerNamed(name);
        if (!blocker) {
            // Replaces a reason found earlier, while a known right below only fills an empty one.
            explanation.noKey = "the kernel names a right (" + name + ") this sandbox does not know";
            continue;
        }
        if (blocker->noKey && explanation.noKey.empty()) explanation.noKey = blocker->noKey;
        fileAccess |= blocker->access;
        // A make, remove or move names the folder it happens in, as does listing one.
        if (name.starts_with("fs.make_") || name.starts_with("fs.remove_") || name == "fs.refer" || name == "fs.read_dir") folder = true;
        if (auto access = networkAccess(name)) network = access;
    }

    // The first detail present decides, from the address down to the path. A make in /srv/a reads
    // "in the folder /srv/a", but when only reading was denied the folder itself is the object and
    // its path stands alone.
    if (!denial.address.empty())
        explanation.object = format("%@ port %d", denial.address, denial.port);
    else if (denial.port >= 0)
        explanation.object = format("port %d", denial.port);
    else if (denial.otherPid)
        explanation.object = format("process %d (%@)", static_cast<int>(denial.otherPid), denial.otherCommand);
    else if (folder && !(fileAccess == sandbox::kFileRead))
        explanation.object = "in the folder " + denial.path;
    else
        explanation.object = denial.path;
    // One right that cannot be granted settles the matter: a key for the others would still leave
    // the access denied. Words and object are already filled in for the caller.
    if (!explanation.noKey.empty()) return explanation;

    // Made from the entitlements passed in, which may differ from those the application ran with;
    // that is why an access can turn out to be allowed below. The answers point into these rules,
    // so they must outlive them.
    const auto rules = sandbox::rulesForEntitlements(entitlements, where);
    if (network) {
        // A denial without a port has -1, which is asked about as port 0.
        auto answer = answerNetwork(rules, entitlements, where, *network, static_cast<std::uint16_t>(std::max(denial.port, 0)));
        if (answer.suggestion) explanation.suggestion = answer.suggestion;
        else explanation.noKey = answer.allowed() ? "the profile grants it now: the application ran with other entitlements"
                                                  : "no entitlement grants it";
        return explanation;
    }
    // Kept in a variable because answer.covering points to its elements.
    auto placed = placedAsWritten(rules.fileSystem);
    // All the denied rights are asked about at once, so a suggestion has to cover them together.
    // No ABI is passed, so the answer is the one for the highest ABI known and not for the running
    // kernel.
    auto answer = answerPath(placed, entitlements, where, denial.path, folder, fileAccess);
    if (answer.allowed())
        explanation.noKey = "the profile grants it now: the application ran with other entitlements, or the path did not exist when it started";
    else if (answer.suggestion)
        explanation.suggestion = answer.suggestion;
    else
        explanation.noKey = answer.noKey;
    return explanation;
}

}  // namespace veyla::access
