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
// The output is written in pieces of about this size (the property-list report's first piece is
// larger, so that a report that cannot be written as XML leaves nothing behind in all usual cases).
constexpr std::size_t kTextPieceBytes = 64 * 1024;
constexpr std::size_t kReportPieceBytes = 1024 * 1024;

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

    // The records are written as they are made, in pieces: a large set costs neither a list of
    // records nor a write call for each line. A report that fits in the first piece, as nearly all
    // do, is written whole or (when it cannot be written as XML) not at all.
    std::size_t errorCount = 0;
    std::string pending;
    const std::size_t pieceSize = propertyListReport ? kReportPieceBytes : kTextPieceBytes;
    veyla::plist::XMLArrayDocumentWriter report(kDiagnosticsKey);
    auto take = [&](EntitlementDiagnostic&& diagnostic) {
        bool isWarning = diagnostic.contains(kEntitlementDiagnosticWarningKey);
        if (!isWarning) ++errorCount;
        if (propertyListReport) {
            // The document goes to standard output through the output stream, not by opening
            // "/dev/stdout": a fresh open of a redirected output file starts at its beginning (and
            // truncates it), wiping whatever the shell had already written there.
            auto written = report.append(veyla::Value(std::move(diagnostic)), pending);
            if (!written) fatalError(kStatusDataError, "%@", written.error().localizedDescription);
        } else {
            pending += veyla::format("%@: %@", isWarning ? "Warning" : "Error", veyla::lookup(diagnostic, {kEntitlementDiagnosticSummaryKey}));
            pending += '\n';
        }
        if (pending.size() >= pieceSize) {
            writeOutput(pending);
            pending.clear();
        }
    };
    if (entitlements) EntitlementValueVerifier::verifyEntitlemnts(std::move(*entitlements), take);
    entitlements.reset();
    if (propertyListReport) {
        // A failed write does not change the status, which the error count alone decides.
        auto finished = report.finish(pending);
        if (!finished) fatalError(kStatusDataError, "%@", finished.error().localizedDescription);
    }
    if (!pending.empty()) writeOutput(pending);

    if (errorCount > 0) exitProcess(kStatusDataError);
}

}  // namespace nolt
