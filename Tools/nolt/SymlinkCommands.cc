// symlink list | show
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "Commands.h"
#include "Foundation/UnicodeText.h"
#include "Interfaces/Host.h"
#include "SymlinkTable.h"

namespace nolt {

// Builds each text's sort key once, so that comparisons during the sort do not convert the texts
// again.
std::vector<std::string> sortedDisplayTexts(std::vector<std::string> texts) {
    struct Key {
        std::u16string canonical;
        std::size_t length;
        std::string text;
    };
    std::vector<Key> keys;
    keys.reserve(texts.size());
    // Braced initializers are evaluated left to right, so the canonical form and length are taken
    // before text is moved from; moving the last member forward would break this.
    for (auto& text : texts) keys.push_back({veyla::canonicalUtf16(text), veyla::utf16Length(text), std::move(text)});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (int order = a.canonical.compare(b.canonical); order != 0) return order < 0;
        // An "e" followed by a combining acute accent has two units and comes before the
        // single-unit "é".
        if (a.length != b.length) return a.length > b.length;
        return a.text < b.text;  // equivalent texts of one length still get one fixed order
    });
    std::vector<std::string> sorted;
    sorted.reserve(keys.size());
    for (auto& key : keys) sorted.push_back(std::move(key.text));
    return sorted;
}

void symlinkListCommand(WordList&) {
    auto redirector = veyla::currentHost().folderRedirector->folderRedirectorForUID(getuid());
    if (!redirector) fatalError(65, "failed to get path alias info: %@", errorDescription(redirector.error()));
    if (!*redirector) fatalError(65, "failed to get path alias info: %@", nullptr);

    const std::vector<std::string> folders = (*redirector)->redirectedFolderPaths();
    // Without folders nothing is printed, not even the heading.
    if (folders.empty()) return;

    // Keyed by what is shown: of two folders shown alike, the later one stays.
    std::map<std::string, std::string> table;
    std::size_t width = 0;
    for (const auto& folder : folders) {
        std::string shown = displayPath(folder);
        // Measured as the padding below measures it, so the subtraction there cannot go below
        // zero: with a width of 12, a text of 9 units gets 3 spaces.
        width = std::max(width, veyla::utf16Length(shown));
        table.insert_or_assign(std::move(shown), folder);
    }
    std::vector<std::string> texts;
    texts.reserve(table.size());
    for (const auto& entry : table) texts.push_back(entry.first);

    printLine("Symlinks honored in the following paths:");
    const std::map<std::string, std::string> resolved = (*redirector)->resolvedRedirectedFolders();
    for (const auto& text : sortedDisplayTexts(std::move(texts))) {
        const std::string padded = text + std::string(width - veyla::utf16Length(text), ' ');
        // The resolved folders are looked up by the original path, so table leads from the shown
        // text back to it. A folder without an entry is listed without a target.
        if (auto target = resolved.find(table.at(text)); target != resolved.end())
            printLine("\t%@ -> %@", padded, displayPath(target->second));
        else
            printLine("\t%@", padded);
    }
    printLine("");
}

}  // namespace nolt
