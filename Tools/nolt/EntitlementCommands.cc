// entitlement check [--plist] (<app specification> | --plist-in <file>)
#include <optional>
#include <string>

#include "Commands.h"
#include "EntitlementVerifiers/EntitlementValueVerifier.h"
#include "PropertyList/PropertyList.h"
#include "Resolver.h"

namespace nolt {

namespace {

constexpr const char* kPlistOption = "--plist";
constexpr const char* kPlistInOption = "--plist-in";
constexpr const char* kDiagnosticsKey = "Diagnostics";
constexpr int kStatusDataError = 65;
constexpr int kStatusConfigurationError = 78;

// The entitlements of the application the words name; ends the process (78) when the application
// is not sandboxed or its entitlements cannot be read.
veyla::Dictionary entitlementsOfApplication(WordList& words) {
    pid_t processIdentifier = 0;  // filled for "--pid"; the identity is all that is needed here
    auto identity = codeIdentityForApplicationSpecification(words, &processIdentifier);
    std::string name = displayNameForCodeIdentity(*identity);
    if (!identity->isVeylaSandboxed()) {
        printLine("%@ not signed with Veyla entitlements", name);
        exitProcess(kStatusConfigurationError);
    }
    auto entitlements = identity->getEntitlementsAndReturnError();
    if (!entitlements) {
        printLine("%@ can't get entitlements", name);
        exitProcess(kStatusConfigurationError);
    }
    return std::move(*entitlements);
}

}  // namespace

void entitlementCheckCommand(WordList& words) {
    bool propertyListReport = !words.empty() && words.front() == kPlistOption;
    if (propertyListReport) words.pop_front();

    // A file that cannot be read as a dictionary counts as no set at all. The words stay in the list.
    std::optional<veyla::Dictionary> entitlements;
    if (words.size() >= 2 && words[0] == kPlistInOption) {
        if (auto read = veyla::plist::readDictionaryFile(words[1])) entitlements = std::move(*read);
    } else {
        entitlements = entitlementsOfApplication(words);
    }

    auto diagnostics = entitlements ? EntitlementValueVerifier::verifyEntitlemnts(std::move(*entitlements))
                                    : EntitlementValueVerifier::verifyEntitlemnts(nullptr);
    entitlements.reset();  // its values now live in the verifiers; a large set's keys go before the report

    std::size_t errorCount = 0;
    veyla::Array reported;
    if (propertyListReport) reported.reserve(diagnostics.size());
    for (auto& diagnostic : diagnostics) {
        bool isWarning = diagnostic.contains(kEntitlementDiagnosticWarningKey);
        if (!isWarning) ++errorCount;
        if (propertyListReport) {
            reported.emplace_back(std::move(diagnostic));
        } else {
            printLine("%@: %@", isWarning ? "Warning" : "Error", veyla::lookup(diagnostic, {kEntitlementDiagnosticSummaryKey}));
        }
    }

    diagnostics = {};  // the records have moved into the report

    if (propertyListReport) {
        veyla::Dictionary report;
        report.emplace(kDiagnosticsKey, std::move(reported));
        // The document goes to standard output through the output stream, not by opening
        // "/dev/stdout": a fresh open of a redirected output file starts at its beginning (and
        // truncates it), wiping whatever the shell had already written there. A failed write does
        // not change the status, which the error count alone decides.
        auto xml = veyla::plist::writeXMLPropertyList(veyla::Value(std::move(report)));
        if (!xml) fatalError(kStatusDataError, "%@", xml.error().localizedDescription);
        writeOutput(*xml);
    }

    if (errorCount > 0) exitProcess(kStatusDataError);
}

}  // namespace nolt
