/*
 * Parses the parent out of /proc text, and finds children by asking that of each process listed,
 * one at a time, so the result is no snapshot.
 */
#include "Linux/Processes/ProcessTable.h"

#include <charconv>
#include <string>

#include "Foundation/FileTree.h"
#include "Foundation/TextFile.h"

namespace veyla::processes {

pid_t parentOf(pid_t pid) {
    auto text = readTextFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return 0;
    auto close = text->rfind(')');  // the command name may hold anything
    if (close == std::string::npos) return 0;
    // For "7 (a) b) S 1 7" the words left are S, 1 and 7: the parent is the second.
    auto fields = textWords(std::string_view(*text).substr(close + 1));
    int parent = 0;
    if (fields.size() < 2 || std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), parent).ec != std::errc{}) return 0;
    return parent;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    auto processes = listFolder("/proc");
    if (!processes) return children;
    for (const auto& entry : *processes) {
        int number = 0;
        const char* end = entry.name.data() + entry.name.size();
        // "self" stops short of end; digits too large for int leave number at 0.
        if (std::from_chars(entry.name.data(), end, number).ptr != end || number <= 0) continue;
        // One that ended since the listing gives 0, which matches no positive pid.
        if (parentOf(number) == pid) children.push_back(number);
    }
    return children;
}

}  // namespace veyla::processes
