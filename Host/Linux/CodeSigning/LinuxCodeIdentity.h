// The Linux code-identity service: identities of bundles on disk and of running processes, and the
// code requirements they are validated against.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "Interfaces/CodeIdentity.h"
#include "Linux/CodeSigning/BundleSignature.h"
#include "Linux/CodeSigning/RequirementLanguage.h"
#include "Linux/CodeSigning/VerifiedRecord.h"

namespace veyla::codesigning {

class LinuxCodeIdentity : public CodeIdentity {
public:
    // A bundle's identity; signature is nothing for unsigned code. executed: the path in the bundle
    // of the file the process executes, which every check reads (a record never spares it).
    LinuxCodeIdentity(BundleInfo bundle, std::optional<Signature> signature, std::optional<pid_t> pid,
                      std::optional<std::string> executed = std::nullopt);
    // An executable outside any bundle: unsigned, located at the executable.
    LinuxCodeIdentity(std::string executablePath, pid_t pid);

    std::optional<std::string> pathURL() const override { return location_; }
    std::optional<std::string> signingIdentifier() const override;
    CodeRequirementRef designatedRequirement() const override;
    bool isVeylaSandboxed() const override;
    // Unsigned code: kCodeUnsignedStatus. Signed code without entitlements: an empty dictionary.
    Result<Dictionary> getEntitlementsAndReturnError() const override;
    std::string description() const override;

    const std::optional<BundleInfo>& bundle() const { return bundle_; }
    const std::optional<Signature>& signature() const { return signature_; }
    // What requirements are evaluated against.
    CodeFacts facts() const;
    // Succeeds when the code is signed, its Signature.plist on disk is still the one this identity
    // was made from, and that signature holds against the files on disk. Checks of one identity
    // share their record, so a second check reads only what changed since the first.
    Status checkSignature() const override;

private:
    std::string location_;
    std::optional<BundleInfo> bundle_;
    std::optional<Signature> signature_;
    std::optional<pid_t> pid_;
    // Made when first asked for: most commands never need it.
    mutable std::once_flag designatedOnce_;
    mutable CodeRequirementRef designated_;
    mutable std::mutex checking_;
    mutable SealRecords records_;
};

class LinuxCodeRequirement : public CodeRequirement {
public:
    explicit LinuxCodeRequirement(RequirementExpr expr) : expr_(std::move(expr)) {}
    std::string text() const override { return requirementText(expr_); }
    bool isEqual(const CodeRequirement& other) const override;
    // Unsigned code, a broken signature or a foreign identity fail with their own codes before the
    // requirement is looked at (with kCodeRequirementSignatureChecked the signature is taken as
    // checked); a requirement that is not met fails with -67050.
    Status validateCode(const CodeIdentity& code, std::uint32_t flags = 0) const override;
    const RequirementExpr& expr() const { return expr_; }

private:
    RequirementExpr expr_;
};

// The static identity of the bundle at path (see readBundle, readSignature for the failures).
Result<CodeIdentityRef> staticCodeIdentity(const std::string& path);
// The identity of a running process from /proc/<pid>/exe: the nearest enclosing bundle, else an
// unsigned identity at the executable. No such process: POSIX ESRCH; not permitted: POSIX EACCES.
Result<CodeIdentityRef> dynamicCodeIdentity(pid_t pid);

}  // namespace veyla::codesigning
