// What the tool requires of the host's code-identity service: code identities of bundles on disk and
// of running processes, and code requirements that code is validated against.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla {

// Error code (QuOSStatusErrorDomain) of a validation that ran and found the requirement unmet.
inline constexpr long kCodeRequirementNotSatisfiedStatus = -67050;

// validateCode flag: the caller checked the code's signature with CodeIdentity::checkSignature and
// it held, so only the requirement is evaluated. Validating many requirements then costs one check.
inline constexpr std::uint32_t kCodeRequirementSignatureChecked = 1;

class CodeIdentity;

class CodeRequirement {
public:
    virtual ~CodeRequirement() = default;
    // The canonical text form: equal requirements print equally.
    virtual std::string text() const = 0;
    // Equality of the parsed trees.
    virtual bool isEqual(const CodeRequirement& other) const = 0;
    // Succeeds when code satisfies the requirement (flags: 0 or kCodeRequirementSignatureChecked).
    // A plain mismatch fails with kCodeRequirementNotSatisfiedStatus; any other error is a failure
    // to check.
    virtual Status validateCode(const CodeIdentity& code, std::uint32_t flags = 0) const = 0;

    std::string description() const { return text(); }
};
using CodeRequirementRef = std::shared_ptr<const CodeRequirement>;

class CodeIdentity {
public:
    virtual ~CodeIdentity() = default;
    // Path of the code's bundle on disk (or of a bare executable), or nothing.
    virtual std::optional<std::string> pathURL() const = 0;
    // Nothing for unsigned code.
    virtual std::optional<std::string> signingIdentifier() const = 0;
    // The designated requirement; null for unsigned code.
    virtual CodeRequirementRef designatedRequirement() const = 0;
    // The entitlements hold "com.zarvo.security.veyla" set to true.
    virtual bool isVeylaSandboxed() const = 0;
    virtual Result<Dictionary> getEntitlementsAndReturnError() const = 0;
    // Text form used in messages.
    virtual std::string description() const = 0;
    // What validateCode checks before it looks at a requirement: the code is signed and its signature
    // holds against the files as they are now. The error is the one validateCode would give.
    virtual Status checkSignature() const = 0;
};
using CodeIdentityRef = std::shared_ptr<const CodeIdentity>;

class CodeIdentityService {
public:
    virtual ~CodeIdentityService() = default;
    // StaticCodeIdentity: the identity of the application bundle at a path.
    virtual Result<CodeIdentityRef> codeIdentityOfApplicationAtURL(const std::string& path) = 0;
    // DynamicCodeIdentity: the identity of a running process.
    virtual Result<CodeIdentityRef> dynamicCodeIdentityForProcessIdentifier(pid_t pid) = 0;
    // CodeRequirement initWithText: parses requirement-language text; the error's description names
    // the fault and where it is.
    virtual Result<CodeRequirementRef> initWithText(const std::string& text) = 0;
};

}  // namespace veyla
