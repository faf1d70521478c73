/*
 * Answers three questions about a sandboxed application: which rules its entitlements give it,
 * whether it may use one path, and which Landlock denials it or other applications met. The first
 * words name the application; resolveApplication turns them into an Application, filled from a
 * signature that was checked, and the words left over choose between listRules and
 * answerPathQuestion. With --denials, showDenials first feeds the audit logs through a
 * DenialAssembler and may then follow live records. A DenialPrinter receives every finished
 * denial, has its Attributor find the container behind the domain, and prints what would have
 * allowed it. Steps that fail hand back a Failure or an exit status, which ends the command.
 */
#include "AccessTool.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/AccountDatabase.h"
#include "Foundation/Format.h"
#include "Foundation/OpenFolder.h"
#include "Foundation/Paths.h"
#include "Foundation/TextFile.h"
#include "Linux/Processes/ProcessTable.h"
#include "Linux/Access/AccessRules.h"
#include "Linux/Access/AuditNetlink.h"
#include "Linux/Access/AuditRecords.h"
#include "Linux/Access/Denials.h"
#include "Linux/Access/LandlockTrace.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/CodeSigning/LinuxCodeIdentity.h"
#include "Linux/Containers/LinuxContainers.h"
#include "Linux/LinuxHost.h"
#include "Linux/Processes/DetachedProcess.h"
#include "Linux/Sandbox/EntryLog.h"
#include "Linux/Sandbox/Landlock.h"
#include "Linux/Sandbox/ProcessRegistry.h"
#include "Linux/Sandbox/Capabilities.h"
#include "Linux/Sandbox/SandboxProfile.h"
#include "Linux/Sandbox/SandboxRuntime.h"

