/*
 * Runs a container operation and, when it fails with a permissions error that can be repaired,
 * repairs the container, runs the operation again and repairs once more. performRepairStep drives
 * this order and prints the failure lines. It hands the error that explains the failure to
 * printRepairErrorInformation, which may first have the container store add permission details for
 * the path found in the error's user information. Both reach the store through
 * veyla::currentHost(), so a host must be set before either is called.
 */
#include "RepairStep.h"

#include "Foundation/Paths.h"
#include "Interfaces/Host.h"
#include "Output.h"

namespace nolt {

namespace {

constexpr const char* kFailedStepFormat = "   Failed to %@:";
constexpr const char* kFailedAfterRepairFormat = "   Failed to %@ after permission repair (%s)";
constexpr const char* kSecondRepairFailedFormat = "    2nd container repair failed: %s";

// Gives -1 for a character that is no hex digit, which filePathOfURL uses to leave a malformed
// escape as it stands.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file path of a URL entry: "file://[host]/p%20q" becomes "/p q"; text that is no file URL is
// taken as a path already.
std::string filePathOfURL(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (!url.starts_with(scheme)) return url;
    std::string rest = url.substr(scheme.size());
    std::size_t slash = rest.find('/');
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Both digits must be present: a "%" or "%4" at the end of the text is copied unchanged.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            int high = hexDigit(rest[i + 1]);
            int low = hexDigit(rest[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, the slash. Skipping two here and one in the loop
                // header passes the whole escape.
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += rest[i];
    }
    return path;
}

// The path an error concerns: the URL entry's file path when there is one, else the file-path entry.
std::optional<std::string> itemPathOfError(const veyla::Error& error) {
    if (auto url = error.userInfo.find(veyla::QuURLErrorKey); url != error.userInfo.end()) {
        // A URL entry that is not a string falls through to the file-path entry.
        if (const auto* text = url->second.ifString()) return filePathOfURL(text->str());
    }
    if (auto path = error.userInfo.find(veyla::QuFilePathErrorKey); path != error.userInfo.end()) {
        if (const auto* text = path->second.ifString()) return text->str();
    }
    return std::nullopt;
}

}  // namespace

void printRepairErrorInformation(const std::optional<veyla::Error>& error) {
    std::optional<veyla::Error> shown = error;
    // An error that already has the details is printed as it came, so they are not recorded twice.
    if (shown && !shown->userInfo.contains(veyla::kVeylaContainerErrorsHasPermissionsDataKey)) {
        if (auto itemPath = itemPathOfError(*shown)) {
            auto& store = *veyla::currentHost().containers;
            std::string home = store.VeylaUtilRealPathForPath(veyla::homeDirectory(), 0);
            shown = store.VeylaContainerErrorsRecordPermissionsError(home, *shown, *itemPath, 0);
        }
    }
    if (!shown) {
        printLine("   Error Information: domain: %@; code: %ld", nullptr, 0L);
        return;
    }
    printLine("   Error Information: domain: %@; code: %ld", shown->domain, shown->code);
    for (const auto& [key, value] : shown->userInfo) printLine("      %@: %@", key, value);
}

bool performRepairStep(const std::string& containerName, const std::string& stepDescription,
                       const RepairOperation& operation) {
    veyla::Status first = operation();
    if (first) return true;

    auto& store = *veyla::currentHost().containers;
    const veyla::Error& firstError = first.error();
    // Repair is tried only for a permissions error that the store does not class as
    // non-repairable; other errors end the step after a single try.
    if (!store.VeylaContainerErrorsIsPermissionsError(firstError) || store.isNonRepairableError(firstError)) {
        printLine(kFailedStepFormat, stepDescription);
        printRepairErrorInformation(firstError);
        return false;
    }

    // One client serves both repairs of this step. A store that cannot make one has not repaired
    // anything: that counts as a failed repair with the store's text for result 0.
    std::unique_ptr<veyla::ContainerRepairClient> client = store.initWithContainerName(containerName);
    int repairResult = client ? client->doRepair() : 0;
    if (repairResult != veyla::kContainerRepairSuccess) {
        printLine(kFailedAfterRepairFormat, stepDescription, store.ContainerRepairClientRepairResultCString(repairResult));
        printRepairErrorInformation(firstError);
        return false;
    }

    veyla::Status retry = operation();
    // Runs whether or not the retry succeeded. The client is used without a null check because a
    // missing one gave result 0 above, so this relies on kContainerRepairSuccess not being 0.
    int secondResult = client->doRepair();
    if (secondResult != veyla::kContainerRepairSuccess) {
        std::string text = store.ContainerRepairClientRepairResultCString(secondResult);
        printLine(kSecondRepairFailedFormat, text);
        printLine(kFailedAfterRepairFormat, stepDescription, text);
        // A failed second repair fails the step even when the retry succeeded; there is then no
        // error to show, and the "(null)" form is printed.
        printRepairErrorInformation(retry ? std::nullopt : std::optional<veyla::Error>(retry.error()));
        return false;
    }
    if (retry) return true;
    // Both repairs succeeded but the operation still failed, so the text in brackets is the one
    // for success.
    printLine(kFailedAfterRepairFormat, stepDescription,
              store.ContainerRepairClientRepairResultCString(veyla::kContainerRepairSuccess));
    printRepairErrorInformation(retry.error());
    return false;
}

}  // namespace nolt
