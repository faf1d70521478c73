/*
 * Turns a path or a process id into a code identity, and tests identities against code
 * requirements. Both lookups end in a bundle that readSignedBundle has read, or, for a process
 * outside any bundle, in an identity without bundle or signature. An identity keeps what was read
 * when it was made and answers its accessors from that; checkSignature goes back to the disk and
 * compares. Requirement validation runs that check first, unless flagged as done, and then
 * evaluates its tree against the identity's facts.
 */
#include "Linux/CodeSigning/LinuxCodeIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Foundation/FileIO.h"
#include "Foundation/Paths.h"
#include "Foundation/PinnedPath.h"
#include "Linux/CodeSigning/CodeSigningErrors.h"
#include "Linux/LinuxHost.h"
#include "Linux/Sandbox/ProcessRegistry.h"

namespace veyla::codesigning {

namespace {

using Kind = RequirementExpr::Kind;

RequirementExpr term(Kind kind, std::string value) {
    RequirementExpr expr;
    expr.kind = kind;
    expr.value = std::move(value);
    return expr;
}

// The recorded requirement, else identifier and team, or identifier and code hash when ad hoc.
CodeRequirementRef designatedRequirementOf(const Signature& signature) {
    // A recorded requirement that does not parse is passed over without an error, and the
    // requirement is built from the signature's own fields below.
    if (signature.requirement) {
        if (auto parsed = parseRequirement(*signature.requirement))
            return std::make_shared<LinuxCodeRequirement>(std::move(*parsed));
    }
    // Two leaves directly under one "and" is the flattened shape parseRequirement produces, so
    // this tree can compare equal to one parsed from its text.
    RequirementExpr both;
    both.kind = Kind::kAnd;
    both.operands.push_back(term(Kind::kIdentifier, signature.identifier));
    if (signature.team)
        both.operands.push_back(term(Kind::kTeam, *signature.team));
    else
        both.operands.push_back(term(Kind::kCodeHash, signature.codeHash));
    return std::make_shared<LinuxCodeRequirement>(std::move(both));
}

// Holds no state: each call forwards to a free function or to the parser.
class LinuxCodeIdentityService : public CodeIdentityService {
public:
    Result<CodeIdentityRef> codeIdentityOfApplicationAtURL(const std::string& path) override {
        return staticCodeIdentity(path);
    }
    Result<CodeIdentityRef> dynamicCodeIdentityForProcessIdentifier(pid_t pid) override {
        return dynamicCodeIdentity(pid);
    }
    Result<CodeRequirementRef> initWithText(const std::string& text) override {
        auto parsed = parseRequirement(text);
        if (!parsed) return failure(parsed.error());
        return CodeRequirementRef(std::make_shared<LinuxCodeRequirement>(std::move(*parsed)));
    }
};

// The bundle folder at path, opened without following a link anyone but root could have made, and
// shown to hold the very file the process executes (device and inode of its /proc/PID/exe): the
// path alone could have been made to lead to another bundle since the process started.
Result<OpenFolder> openBundleOfExecutable(const std::string& procFolder, const std::string& path, const std::string& executable) {
    auto opened = openPinnedPath(path, O_RDONLY | O_DIRECTORY);
    if (!opened) return failure(opened.error());
    OpenFolder bundle(std::move(*opened), path);
    // stat follows the /proc link to the file being executed itself, even when the path the link
    // shows now leads elsewhere.
    struct stat running {};
    if (::stat((procFolder + "/exe").c_str(), &running) != 0) return failure(Error::posix(errno, "cannot examine " + procFolder + "/exe"));
    // Needs executable to start with path and a slash: for /opt/A.app and /opt/A.app/Contents/run
    // this leaves Contents/run. A file directly in the bundle has "." as its parent, which becomes
    // the empty path below.
    const std::string relative = executable.substr(path.size() + 1);
    auto parent = bundle.openFolder(deletingLastPathComponent(relative) == "." ? "" : deletingLastPathComponent(relative), true);
    struct stat found {};
    // A link put in the executable's place is examined itself rather than followed, so its inode
    // differs and the comparison fails. The substr(6) in the message cuts "/proc/" and leaves the
    // process id.
    if (!parent || ::fstatat(parent->fd(), lastPathComponent(relative).c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        found.st_dev != running.st_dev || found.st_ino != running.st_ino)
        return failure(Error::osStatus(kCodeCheckFailedStatus, "the bundle " + path + " no longer holds the executable of process " +
                                                                   procFolder.substr(6) + " (it was moved or replaced)"));
    // The folder is returned still open, so that the caller reads the same folder that was just
    // compared and does not look the path up again.
    return bundle;
}

}  // namespace

// location_ is declared before bundle_ and so is initialised first; swapping the two members would
// copy the path out of a bundle already moved from.
LinuxCodeIdentity::LinuxCodeIdentity(BundleInfo bundle, std::optional<Signature> signature, std::optional<pid_t> pid,
                                     std::optional<std::string> executed)
    : location_(bundle.path), bundle_(std::move(bundle)), signature_(std::move(signature)), pid_(pid) {
    if (executed) records_.alwaysRead(std::move(*executed));
}

LinuxCodeIdentity::LinuxCodeIdentity(std::string executablePath, pid_t pid)
    : location_(std::move(executablePath)), pid_(pid) {}

CodeRequirementRef LinuxCodeIdentity::designatedRequirement() const {
    // Concurrent first callers wait for one computation and then share its result. Unsigned code
    // leaves designated_ empty.
    std::call_once(designatedOnce_, [this] {
        if (signature_) designated_ = designatedRequirementOf(*signature_);
    });
    return designated_;
}

std::optional<std::string> LinuxCodeIdentity::signingIdentifier() const {
    if (!signature_) return std::nullopt;
    return signature_->identifier;
}

bool LinuxCodeIdentity::isVeylaSandboxed() const {
    if (!signature_ || !signature_->entitlements) return false;
    const Value* veyla = lookup(*signature_->entitlements, {"com.zarvo.security.veyla"});
    // The entitlement has to be the boolean true; a string "true" or a number does not count.
    return veyla && veyla->isBoolean() && veyla->boolean();
}

Result<Dictionary> LinuxCodeIdentity::getEntitlementsAndReturnError() const {
    if (!signature_) return failure(Error::osStatus(kCodeUnsignedStatus, "code is not signed: " + location_));
    return signature_->entitlements.value_or(Dictionary{});
}

std::string LinuxCodeIdentity::description() const {
    std::string text = signature_ ? "code identity \"" + signature_->identifier + "\" at " + location_
                                  : "unsigned code at " + location_;
    if (pid_) text += " (pid " + std::to_string(*pid_) + ")";
    return text;
}

// Unsigned code in a bundle still supplies its info dictionary, while identifier, team and code
// hash stay unset.
CodeFacts LinuxCodeIdentity::facts() const {
    CodeFacts facts;
    if (bundle_) facts.info = bundle_->info;
    if (signature_) {
        facts.identifier = signature_->identifier;
        facts.team = signature_->team;
        facts.codeHash = signature_->codeHash;
        facts.entitlements = signature_->entitlements.value_or(Dictionary{});
    }
    return facts;
}

Status LinuxCodeIdentity::checkSignature() const {
    if (!signature_ || !bundle_) return failure(Error::osStatus(kCodeUnsignedStatus, "code is not signed: " + location_));
    // The code is checked as it is on disk now, signature included.
    auto current = readSignature(*bundle_, &*signature_);
    if (!current) return failure(current.error());
    if (!*current)
        return failure(Error::osStatus(kCodeUnsignedStatus, std::string("code is no longer signed: ") +
                                                                kSignaturePlistPath + " was removed"));
    // Equal stored forms settle it at once. If they differ, the dictionaries decide, so a
    // signature written anew with the same content still passes.
    if ((*current)->stored != signature_->stored && (*current)->dictionary() != signature_->dictionary())
        return failure(Error::osStatus(kSealBrokenStatus, std::string(kSignaturePlistPath) +
                                                              " changed after the code identity was made"));
    // records_ carries the state of one walk over the bundle, so two checks of the same identity
    // must not run in it together.
    std::lock_guard lock(checking_);
    return codesigning::checkSignature(*bundle_, **current, &records_);
}

// Two requirements of this class compare as trees; any other implementation is compared by its
// text.
bool LinuxCodeRequirement::isEqual(const CodeRequirement& other) const {
    if (const auto* mine = dynamic_cast<const LinuxCodeRequirement*>(&other)) return mine->expr_ == expr_;
    return other.text() == text();
}

Status LinuxCodeRequirement::validateCode(const CodeIdentity& code, std::uint32_t flags) const {
    const auto* identity = dynamic_cast<const LinuxCodeIdentity*>(&code);
    if (!identity)
        return failure(Error::osStatus(kCodeCheckFailedStatus, "cannot check code that this host did not describe: " +
                                                                   code.description()));
    if (!(flags & kCodeRequirementSignatureChecked))
        if (auto intact = identity->checkSignature(); !intact) return intact;
    // The facts come from what the identity read when it was made, which is why the signature
    // check has to come first: it ties them to the files on disk.
    if (!evaluateRequirement(expr_, identity->facts()))
        return failure(Error::osStatus(kCodeRequirementNotSatisfiedStatus,
                                       "code does not satisfy the requirement: " + text()));
    return {};
}

Result<CodeIdentityRef> staticCodeIdentity(const std::string& path) {
    auto read = readSignedBundle(path);
    if (!read) return failure(read.error());
    // No process is involved, so no executed path is given and no file is singled out to be read
    // at every check.
    return CodeIdentityRef(std::make_shared<LinuxCodeIdentity>(std::move(read->bundle), std::move(read->signature), std::nullopt));
}

Result<CodeIdentityRef> dynamicCodeIdentity(pid_t pid) {
    if (pid <= 0) return failure(Error::posix(ESRCH));
    std::string procFolder = "/proc/" + std::to_string(pid);
    auto executable = readLink(procFolder + "/exe");
    if (!executable) {
        int code = static_cast<int>(executable.error().code);
        struct stat st;
        // ENOENT has two meanings here: the process is gone, or it exists without an executable,
        // as a kernel thread does. Whether its /proc folder is still there tells them apart.
        if (code == ENOENT && ::stat(procFolder.c_str(), &st) != 0) return failure(Error::posix(ESRCH));
        if (code == ENOENT) return failure(Error::posix(ENOENT, "process " + std::to_string(pid) + " has no executable file"));
        if (code == EPERM || code == EACCES) return failure(Error::posix(EACCES));
        return failure(Error::posix(code, "cannot find the executable of process " + std::to_string(pid)));
    }
    // A program the launcher executes from a sealed copy in memory: its record names the bundle.
    if (executable->starts_with("/memfd:")) {
        // The running file is a copy in memory, so its inode cannot be matched with one in the
        // bundle and openBundleOfExecutable is not used. Without a usable record the search below
        // goes on with the link's text.
        auto record = sandbox::registeredProcess(pid);
        if (record && record->executable && !record->bundlePath.empty()) {
            auto opened = openPinnedPath(record->bundlePath, O_RDONLY | O_DIRECTORY);
            if (!opened) return failure(opened.error());
            auto read = readSignedBundle(OpenFolder(std::move(*opened), record->bundlePath));
            if (!read) return failure(read.error());
            return CodeIdentityRef(std::make_shared<LinuxCodeIdentity>(std::move(read->bundle), std::move(read->signature), pid));
        }
    }
    // The nearest enclosing folder that is a bundle.
    for (std::string folder = deletingLastPathComponent(*executable); folder != "/" && folder != ".";
         folder = deletingLastPathComponent(folder)) {
        // The walk goes from the inside out: for /opt/A.app/Contents/B.app/Contents/run, B.app is
        // tried before A.app. A folder named .app without an Info.plist is passed over and the
        // search continues outwards.
        if (!folder.ends_with(".app")) continue;
        struct stat st;
        if (::lstat(appendingPathComponent(folder, kInfoPlistPath).c_str(), &st) != 0) continue;
        auto bundle = openBundleOfExecutable(procFolder, folder, *executable);
        // Once a bundle is found, a failure ends the search instead of falling through to an outer
        // bundle or to the unsigned identity. An executable deleted since the start ends here too:
        // Linux adds " (deleted)" to the link's text, and no file of that name is found.
        if (!bundle) return failure(bundle.error());
        auto read = readSignedBundle(std::move(*bundle));
        if (!read) return failure(read.error());
        // The path in the bundle must be spelled as the seal's walk spells it, since
        // SealRecords::digest compares the two to decide which file to read regardless of the
        // record.
        return CodeIdentityRef(std::make_shared<LinuxCodeIdentity>(std::move(read->bundle), std::move(read->signature), pid,
                                                                   executable->substr(folder.size() + 1)));
    }
    // With neither bundle nor signature, checkSignature on this identity fails with
    // kCodeUnsignedStatus.
    return CodeIdentityRef(std::make_shared<LinuxCodeIdentity>(*executable, pid));
}

}  // namespace veyla::codesigning

namespace veyla {

std::shared_ptr<CodeIdentityService> makeLinuxCodeIdentityService() {
    return std::make_shared<codesigning::LinuxCodeIdentityService>();
}

}  // namespace veyla
