// entitlement check [--plist] (<app specification> | --plist-in <file>)
#include <cstring>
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
constexpr int kStatusNoInput = 66;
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

// The entitlement set in the file at path; ends the process, with the reason on standard error and
// nothing on standard output, when the file gives no dictionary: a lint that passed what it could
// not read would report a failure as success. 66: the file cannot be read; 65: it can, but holds
// no property list, one nested deeper than is read, or one whose root is not a dictionary.
veyla::Dictionary entitlementsInFile(const std::string& path) {
    auto read = veyla::plist::readDictionaryFile(path);
    if (read) return std::move(*read);
    const veyla::Error& error = read.error();
    if (error.domain != veyla::plist::QuPropertyListErrorDomain)
        fatalError(kStatusNoInput, "cannot read %@: %@", path, std::strerror(static_cast<int>(error.code)));
    switch (error.code) {
    case veyla::plist::kPropertyListTooDeepError:
        fatalError(kStatusDataError, "%@ nests containers deeper than %zu levels, more than is read", path,
                   veyla::plist::kMaxNestingDepth);
    case veyla::plist::kPropertyListNotADictionaryError:
        fatalError(kStatusDataError, "%@ holds a property list whose root is not a dictionary", path);
    case veyla::plist::kPropertyListTooLargeError:
        fatalError(kStatusDataError, "%@ is %@", path, error.localizedDescription);
    default: {
        // The reader's reason follows the path it names.
        std::string reason = error.localizedDescription;
        if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
        if (reason.starts_with("not a property list: ")) reason.erase(0, 21);
        fatalError(kStatusDataError, "%@ is not a property list: %@", path, reason);
    }
    }
}

}  // namespace

void entitlementCheckCommand(WordList& words) {
    bool propertyListReport = !words.empty() && words.front() == kPlistOption;
    if (propertyListReport) words.pop_front();

    // The words after the file stay in the list, unread.
    std::optional<veyla::Dictionary> entitlements;
    if (words.size() >= 2 && words[0] == kPlistInOption) {
        entitlements = entitlementsInFile(words[1]);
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