namespace veyla::accesstool {

namespace {

using access::LandlockDenial;
using access::LandlockDomain;

// Goes to standard output for --help and to standard error after the message of a usage error, so
// both show the same text.
constexpr const char* kUsage =
    "usage: veyla-access APP\n"
    "       veyla-access APP PATH [--read] [--write] [--execute] [--make] [--remove] [--connect]\n"
    "       veyla-access --denials [APP] [--since TIME] [--log FILE] [--follow] [--enable-audit]\n"
    "APP is NAME, --bundle ID, --file PATH or --pid PID\n";

// Printed in every denial mode before the command ends or starts to wait, so that an empty list is
// not read as proof that nothing was refused.
constexpr const char* kSeccompNote =
    "note: calls that the seccomp filter refuses (the system calls it denies, sockets of other kinds, terminal input) leave no Landlock "
    "record and are not shown";
// Appended to a suggested entitlement in both the path answer and the denial output, since
// changing the entitlements of a bundle means signing it again.
constexpr const char* kResignNote = "entitlements are signed: re-sign the application with it added (vindle --sign BUNDLE --entitlements FILE)";

// The daemon's log, newest last.
const char* const kAuditLogs[] = {"/var/log/audit/audit.log.1", "/var/log/audit/audit.log"};
// The limit for each log file, 1 << 30 or 1073741824 bytes. readDaemonLogs takes a whole file into
// memory before it splits it into lines.
constexpr std::size_t kAuditLogLimit = std::size_t{1} << 30;

// The outcome of a step: a status to end with and its message, or nothing.
struct Failure {
    // kExitUsage has a special meaning here: reported() adds the usage text to such a failure, and
    // to no other status.
    int status;
    std::string message;
};

// Hands the status back unchanged so that a caller can print and leave in one statement, as in
// "return report(...)".
int report(int status, const std::string& message) {
    std::fprintf(stderr, "veyla-access: %s\n", message.c_str());
    return status;
}

// The message comes before the usage text, and the status is kExitUsage whatever the mistake was.
int usageError(const std::string& message) {
    std::fprintf(stderr, "veyla-access: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Lets resolveApplication describe a failure without printing it: the two callers that talk to the
// user pass the Failure through here.
int reported(const Failure& failed) {
    return failed.status == kExitUsage ? usageError(failed.message) : report(failed.status, failed.message);
}

// Writes by length and not as a format string, so a percent sign in a path or a command name comes
// out as it is.
void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// Only EACCES and EPERM of the POSIX domain count as "not permitted". The domain is compared first
// because the same number in another domain may mean something else.
int statusFor(const Error& error) {
    if (error.domain == QuPOSIXErrorDomain && (error.code == EACCES || error.code == EPERM)) return kExitNotPermitted;
    return kExitFailed;
}

// An application and where its sandbox points, from its verified signature.
struct Application {
    // loadSignature fills bundlePath, identifier, team and entitlements; the caller must set home
    // and containerPath afterwards, or where() gives rules for empty places.
    std::string bundlePath;
    std::string identifier;
    std::string home;
    std::string containerPath;
    // Stays 0 unless the application was named by --pid; applicationLine prints it only when it is
    // set.
    pid_t pid = 0;
    std::optional<std::string> team;
    Dictionary entitlements;
    // Built anew on each call from the current fields, so it may only be used once home and
    // containerPath are filled in.
    sandbox::ProfileLocations where() const { return {home, containerPath, bundlePath, team}; }
};

// The home a container path lies in ("HOME/Library/Containers/ID").
std::string homeOfContainer(const std::string& containerPath) {
    // Searches from the right, so the last marker counts when a home itself lies inside a
    // container. "/home/u/Library/Containers/a.b" gives "/home/u"; a path without the marker gives
    // an empty string.
    const std::string marker = "/Library/Containers/";
    auto at = containerPath.rfind(marker);
    return at == std::string::npos ? std::string() : containerPath.substr(0, at);
}

// The lookup can fail, or succeed without finding an entry. Both give an empty string, which
// callers have to expect: the Attributor skips an empty home.
std::string accountHome(uid_t uid) {
    auto entry = accountEntryOfUser(uid);
    return entry && *entry ? (*entry)->home : std::string();
}

// The verified identity's entitlements and identifier filled into app; the runtime would refuse
// code whose signature does not hold or that lacks the Veyla entitlement.
std::optional<Failure> loadSignature(const CodeIdentity& identity, Application& app) {
    // The signature is checked before anything is read from it, since entitlements of altered code
    // would say nothing about what the runtime grants.
    if (auto intact = identity.checkSignature(); !intact)
        return Failure{kExitFailed, format("%@: the signature does not hold: %@", identity.description(), intact.error())};
    auto entitlements = identity.getEntitlementsAndReturnError();
    if (!entitlements) return Failure{kExitFailed, format("%@", entitlements.error())};
    // The key must be present, be a boolean and be true. A missing key, a string "true" or a false
    // value all end in the same refusal.
    const Value* veyla = lookup(*entitlements, {sandbox::kVeylaEntitlement});
    if (!veyla || !veyla->isBoolean() || !veyla->boolean())
        return Failure{kExitFailed, format("%@ is not signed with the \"%s\" entitlement: it gets no sandbox", identity.description(),
                                           sandbox::kVeylaEntitlement)};
    auto identifier = identity.signingIdentifier();
    auto path = identity.pathURL();
    if (!identifier || !path) return Failure{kExitFailed, format("%@ has no signing identifier or no location", identity.description())};
    // From here on nothing can fail, so app is changed only when every check has passed. The
    // entitlements are moved last, after their final use in this function.
    app.identifier = *identifier;
    app.bundlePath = *path;
    // The team is known only for a Linux identity that carries a signature; otherwise it stays
    // unset and where() passes that on to the rules.
    if (const auto* code = dynamic_cast<const codesigning::LinuxCodeIdentity*>(&identity); code && code->signature())
        app.team = code->signature()->team;
    app.entitlements = std::move(*entitlements);
    return std::nullopt;
}

// The application the words name (consumed from the front), or why there is none (kExitUsage for a
// usage error).
std::variant<Application, Failure> resolveApplication(std::vector<std::string>& words) {
    // Three ways of naming (name, bundle identifier, path) only find a bundle and share the code
    // at the end. A process takes its own branch and returns from there, because its container
    // comes from its process record and not from the home of the current user.
    Application app;
    auto codeIdentity = makeLinuxCodeIdentityService();
    // Removes what it returns, so after a successful call words holds only what follows the
    // application: the path and its flags, or nothing.
    auto take = [&]() -> std::optional<std::string> {
        if (words.empty()) return std::nullopt;
        std::string word = words.front();
        words.erase(words.begin());
        return word;
    };
    // Dereferenced without a test, so words must not be empty. Both callers look at that before
    // they call.
    std::string word = *take();
    std::optional<std::string> bundle;
    if (word == "--bundle" || word == "-b") {
        auto id = take();
        if (!id) return Failure{kExitUsage, "no bundle identifier given"};
        bundle = makeLinuxWorkspace()->absolutePathForAppBundleWithIdentifier(*id);
        if (!bundle) {
            return Failure{kExitFailed, format("no application with bundle identifier %@ in ~/Applications or /Applications", *id)};
        }
    } else if (word == "--file" || word == "-f") {
        auto path = take();
        if (!path) return Failure{kExitUsage, "no application path given"};
        bundle = codesigning::absoluteStandardPath(*path);
    } else if (word == "--pid" || word == "-p") {
        auto text = take();
        int pid = 0;
        // The whole text must be a number: for "12x" from_chars stops at the x, short of the end.
        // An empty text or a number too large for an int leaves pid at 0, which the last test
        // refuses.
        if (!text || std::from_chars(text->data(), text->data() + text->size(), pid).ptr != text->data() + text->size() || pid <= 0)
            return Failure{kExitUsage, "the process identifier must be a positive number"};
        // The process record, checked against the process (pid, start time, boot) as "sandbox
        // check --pid" does: the container the runtime set this very process up with.
        auto record = sandbox::registeredProcess(pid);
        // ENOTSUP alone does not tell "not run by Veyla" from "recorded where this user cannot
        // look", so the second case is ruled out first. Root is left out of this extra test.
        if (!record && record.error().code == ENOTSUP && geteuid() != 0) {
            // Another user's process is recorded in that user's home, which may be closed to us.
            auto start = sandbox::processStartOf(pid);
            const std::string running = start ? sandbox::registryFolder(accountHome(start->owner)) : std::string();
            // All of this must hold for the advice to ask as root: the process exists, belongs to
            // someone else, and its record folder is closed with EACCES. If the folder is merely
            // absent, the general message below is right.
            if (start && start->owner != geteuid() && ::access(running.c_str(), R_OK | X_OK) != 0 && errno == EACCES) {
                return Failure{kExitNotPermitted, format("process %d is another user's, whose process records (%@) this user may not read: "
                                                           "ask as root",
                                                           pid, running)};
            }
        }
        if (!record) {
            if (record.error().code == ENOTSUP) return Failure{kExitFailed, format("process %d is not running with Veyla", pid)};
            return Failure{statusFor(record.error()), format("%@", record.error())};
        }
        // Asks for the identity of the running process, not of a bundle found by name, so the
        // entitlements shown belong to the code that this pid runs.
        auto identity = codeIdentity->dynamicCodeIdentityForProcessIdentifier(pid);
        if (!identity) {
            return Failure{statusFor(identity.error()), format("cannot load the code identity of pid %d: %@", pid, identity.error())};
        }
        if (auto failed = loadSignature(**identity, app)) return *failed;
        app.pid = pid;
        app.containerPath = record->containerPath;
        // The home is cut from the recorded container, so a process of another user is judged by
        // that user's home and not by the caller's.
        app.home = homeOfContainer(record->containerPath);
        // The container folder bears the identifier of its application. With the container
        // ".../Containers/a.b" and the signed identifier "a.c" the record and the code do not
        // belong together, and no rules are worked out from such a mix.
        if (lastPathComponent(app.containerPath) != app.identifier) {
            return Failure{kExitFailed, format("process %d runs %@, whose container is not %@", pid, app.identifier, app.containerPath)};
        }
        return app;
    } else if (word.starts_with("-")) {
        return Failure{kExitUsage, "unknown option " + word};
    } else {
        bundle = makeLinuxWorkspace()->fullPathForApplication(word);
        if (!bundle) {
            return Failure{kExitFailed, format("no application named %@ in ~/Applications or /Applications", word)};
        }
    }
    // Reached by all forms except --pid, and only with bundle set: each branch above either
    // assigned it or returned.
    auto identity = codeIdentity->codeIdentityOfApplicationAtURL(*bundle);
    if (!identity) {
        return Failure{statusFor(identity.error()), format("%@: %@", *bundle, identity.error())};
    }
    if (auto failed = loadSignature(**identity, app)) return *failed;
    // No process is involved here, so the answer is for the application as the current user would
    // start it: that user's home, and the container which the identifier names there.
    app.home = homeDirectory();
    auto container = containers::containerPathForName(app.home, app.identifier);
    if (!container) {
        return Failure{kExitFailed, format("%@", container.error())};
    }
    app.containerPath = *container;
    return app;
}

// Each rule of the application with the real path it leads to now: the kernel is given a rule on
// what a path leads to, and none for a path that does not exist.
std::vector<access::PlacedRule> placeRules(const std::vector<sandbox::FileSystemRule>& rules) {
    std::vector<access::PlacedRule> placed;
    for (const auto& rule : rules) {
        // Starts as an absent rule whose target is its own path. Only when realpath and stat both
        // succeed does it become an existing one, so a path that cannot be reached counts as
        // absent too.
        access::PlacedRule here{rule, rule.path, false, false};
        char resolved[PATH_MAX];
        struct stat st {};
        if (realpath(rule.path.c_str(), resolved) && stat(resolved, &st) == 0) {
            here.target = resolved;
            here.exists = true;
            here.folder = S_ISDIR(st.st_mode);
        }
        placed.push_back(std::move(here));
    }
    // One entry for each rule and in the same order, absent ones included, so the list can still
    // show them.
    return placed;
}

std::string ruleLine(const access::PlacedRule& placed) {
    // The right to connect is kept in the rule apart from its access bits; it is merged in here so
    // that accessText names it along with the others.
    const unsigned access = placed.rule.access | (placed.rule.connectUnixSockets ? access::kConnectUnixSocket : 0);
    std::string line = format("\t%@\t%@\t%@", placed.rule.path, access::accessText(access), placed.rule.entitlement);
    // An absent path is reported first, because its target is still the unchanged path and says
    // nothing about links.
    if (!placed.exists) line += "\t(absent: no rule while it does not exist)";
    else if (placed.target != placed.rule.path) line += "\t(leads to " + placed.target + ")";
    return line;
}

std::string applicationLine(const Application& app) {
    std::string line = format("%@ (%@), container %@", app.identifier, app.bundlePath, app.containerPath);
    if (app.pid) line += format(", pid %d", static_cast<int>(app.pid));
    return line;
}

// The ABI whose rights the kernel here is given, 0 without Landlock.
int enforcedABIHere() {
    // Gives the enforced ABI, not the one the kernel reports, so path answers rest on the rights
    // that are really applied.
    auto abi = sandbox::kernelLandlockABI();
    return abi ? sandbox::enforcedLandlockABI(*abi) : 0;
}

int listRules(const Application& app) {
    // The rules are worked out afresh from the entitlements and the locations; nothing is read
    // from a running sandbox, even when the application was named by --pid.
    const auto rules = sandbox::rulesForEntitlements(app.entitlements, app.where());
    print(applicationLine(app));
    print("files:");
    for (const auto& placed : placeRules(rules.fileSystem)) print(ruleLine(placed));
    print("network:");
    if (rules.network.empty()) print("\tnone");
    for (const auto& rule : rules.network) {
        std::string line = format("\t%@\t%@\t%@", access::networkAccessText(rule.access), access::portsText(rule), rule.entitlement);
        // Port rules and permitted socket kinds are separate parts of the rules. A UDP port rule
        // is of no use while no UDP socket can be made, so such a line gets a remark and is not
        // hidden.
        const bool udp = rule.access == sandbox::NetworkAccess::kSendUDP || rule.access == sandbox::NetworkAccess::kBindUDP;
        if (udp && !(rules.sockets & sandbox::kSocketUDP)) line += "\t(no UDP socket without com.zarvo.security.network.client)";
        print(line);
    }
    auto kernelABI = sandbox::kernelLandlockABI();
    // Without Landlock this is 0, and the sockets below are then worked out for that value.
    const int abi = kernelABI ? sandbox::enforcedLandlockABI(*kernelABI) : 0;
    std::string sockets;
    // The permitted sockets are first adjusted to the ABI in force, so the line describes this
    // machine and can differ on another kernel for the same entitlements.
    for (const auto& word : sandbox::socketWords(sandbox::socketsOnLandlockABI(rules.sockets, abi)))
        sockets += (sockets.empty() ? "" : ", ") + word.string().str();
    print("sockets: " + sockets);
    print("scopes: abstract-unix-socket, signal (no entitlement opens them)");
    // What the kernel here enforces of them: rights of a later ABI than its own are not restricted.
    if (kernelABI) {
        print(format("landlock: the kernel's ABI %d, the rights of ABI %d enforced", *kernelABI, abi));
        for (const auto& note : access::newerRightsNotes(rules, abi)) print("\t" + note);
    } else {
        print(format("landlock: none in this kernel (%@): the runtime refuses the application unless unconfined runs are allowed",
                     kernelABI.error()));
    }
    // Listing counts as success even where the kernel has no Landlock; the status says only that
    // the question was answered.
    return 0;
}

// Whether the file permissions let uid do what access asks of the item st describes (Landlock
// only narrows them): another user's private file stays closed whatever the entitlements.
// Root too: a program it starts confined has no capabilities, so the bits bind it as anyone, and
// in the system folders mounted again for it root's files and group's are no one's (rootsIdsUnmapped).
bool permissionsAllow(const struct stat& st, uid_t uid, unsigned wanted, bool rootsIdsUnmapped) {
    // Builds the three permission bits that are needed, then compares them with one class of the
    // mode. With mode 0640, a member of the group who wants to read needs 4, and (0640 >> 3) & 4
    // is 4, so it is allowed; for writing, (0640 >> 3) & 2 is 0, so it is not.
    mode_t bits = 0;
    if (wanted & sandbox::kFileRead) bits |= 4;
    // Making and removing entries needs write permission on the folder, which is why
    // answerPathQuestion passes the folder and not the item for these two.
    if (wanted & (sandbox::kFileWrite | sandbox::kFileMake | sandbox::kFileRemove)) bits |= 2;
    if (wanted & sandbox::kFileExecute) bits |= 1;
    if (wanted & access::kConnectUnixSocket) bits |= 2;  // connecting writes to the socket file
    // Shift 0 selects the bits for others and stays in force unless the owner or a group matches
    // below.
    unsigned shift = 0;
    const bool unmapped = rootsIdsUnmapped && uid == 0;
    // For an owner only the owner bits count, even where the group or others may do more, as in
    // the kernel. Where root's ids are unmapped, root does not match as the owner of its own files
    // and goes on to the group test, which skips group 0 as well.
    if (st.st_uid == uid && !(unmapped && st.st_uid == 0)) {
        shift = 6;
    } else {
        // The groups the account's processes have, as the detached start gives them.
        if (auto account = processes::accountForUser(uid, static_cast<gid_t>(-1)); account && !account->name.empty())
            for (gid_t group : account->groups)
                if (group == st.st_gid && !(unmapped && group == 0)) shift = 3;
    }
    // Every wanted bit must be there: asking to read and write needs 6, and a class that has only
    // 4 answers false.
    return ((st.st_mode >> shift) & bits) == bits;
}

// The real path of path, or of its deepest existing folder followed by the rest.
std::string resolvedPath(const std::string& path) {
    // Climbs until a path resolves, then puts the missing names back on. If /a leads to /x and
    // /a/b does not exist, /a/b/c fails, /a/b fails, /a gives /x, and the result is /x/b/c.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    // Ends the recursion: neither "/" nor an empty path has a parent left to try.
    if (path == "/" || path.empty()) return path;
    return appendingPathComponent(resolvedPath(deletingLastPathComponent(path)), lastPathComponent(path));
}

// Combines two judgements for each part of the question: what the rules grant, and what the file
// permissions leave. Both must agree for a yes, and one no makes the status kExitNo. asked must
// not be empty, since its first character is looked at.
int answerPathQuestion(const Application& app, const std::string& asked, unsigned wanted) {
    std::string path = asked.front() == '/' ? standardizePath(asked) : codesigning::absoluteStandardPath(asked);
    // The rules are compared by the real path, since links are resolved before the kernel applies
    // a rule. The path as asked is kept for the output.
    const std::string real = resolvedPath(path);
    const auto rules = sandbox::rulesForEntitlements(app.entitlements, app.where());
    const auto placed = placeRules(rules.fileSystem);
    const int abi = enforcedABIHere();
    struct stat home {};
    // The application is taken to run as the owner of its home, who need not be the user asking.
    // Without a home to look at, the current user is assumed.
    uid_t uid = stat(app.home.c_str(), &home) == 0 ? home.st_uid : getuid();

    // Reading, writing and executing concern the item; making and removing the folder it is in.
    struct Question {
        // The path to judge, which is the item itself or the folder it lies in.
        std::string path;
        unsigned access;
        // Whether the path is taken to be a folder. An item that does not exist yet counts as
        // none, while the parent asked about for making or removing always counts as one.
        bool folder;
    };
    std::vector<Question> questions;
    struct stat st {};
    const bool exists = stat(real.c_str(), &st) == 0;
    // One command can raise both questions: --write --make on /d/f asks to write /d/f and to make
    // entries in /d. Each gets its own answer.
    if (unsigned item = wanted & (sandbox::kFileRead | sandbox::kFileWrite | sandbox::kFileExecute | access::kConnectUnixSocket))
        questions.push_back({real, item, exists ? S_ISDIR(st.st_mode) : false});
    if (unsigned entry = wanted & (sandbox::kFileMake | sandbox::kFileRemove))
        questions.push_back({deletingLastPathComponent(real), entry, true});

    bool allAllowed = true;
    for (const auto& question : questions) {
        // Looks only at the rules and the entitlements; the permissions of the file come into it
        // afterwards.
        auto answer = access::answerPath(placed, app.entitlements, app.where(), question.path, question.folder, question.access, abi);
        const std::string what = access::accessText(question.access) + " " +
                                 (question.path == real ? path : "in the folder " + question.path);
        struct stat item {};
        // The permissions of something that does not exist cannot be judged, so the test below is
        // left out for it and the rules decide alone.
        const bool itemExists = stat(question.path.c_str(), &item) == 0;
        // Where no key could help, that is the answer, whatever the file's permissions say.
        const bool noKeyCan = !answer.allowed() && !answer.suggestion;
        // Comes before the test for a yes, because a rule that grants the access is no use when
        // the permissions refuse it. It also keeps the tool from suggesting an entitlement that
        // would change nothing.
        if (itemExists && !noKeyCan && !permissionsAllow(item, uid, question.access, sandbox::rootsIdsUnmappedAt(question.path))) {
            allAllowed = false;
            print("no: " + what + " (granted: " + access::accessText(answer.granted) + ")");
            for (const auto* rule : answer.covering) print(ruleLine(*rule));
            auto entry = accountEntryOfUser(uid);
            std::string user = entry && *entry ? (*entry)->name : "?";
            print(format("\tno entitlement can: the file permissions of %@ keep it from the user %@ (%d), and the sandbox only narrows them",
                         question.path, user, static_cast<int>(uid)));
            continue;
        }
        if (answer.allowed()) {
            print("yes: " + what + " (granted: " + access::accessText(answer.granted) + ")");
            for (const auto* rule : answer.covering) print(ruleLine(*rule));
            continue;
        }
        allAllowed = false;
        print("no: " + what + " (granted: " + access::accessText(answer.granted) + ")");
        // The rules that cover the path are shown for a no as well, so one can see what was
        // granted and which right is missing.
        for (const auto* rule : answer.covering) print(ruleLine(*rule));
        if (answer.suggestion)
            print("\t" + access::suggestionText(*answer.suggestion) + " would allow it; " + kResignNote);
        else
            print("\tno entitlement can: " + answer.noKey);
    }
    // A single refused part is enough for kExitNo, even when the other part was answered with yes.
    return allAllowed ? 0 : kExitNo;
}

// ---------------------------------------------------------------------------------------------
// Denials

struct Attribution {
    // When true, identifier and containerPath are set. app may still be missing then, and
    // explainFailure says why the entitlements could not be had.
    bool found = false;
    std::string identifier, containerPath, why;  // why: when not found
    std::optional<Application> app;             // with its entitlements, when the bundle verifies
    std::string explainFailure;
};

// Returns the boot time in seconds since the epoch from the "btime" line, or 0 when the file
// cannot be read or has no such line.
std::int64_t bootTime() {
    auto text = readTextFile("/proc/stat", 1 << 20);
    if (!text) return 0;
    for (auto line : textLines(*text))
        if (line.starts_with("btime ")) {
            std::int64_t value = 0;
            auto words = textWords(line);
            if (words.size() == 2) std::from_chars(words[1].data(), words[1].data() + words[1].size(), value);
            return value;
        }
    return 0;
}


// Finds the application behind a denial. It tries live process records first and the entry logs of
// past runs second, then loads the entitlements so that the denial can be explained.
class Attributor {
public:
    Attributor() : store_(makeLinuxContainerStore(makeLinuxCodeIdentityService())), boot_(sandbox::bootIdentifier()), btime_(bootTime()) {}

    // The reference points into the map, where entries keep their place, so it survives later
    // insertions. The entry of a domain that was not found is overwritten by the next denial of
    // that domain, so use the result before calling again.
    const Attribution& of(const LandlockDenial& denial, const LandlockDomain* domain) {
        const std::string key = denial.domain;
        // Only successes are reused. A domain that could not be named is looked up again at its
        // next denial, as its creator or a record may be known by then.
        if (auto found = cache_.find(key); found != cache_.end() && found->second.found) return found->second;
        Attribution& made = cache_[key];
        made = attribute(denial, domain);
        return made;
    }

private:
    Attribution attribute(const LandlockDenial& denial, const LandlockDomain* domain) {
        Attribution made;
        if (!domain) {
            // No creator known: the denied task, or the nearest of its ancestors, while they run.
            for (pid_t pid = denial.taskPid, level = 0; pid > 1 && level < 64; pid = processes::parentOf(pid), ++level)
                if (auto record = sandbox::registeredProcess(pid)) {
                    made.found = true;
                    made.containerPath = record->containerPath;
                    made.identifier = lastPathComponent(made.containerPath);
                    explainable(made);
                    return made;
                }
            made.why = "its domain was made before these records began, and no process of the denied task's line was set up by the runtime";
            return made;
        }
        const pid_t pid = domain->creatorPid;
        // The creator still runs: its process record, if it started before the denial.
        if (auto start = sandbox::processStartOf(pid)) {
            const long ticks = sysconf(_SC_CLK_TCK);
            // Turns the start in clock ticks since boot into seconds since the epoch. With a boot
            // time of 1000000 and 12345 ticks at 100 a second, it is 1000000 + 123 = 1000123.
            const std::int64_t started = btime_ + static_cast<std::int64_t>(start->startTime / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100));
            // Guards against a pid that was used again: a process which began after the denial
            // cannot have made the domain. One second is allowed for rounding, so a start at
            // 1000123 fits a denial at 1000122 but not one at 1000121.
            if (started <= denial.seconds + 1)
                if (auto record = sandbox::registeredProcess(pid)) {
                    made.found = true;
                    made.containerPath = record->containerPath;
                }
        }
        // Else the entry logs of the homes the creator may have used.
        if (!made.found) {
            std::vector<std::string> homes{accountHome(domain->creatorUid)};
            // The home of the tool's user is tried as well, but only if it differs, so that the
            // same log is not read twice.
            if (std::string own = homeDirectory(); own != homes.front()) homes.push_back(own);
            const sandbox::EntryRecord* best = nullptr;
            std::vector<sandbox::EntryRecord> entries;
            for (const auto& home : homes) {
                if (home.empty()) continue;
                auto read = sandbox::readEntries(home);
                // A log that cannot be read adds nothing and is no error, because another home may
                // still hold the entry.
                if (read) entries.insert(entries.end(), read->begin(), read->end());
            }
            const bool thisBoot = denial.seconds >= btime_;
            // Takes the last fitting entry of this pid that is not later than the denial, with the
            // same second of tolerance. For entries at 100, 200 and 300 and a denial at 250 it is
            // the one at 200; among equal times the later in the list wins. best points into
            // entries, which must not grow from here on.
            for (const auto& entry : entries)
                if (entry.pid == pid && entry.entered <= denial.seconds + 1 && (!thisBoot || entry.bootIdentifier == boot_ || entry.entered < btime_) &&
                    (!best || entry.entered >= best->entered))
                    best = &entry;
            if (best) {
                made.found = true;
                made.containerPath = best->containerPath;
            }
        }
        if (!made.found) {
            made.why = format("created by pid %d (%@), which no process record or entry log names", static_cast<int>(pid), domain->creatorExe);
            return made;
        }
        // Both ways of finding the container meet here; the identifier is read from the last part
        // of its path.
        made.identifier = lastPathComponent(made.containerPath);
        explainable(made);
        return made;
    }

    // The application's verified entitlements, from the bundle its container was last set up for.
    void explainable(Attribution& made) {
        // Every way out sets either app or explainFailure. The attribution itself stands in both
        // cases, so a denial is still shown under its application when the bundle has been removed
        // or altered.
        auto container = store_->initWithPath(made.containerPath);
        if (!container) {
            made.explainFailure = format("cannot read its container: %@", container.error());
            return;
        }
        std::optional<std::string> bundle;
        // The info may be missing, lack the key or hold something other than a string; in each
        // case bundle stays unset and the reason is given below.
        if (auto info = (*container)->sandboxProfileDataValidationInfo()) {
            const Value* entry = lookup(*info, {containers::kValidationParametersKey, containers::kApplicationBundleKey});
            if (entry && entry->isString()) bundle = entry->string().str();
        }
        if (!bundle) {
            made.explainFailure = "its container names no application bundle";
            return;
        }
        auto identity = codesigning::staticCodeIdentity(*bundle);
        if (!identity) {
            made.explainFailure = format("%@: %@", *bundle, identity.error());
            return;
        }
        // Filled apart from made and moved in only when complete, so made.app never holds an
        // application whose signature was refused.
        Application app;
        if (auto failed = loadSignature(**identity, app)) {
            made.explainFailure = failed->message;
            return;
        }
        // Container and home come from the attribution, not from the user who runs the tool, so
        // the rules are those of the denied sandbox.
        app.containerPath = made.containerPath;
        app.home = homeOfContainer(made.containerPath);
        made.app = std::move(app);
    }

    std::shared_ptr<ContainerStore> store_;
    // The boot in progress, compared with the boot noted in an entry, because pids start over with
    // each boot.
    std::string boot_;
    std::int64_t btime_;
    // Keyed by the domain of the denial, so many denials of one sandbox cost one search and one
    // signature check.
    std::map<std::string, Attribution> cache_;
};

std::string timeText(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    // The format gives 19 characters and the terminating null for a year of four digits, which
    // fits well.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    // The separator goes in front of every word but the first: "read" and "write" with ", " give
    // "read, write", and an empty list gives an empty string.
    for (const auto& word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

struct DenialFilter {
    // Unset means denials of all applications, those of unknown domains included.
    std::optional<Application> app;
    std::int64_t since = 0;
};

// The common end of all sources: the logs, the live audit records and the trace events are all
// passed to one printer, so the filter and the cache of the Attributor hold across them.
class DenialPrinter {
public:
    explicit DenialPrinter(DenialFilter filter) : filter_(std::move(filter)) {}

    void operator()(const LandlockDenial& denial, const LandlockDomain* domain) {
        // Tested before the attribution, which may read logs and check signatures; old denials are
        // dropped at little cost.
        if (denial.seconds < filter_.since) return;
        const Attribution& who = attributor_.of(denial, domain);
        // Compares containers, not pids or names. With --pid the denials of other runs in the same
        // container are therefore shown too, and a denial whose origin is unknown is left out as
        // soon as an application was given.
        if (filter_.app && (!who.found || who.containerPath != filter_.app->containerPath)) return;
        ++shown_;
        auto words = access::denialWords(denial);
        std::string head = timeText(denial.seconds) + " " + (who.found ? who.identifier : "domain " + denial.domain + " (no Veyla application)");
        std::string object;
        access::DenialExplanation explanation;
        // With the entitlements at hand explainDenial names the object. Without them it is put
        // together here: the address and port if there is an address, else the port if it is not
        // negative, else the path.
        if (who.app) {
            explanation = access::explainDenial(denial, who.app->entitlements, who.app->where());
            object = explanation.object;
        } else {
            object = !denial.address.empty() ? format("%@ port %d", denial.address, denial.port)
                     : denial.port >= 0      ? format("port %d", denial.port)
                                             : denial.path;
        }
        print(format("%@: denied %@ %@ (%@)", head, joined(words, ", "), object, joined(denial.blockers, ",")));
        std::string task = !denial.taskPid ? std::string("a process")
                           : denial.taskCommand.empty() ? format("process %d", static_cast<int>(denial.taskPid))
                                                        : format("process %d (%@)", static_cast<int>(denial.taskPid), denial.taskCommand);
        if (domain) task += format(" in the sandbox of pid %d", static_cast<int>(domain->creatorPid));
        if (who.found) task += ", container " + who.containerPath;
        print("\t" + task);
        // The order matters: explanation is filled only when who.app is set, so its suggestion and
        // noKey are read last.
        if (!who.found)
            print("\t" + who.why);
        else if (!who.app)
            print("\tcannot say which entitlement would allow it: " + who.explainFailure);
        else if (explanation.suggestion)
            print("\t" + access::suggestionText(*explanation.suggestion) + " would allow it; " + kResignNote);
        else
            print("\tno entitlement would allow it: " + explanation.noKey);
        // Standard output to a pipe or file is buffered; without this a denial seen while
        // following would show up only much later.
        std::fflush(stdout);
    }

    int shown() const { return shown_; }

private:
    DenialFilter filter_;
    Attributor attributor_;
    int shown_ = 0;
};

// Parses TIME for --since: "@SECONDS", "N" followed by s, m, h or d (that long ago),
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (also with "T"), "HH:MM[:SS]" (today); local time.
std::optional<std::int64_t> parseSince(const std::string& text, std::int64_t now) {
    // Returns nothing for a text that fits no form. The three kinds are tried from the most
    // distinct to the least: "@", a number with one letter, then dates and times.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (text.front() == '@') {
        auto [ptr, ec] = std::from_chars(begin + 1, end, value);
        if (ec == std::errc{} && ptr == end) return value;
        return std::nullopt;
    }
    // Exactly one character must follow the digits: "10m" gives now - 600. "2024-05-01" also
    // begins with a number, but more than one character follows it, so it goes on to the date
    // forms.
    if (auto [ptr, ec] = std::from_chars(begin, end, value); ec == std::errc{} && ptr + 1 == end && value >= 0) {
        switch (*ptr) {
        case 's': return now - value;
        case 'm': return now - value * 60;
        case 'h': return now - value * 3600;
        case 'd': return now - value * 86400;
        default: return std::nullopt;
        }
    }
    std::time_t t = static_cast<std::time_t>(now);
    for (const char* form : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d", "%H:%M:%S", "%H:%M"}) {
        // Set up anew for each form, as a failed strptime may have changed some fields. It starts
        // from today at midnight, so "14:30" keeps today's date and "2024-05-01" means the start
        // of that day.
        std::tm when{};
        localtime_r(&t, &when);
        when.tm_sec = when.tm_min = when.tm_hour = 0;
        const char* rest = strptime(text.c_str(), form, &when);
        // A form counts only when it used up the whole text; this is how "14:30:10" is kept from
        // passing as "14:30".
        if (rest && *rest == '\0') {
            // Leaves it to mktime to find out whether summer time applied on that day; the value
            // copied from now could be an hour off.
            when.tm_isdst = -1;
            return static_cast<std::int64_t>(mktime(&when));
        }
    }
    return std::nullopt;
}

// Written by the signal handler and read by the loops, hence the type, which the language permits
// for exactly this. The handler does nothing more, and the cleanup runs in normal code.
volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }

// Puts audit's "enabled" back as it was found, whichever way the following ends.
class AuditRestorer {
public:
    // Make one only after audit was really switched, with the value found before: the destructor
    // sets that value without looking at the present state.
    explicit AuditRestorer(std::uint32_t was) : was_(was) {}
    ~AuditRestorer() {
        // A destructor has no status to return, so a failure to switch back is only reported and
        // the exit status stays as it was.
        if (auto restored = access::setAuditEnabled(was_); !restored)
            report(kExitFailed, format("cannot turn audit back %s: %@", was_ ? "on" : "off", restored.error()));
        else
            std::fprintf(stderr, "veyla-access: audit is %s again, as it was\n", was_ ? "on" : "off");
    }
    // A copy would switch audit back a second time, and the first of the two to go would do it too
    // early.
    AuditRestorer(const AuditRestorer&) = delete;
    AuditRestorer& operator=(const AuditRestorer&) = delete;

private:
    std::uint32_t was_;
};

// Returns 0, or the status of a failure it has already reported. anyLog becomes true as soon as
// one file was read, even an empty one.
int readDaemonLogs(access::DenialAssembler& assembler, const std::vector<std::string>& paths, bool& anyLog) {
    for (const auto& path : paths) {
        auto text = readRegularFile(path, kAuditLogLimit);
        if (!text) {
            // Of the usual two logs either may be missing, as before the first rotation. A single
            // path was given with --log and must exist; any error other than ENOENT ends the
            // reading in both cases.
            if (text.error().code == ENOENT && paths.size() > 1) continue;
            return report(statusFor(text.error()), format("%@", text.error()));
        }
        anyLog = true;
        std::string_view rest = *text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            // For a last line without a newline end is npos, and substr then takes all that is
            // left; the line is still parsed before the loop ends.
            std::string_view line = rest.substr(0, end);
            // Lines that give no record are passed over without a message.
            if (auto record = access::parseAuditLine(line)) {
                // The daemon keeps no end records: an event is whole once a later one begins.
                assembler.flushBefore(record->serial);
                assembler.add(*record);
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        // The last event of a file has no later one behind it to complete it, so it is passed on
        // here.
        assembler.flush();
    }
    return 0;
}

// Goes in three stages: read the words, show what the logs hold, then follow if asked. Following
// also begins with the logs, so one run shows past and new denials through the same printer.
int showDenials(std::vector<std::string> words) {
    DenialFilter filter;
    bool follow = false, enableAudit = false;
    std::vector<std::string> logs(std::begin(kAuditLogs), std::end(kAuditLogs));
    bool ownLog = false;
    std::vector<std::string> appWords;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--follow") {
            follow = true;
        } else if (word == "--log") {
            if (i + 1 >= words.size()) return usageError("--log needs a file");
            // Replaces both usual logs, so nothing of the daemon is mixed in; given twice, the
            // last file counts.
            logs = {words[++i]};
            ownLog = true;
        } else if (word == "--enable-audit") {
            enableAudit = true;
        } else if (word == "--since") {
            if (i + 1 >= words.size()) return usageError("--since needs a time");
            auto since = parseSince(words[++i], static_cast<std::int64_t>(std::time(nullptr)));
            if (!since) return usageError("cannot read the time " + words[i] + " (@SECONDS, 10m, 2h, YYYY-MM-DD [HH:MM[:SS]], HH:MM)");
            filter.since = *since;
        } else if ((word == "--bundle" || word == "-b" || word == "--file" || word == "-f" || word == "--pid" || word == "-p") &&
                   appWords.empty()) {
            if (i + 1 >= words.size()) return usageError(word + " needs a value");
            // Keeps the option with its value, since resolveApplication expects the words just as
            // they stand on the command line.
            appWords = {word, words[++i]};
        } else if (word.starts_with("-")) {
            return usageError("unknown option " + word);
        } else if (appWords.empty()) {
            appWords = {word};
        } else {
            return usageError("more than one application given");
        }
    }
    // Audit is switched back when the command ends, so turning it on without following would have
    // no effect worth having.
    if (enableAudit && !follow) return usageError("--enable-audit turns audit on while --follow runs: give both");
    if (!appWords.empty()) {
        auto resolved = resolveApplication(appWords);
        if (auto* failed = std::get_if<Failure>(&resolved)) return reported(*failed);
        filter.app = std::move(std::get<Application>(resolved));
    }

    // Asked before anything is changed, so it holds the state that is to be restored. A failure
    // here is not fatal yet: only --enable-audit depends on the answer.
    auto status = access::auditStatus();
    DenialPrinter printer(filter);
    // Holds a reference to printer, which is declared first and therefore outlives it.
    access::DenialAssembler assembler([&](const LandlockDenial& denial, const LandlockDomain* domain) { printer(denial, domain); });

    bool anyLog = false;
    if (int failed = readDaemonLogs(assembler, logs, anyLog); failed) return failed;

    if (!follow) {
        if (!anyLog && !ownLog) {
            print("note: no audit daemon keeps a log here (/var/log/audit/audit.log): denials before now were not kept");
            // Tells two reasons for an empty result apart: audit is known to be off, or its state
            // could not be asked for.
            if (status && status->enabled == 0)
                print("note: audit is off, so the kernel records no denials at all; veyla-access --denials --follow --enable-audit (as "
                      "root) turns it on while it follows");
            else if (!status)
                print(status.error().code == EPERM ? std::string("note: cannot ask the kernel whether audit is on: that needs root (CAP_AUDIT_CONTROL)")
                                                   : "note: cannot ask the kernel whether audit is on: " + status.error().description());
        }
        print(kSeccompNote);
        return 0;
    }

    struct sigaction stop {};
    stop.sa_handler = onStop;  // no SA_RESTART: the wait for records ends at once
    sigemptyset(&stop.sa_mask);
    // The default action of these signals would end the process without running destructors, and
    // audit would stay on. With the handler the loops end normally and the AuditRestorer does its
    // work.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &stop, nullptr);

    // With audit off and not to be turned on, Landlock's trace events, where the kernel has them,
    // show every denial without audit.
    if (!enableAudit && status && status->enabled == 0) {
        // Has three outcomes: an error, which is printed; success without a reader; and a reader.
        // In the first two the audit listener below is tried instead.
        auto trace = access::LandlockTraceReader::open();
        if (!trace) std::fprintf(stderr, "veyla-access: cannot read Landlock's trace events: %s\n", trace.error().description().c_str());
        if (trace && *trace) {
            print("note: audit is off: following Landlock's trace events instead, which show every denial (the addresses of network "
                  "denials are not in them)");
            print(kSeccompNote);
            std::fflush(stdout);
            access::TraceAssembler traced([&](const LandlockDenial& denial, const LandlockDomain* domain) { printer(denial, domain); },
                                          bootTime(), access::TraceAssembler::processLookups());
            // The stop flag is looked at between two reads, so next has to come back now and then
            // even when there are no lines.
            while (!gStop) {
                auto lines = (*trace)->next(500);
                if (!lines) return report(kExitFailed, format("%@", lines.error()));
                for (const auto& line : *lines) traced.add(line);
            }
            // What had arrived when the stop came is still shown.
            for (auto lines = (*trace)->next(0); lines && !lines->empty(); lines = (*trace)->next(0))
                for (const auto& line : *lines) traced.add(line);
            // Leaves before the audit listener is opened, so a denial is never shown from both
            // sources.
            return 0;
        }
    }

    // Opened before audit is turned on: the records of the first moments are not missed, and if it
    // cannot be opened audit has not been touched.
    auto listener = access::AuditListener::open();
    if (!listener)
        return report(statusFor(listener.error()),
                      format("%@: reading the kernel's audit records needs root (CAP_AUDIT_READ)", listener.error()));
    // Empty unless this run turned audit on. It is declared after the listener and so destroyed
    // before it, on the normal way out as well as on every return below.
    std::unique_ptr<AuditRestorer> restorer;
    if (enableAudit) {
        if (!status) return report(statusFor(status.error()), format("%@: turning audit on needs root (CAP_AUDIT_CONTROL)", status.error()));
        if (status->enabled == access::kAuditLocked)
            return report(kExitNotPermitted,
                          "audit is locked (on, and unchangeable until the next boot): --enable-audit cannot change it; follow without it");
        // If audit was on already there is nothing to switch and nothing to restore, and it stays
        // on afterwards.
        if (status->enabled == 0) {
            if (auto on = access::setAuditEnabled(1); !on)
                return report(statusFor(on.error()), format("cannot turn audit on: %@", on.error()));
            restorer = std::make_unique<AuditRestorer>(0);
            std::fprintf(stderr, "veyla-access: audit is on while this runs\n");
        }
    } else if (status && status->enabled == 0) {
        print("note: audit is off: the kernel records no denials until it is turned on (--enable-audit, as root)");
    }
    print(kSeccompNote);
    std::fflush(stdout);
    while (!gStop) {
        auto record = listener->next(500);
        if (!record) {
            // Lost records are no reason to stop: the gap is announced on standard error and
            // reading goes on. Any other error ends the command, and the restorer still runs.
            if (record.error().code == ENOBUFS) {
                std::fprintf(stderr, "veyla-access: the kernel dropped audit records (the reader fell behind)\n");
                continue;
            }
            return report(kExitFailed, format("%@", record.error()));
        }
        if (!*record) {
            assembler.flush();  // a quiet moment: every event has arrived whole
            continue;
        }
        // Records only collect here; the assembler calls the printer once it takes an event to be
        // whole.
        assembler.add(**record);
    }
    // Records that had arrived when the stop came are still shown: a denial just before Ctrl-C
    // must not be lost because its record was not yet read.
    for (auto record = listener->next(0); record && *record; record = listener->next(0)) assembler.add(**record);
    // No further record will come to complete the last event, so what has been collected is passed
    // on now.
    assembler.flush();
    return 0;
}

}  // namespace

// resolveApplication takes its words from the front, and what is left decides: nothing lists the
// rules, anything else must be one path with flags in any order.
int runAccessTool(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) return usageError("no application given");
    if (words.front() == "--help" || words.front() == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Looked at before the application is resolved, because in this mode the application is
    // optional and may stand between other options.
    if (words.front() == "--denials") return showDenials({words.begin() + 1, words.end()});

    auto resolved = resolveApplication(words);
    if (auto* failed = std::get_if<Failure>(&resolved)) return reported(*failed);
    // Points into resolved, which has to live until the answer is given.
    const Application* app = &std::get<Application>(resolved);
    if (words.empty()) return listRules(*app);

    std::string path;
    unsigned wanted = 0;
    for (const auto& word : words) {
        // The flags add up, so --read --write asks for both, and giving one twice changes nothing.
        if (word == "--read") wanted |= sandbox::kFileRead;
        else if (word == "--write") wanted |= sandbox::kFileWrite;
        else if (word == "--execute") wanted |= sandbox::kFileExecute;
        else if (word == "--make") wanted |= sandbox::kFileMake;
        else if (word == "--remove") wanted |= sandbox::kFileRemove;
        else if (word == "--connect") wanted |= access::kConnectUnixSocket;
        else if (word.starts_with("-")) return usageError("unknown option " + word);
        else if (!path.empty()) return usageError("more than one path given");
        else path = word;
    }
    // Reached with flags but no path, or with an empty one. This is also what keeps
    // answerPathQuestion from getting an empty string.
    if (path.empty()) return usageError("no path given");
    // Without a flag the question is whether the path may be read.
    return answerPathQuestion(*app, path, wanted ? wanted : static_cast<unsigned>(sandbox::kFileRead));
}

}  // namespace veyla::accesstool
