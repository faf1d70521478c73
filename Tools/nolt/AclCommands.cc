// container acl list | validate (verify) | add | update | unrestrict
#include "Commands.h"
#include "ContainerCommands.h"
#include "Interfaces/Host.h"
#include "Resolver.h"

namespace nolt {

namespace {

const char* pluralEnding(std::uintmax_t count) { return count == 1 ? "" : "s"; }

// The requirement that "add", "update" and "unrestrict" install, and how messages name it.
struct RequirementToInstall {
    veyla::CodeRequirementRef requirement;  // null only for code without a designated requirement
    std::string label;
};

// The requirement given as the next word, parsed (unparsable text ends the process, status 65), or
// the application's designated requirement when no word follows.
RequirementToInstall requirementToInstall(WordList& words, const veyla::CodeIdentity& identity) {
    if (auto text = shiftArgument(words)) {
        auto parsed = veyla::currentHost().codeIdentity->initWithText(*text);
        if (!parsed) fatalError(65, "unable to parse code requirement: %@", parsed.error());
        return {*parsed, veyla::format("code requirement \"%@\"", *text)};
    }
    return {identity.designatedRequirement(),
            veyla::format("%@'s designated requirement", displayNameForCodeIdentity(identity))};
}

// Code without a designated requirement has nothing to install; such code is unsigned.
void requireRequirement(const RequirementToInstall& install, const veyla::CodeIdentity& identity) {
    if (!install.requirement) fatalError(71, "%@ is not code signed", displayNameForCodeIdentity(identity));
}

void saveContainer(veyla::VeylaMutableContainer& container) {
    if (auto saved = container.saveAndReturnError(); !saved)
        fatalError(71, "failed to update container: %@", errorDescription(saved.error()));
}

// Text of a requirement-language string holding text exactly: quotes and backslashes escaped, so a
// signing identifier cannot add terms of its own to the requirement.
std::string quotedRequirementString(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Resolves the application from words, installs the requirement to install as the container's
// whole ACL, saves, and reports.
void replaceContainerACL(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    RequirementToInstall install = requirementToInstall(words, *identity);
    auto container = openContainerForCodeIdentity(*identity);
    const std::string directory = displayPath(container->baseURL());
    requireRequirement(install, *identity);
    container->setRequirementACL(veyla::VeylaContainerACL::containerACLWithCodeRequirement(install.requirement));
    saveContainer(*container);
    printLine("replaced ACL for container %@ with %@:", directory, install.label);
    printLine("\t%@", install.requirement);
}

}  // namespace

void aclListCommand(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    auto container = openContainerForCodeIdentity(*identity);
    const std::string directory = displayPath(container->baseURL());
    const veyla::VeylaContainerACL acl = container->requirementACL();
    const std::uintmax_t count = acl.count();
    // One write for the whole list, not one for each line.
    std::string text = veyla::format("%ju code requirement%s acceptable for container %@:\n", count, pluralEnding(count), directory);
    for (const auto& requirement : acl) {
        text += veyla::format("\t%@", requirement);
        text += '\n';
    }
    writeOutput(text);
}

void aclValidateCommand(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    veyla::CodeRequirementRef designated = identity->designatedRequirement();
    auto container = openContainerForCodeIdentity(*identity);
    const std::string directory = displayPath(container->baseURL());

    // The signature is checked once (it is the costly part: every sealed file is hashed); each
    // requirement is then evaluated against it, and a signature that does not hold fails them all.
    const veyla::Status signature = identity->checkSignature();
    std::vector<std::string> entries;
    std::uintmax_t matches = 0;
    for (const auto& requirement : container->requirementACL()) {
        if (!requirement) {
            entries.push_back(veyla::format("%s\t%@", "[FAIL]", nullptr));
            continue;
        }
        veyla::Status valid = signature ? requirement->validateCode(*identity, veyla::kCodeRequirementSignatureChecked) : signature;
        if (valid) {
            ++matches;
            const char* label = designated && requirement->isEqual(*designated) ? "[EXACT]" : "[VALID]";
            entries.push_back(veyla::format("%s\t%@", label, requirement));
            continue;
        }
        std::string entry = veyla::format("%s\t%@", "[FAIL]", requirement);
        // A plain mismatch needs no explanation; a failure to check does.
        if (valid.error().code != veyla::kCodeRequirementNotSatisfiedStatus)
            entry += "\n" + valid.error().localizedDescription;
        entries.push_back(std::move(entry));
    }

    std::string text = veyla::format("%@ matches %ju code requirement%s for container %@:\n", displayNameForCodeIdentity(*identity),
                                     matches, pluralEnding(matches), directory);
    for (const auto& entry : entries) {
        text += entry;
        text += '\n';
    }
    writeOutput(text);
}

void aclAddCommand(WordList& words) {
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    RequirementToInstall install = requirementToInstall(words, *identity);
    auto container = openContainerForCodeIdentity(*identity);
    const std::string directory = displayPath(container->baseURL());
    requireRequirement(install, *identity);
    const veyla::VeylaContainerACL acl = container->requirementACL();
    if (acl.containsRequirement(*install.requirement)) {
        printWarning("%@ already in ACL for %@", install.label, directory);
        return;
    }
    container->setRequirementACL(acl.containerACLByAddingCodeRequirement(install.requirement));
    saveContainer(*container);
    printLine("added %@ to ACL for container %@:", install.label, directory);
    printLine("\t%@", install.requirement);
}

void aclUpdateCommand(WordList& words) { replaceContainerACL(words); }

void aclUnrestrictCommand(WordList& words) {
    WordList copy = words;
    veyla::CodeIdentityRef identity = codeIdentityForApplicationSpecification(words);
    auto signingIdentifier = identity->signingIdentifier();
    if (!signingIdentifier) fatalError(71, "%@ is not code signed", displayNameForCodeIdentity(*identity));
    copy.push_back("identifier " + quotedRequirementString(*signingIdentifier));
    replaceContainerACL(copy);
}

}  // namespace nolt
